// libFuzzer target: the release manifest reader, TOML text to the checked
// plan, and the plan's report. Beyond the sanitizers' own checks it traps
// when the reader accepts a plan that breaks a rule it is there to enforce,
// or refuses without saying where.
#include "crypto.h"
#include "key_source.h"
#include "manifest.h"
#include "release_report.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

namespace {

// Unlike assert, this stays active when NDEBUG is defined; the trap ends the process, so libFuzzer
// keeps the input as a crash.
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkPlan(const release::ReleasePlan &plan)
{
    require(!plan.images.isEmpty());
    QSet<QString> names;
    QSet<QString> outputs;
    for (const release::ImagePlan &image : plan.images) {
        // Names are compared in lower case, so "Boot" and "boot" count as duplicates, while output
        // paths are compared exactly as resolved.
        require(!image.name.isEmpty() && !names.contains(image.name.toLower()));
        names.insert(image.name.toLower());
        require(image.input.given() && image.output.given());
        require(!outputs.contains(image.output.path));
        outputs.insert(image.output.path);
        require(image.headerVersion == 1 || image.headerVersion == 2);
        require(!image.typeName.isEmpty());
        const bool v2 = image.headerVersion == 2;
        // In version 2 either of the two low bits means signed, so flags 4 is unsigned; in version
        // 1 only the exact value 1 is unsigned, and 0 is signed.
        const bool signedByFlags = v2 ? (image.optionFlags & 3u) != 0 : image.optionFlags != 1u;
        require(signedByFlags == image.isSigned());
        require(image.fsblEncryption == (v2 && (image.optionFlags & 2u) != 0));
        // Encryption needs bit 0 beside bit 1: version 2 flags 3 pass, but flags 2 trap even with
        // a key given.
        if (image.fsblEncryption)
            require((image.optionFlags & 1u) != 0 && image.encryptionKey.given());
        // A null set means the image has no key set, and these checks are skipped.
        if (const release::KeySetPlan *set = plan.keySetOf(image)) {
            require(image.keySet < plan.keySets.size());
            require(set->keyCount() == release::kKeysV1 || set->keyCount() == release::kKeysV2);
            require(set->headerVersion() == image.headerVersion);
            require(set->usedByImage);
            // Positions count from zero, so the key count itself is already out of range.
            if (set->position)
                require(*set->position >= 0 && *set->position < set->keyCount());
        }
    }
    for (const release::KeySetPlan &set : plan.keySets) {
        require(set.algorithm == kAlgorithmP256 || set.algorithm == kAlgorithmBrainpool);
        if (set.source != nullptr && !set.source->findsOwnPosition && set.keyCount() == release::kKeysV2)
            require(set.position.has_value());
    }
    // This waits until the first loop has gathered every output, so an input that is a later
    // image's output is caught too.
    for (const release::PathRef &in : release::releaseInputs(plan))
        require(!outputs.contains(in.path));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > static_cast<size_t>(release::kMaxManifestSize))
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    // Each kind is judged alone: the same text may be accepted for one and refused for the other.
    for (release::RunKind kind : {release::RunKind::Build, release::RunKind::ExportDigests}) {
        const release::ManifestResult result =
            release::parseManifest(text, QStringLiteral("/fuzz/release.toml"), QStringLiteral("release.toml"), kind);
        if (result.ok()) {
            checkPlan(result.plan);
            const QByteArray json = release::jsonReport(release::planResult(result.plan));
            require(!json.isEmpty());
        } else {
            for (const release::Problem &p : result.problems)
                require(p.pos.line >= 1 && p.pos.column >= 1 && !p.message.isEmpty());
            // The report is discarded; the call only runs the refusal printer under the
            // sanitizers.
            release::jsonReport(release::refusalResult(QStringLiteral("release.toml"), result.problems));
        }
    }
    return 0;
}
