/*
 * Builds ReleaseResult values from a plan or from a list of problems, and renders a result as
 * console text or as JSON. The trust anchor is computed here from a key set's public keys and then
 * travels in the result to the text, the JSON and the C header of anchors. An empty anchor means
 * that no value is known yet, and each consumer handles that case in its own way. Empty strings
 * work likewise for the policy, the attestation and the export folder: their parts of the report
 * are left out.
 */
#include "release_report.h"

#include "anchor_header.h"
#include "crypto.h"
#include "hash_table.h"
#include "image_layout.h"
#include "json_report.h"
#include "messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace release {

namespace {

QString curveName(uint32_t algorithm)
{
    return QLatin1String(curveNameOf(algorithm));
}

QString signedBy(const ImageResult &image)
{
    if (!image.isSigned())
        return QStringLiteral("unsigned");
    // The position stays unset for a key file set of eight whose manifest gives no
    // active_keyindex, because it is then found by matching the private key.
    const QString position = image.keyIndex ? QStringLiteral("position %1").arg(*image.keyIndex)
                                            : QStringLiteral("the position its private key matches");
    return QStringLiteral("signed by key set \"%1\" at %2").arg(image.keySet, position);
}

} // namespace

// One key gives the hash of the key itself, eight give the hash of the table built from them, and
// any other count gives an empty result. A token set whose keys have not been read holds none, so
// it ends up empty as well.
QByteArray trustAnchor(uint32_t algorithm, const QVector<QByteArray> &publicKeys)
{
    // One key of the wrong size voids the whole anchor, since a hash over it would look like a
    // valid value.
    for (const QByteArray &key : publicKeys) {
        if (key.size() != static_cast<int>(layout::kPublicKeySize))
            return QByteArray();
    }
    if (publicKeys.size() == kKeysV1)
        return sha256(publicKeys.first());
    // The keys go in as the plan holds them, in index order, together with the algorithm.
    if (publicKeys.size() == kKeysV2)
        return hashtable::calculateTableHashValue(hashtable::createHashTable(algorithm, publicKeys), kKeysV2);
    return QByteArray();
}

ImageResult plannedImageResult(const ReleasePlan &plan, const ImagePlan &image)
{
    ImageResult r;
    r.name = image.name;
    r.input = image.input.path;
    r.output = image.output.path;
    r.headerVersion = image.headerVersion;
    r.binaryType = image.binaryType;
    r.imageVersion = image.imageVersion;
    r.loadAddress = image.loadAddress;
    r.entryPoint = image.entryPoint;
    // An unsigned image has no set, so its key fields keep their defaults.
    if (const KeySetPlan *set = plan.keySetOf(image)) {
        r.keySet = set->name;
        r.keyIndex = set->position;
        r.algorithm = set->algorithm;
        r.anchor = trustAnchor(set->algorithm, set->publicKeyXY);
    }
    return r;
}

// Describes a dry run: size and SHA-256 of the images stay unset because nothing has been built.
// Key sets that no image uses are listed too.
ReleaseResult planResult(const ReleasePlan &plan)
{
    ReleaseResult result;
    result.manifest = plan.manifestPath;
    result.ok = true;
    result.dryRun = true;
    for (const ImagePlan &image : plan.images)
        result.images.append(plannedImageResult(plan, image));
    for (const KeySetPlan &set : plan.keySets) {
        KeySetResult r;
        r.name = set.name;
        r.algorithm = set.algorithm;
        r.keys = set.keyCount();
        r.anchor = trustAnchor(set.algorithm, set.publicKeyXY);
        result.keySets.append(r);
    }
    for (const Problem &warning : plan.warnings)
        result.warnings.append(warning.text());
    return result;
}

ReleaseResult refusalResult(const QString &manifest, const QVector<Problem> &problems)
{
    ReleaseResult result;
    result.manifest = manifest;
    result.ok = false;
    QStringList lines;
    for (const Problem &p : problems)
        lines << p.text();
    // One problem per line; printReport splits the text at the same character to give each its own
    // "Error:" line, while the JSON gets it whole.
    result.error = lines.join(QLatin1Char('\n'));
    return result;
}

// Empty means refused, with the reason in *why, so why must point to a string. The suffix is added
// only after the empty test; otherwise a refused name would come back as a bare "_ANCHOR".
QString anchorIdentifier(const QString &keySet, QString *why)
{
    const QString id = anchorheader::identifierFor(keySet, why);
    if (id.isEmpty())
        *why = QStringLiteral("key set %1").arg(*why);
    return id.isEmpty() ? id : id + QStringLiteral("_ANCHOR");
}

// Sets without an anchor are skipped, but one name that gives no identifier stops the whole
// header. An empty result means failure, with the reason in *why.
QByteArray anchorHeader(const QVector<KeySetResult> &keySets, const QString &guardName, QString *why)
{
    QVector<anchorheader::Anchor> anchors;
    for (const KeySetResult &set : keySets) {
        if (set.anchor.isEmpty())
            continue;
        anchorheader::Anchor a;
        a.keySet = set.name;
        a.identifier = anchorIdentifier(set.name, why);
        if (a.identifier.isEmpty())
            return QByteArray();
        // trustAnchor makes a value only for one key or eight, so an anchor of a set with more
        // than one key is a table hash.
        a.kind = set.keys == kKeysV1 ? anchorheader::Kind::PublicKeyHash : anchorheader::Kind::TableHash;
        a.keys = set.keys;
        a.algorithm = set.algorithm;
        a.value = set.anchor;
        anchors.append(a);
    }
    const QByteArray text =
        anchorheader::headerText(anchors, guardName, QStringLiteral("image_release ") + QStringLiteral(FST_VERSION_TEXT));
    // headerText reports failure only by an empty text, so the message names both possible causes.
    if (text.isEmpty())
        *why = QStringLiteral("two key sets give one identifier, or an anchor is not 32 bytes");
    return text;
}

void printReport(const ReleaseResult &result)
{
    for (const QString &warning : result.warnings)
        MessageOut(QStringLiteral("Warning: ") + warning + QStringLiteral("\n"), MSG_QUESTION);
    // A refused run shows its warnings and errors and nothing else, even if the result holds
    // images or key sets.
    if (!result.ok) {
        for (const QString &line : result.error.split(QLatin1Char('\n')))
            MessageOut(QStringLiteral("Error: ") + line + QStringLiteral("\n"), MSG_ERROR);
        return;
    }

    MessageOut(result.dryRun ? QStringLiteral("Release plan of %1 (dry run: nothing is written):\n").arg(result.manifest)
                             : QStringLiteral("Release %1:\n").arg(result.manifest),
               MSG_TITLE);
    for (const ImageResult &image : result.images) {
        // Each arg call fills the lowest markers still open, so the calls must follow the
        // numbering: in the built line name and output take %1 and %2, the header version %3, the
        // signer and hash %4 and %5, the size %6.
        QString line = result.dryRun ? QStringLiteral("    %1: %2 -> %3, header version %4, %5\n")
                                           .arg(image.name, image.input, image.output)
                                           .arg(image.headerVersion)
                                           .arg(signedBy(image))
                                     : QStringLiteral("    %1: %2, header version %3, %4, SHA-256 %5, %6 bytes\n")
                                           .arg(image.name, image.output)
                                           .arg(image.headerVersion)
                                           .arg(signedBy(image), QString::fromLatin1(image.sha256.toHex()))
                                           .arg(image.size.value_or(0));
        MessageOut(line, MSG_INFO);
        if (!image.reproducible.isEmpty())
            MessageOut(QStringLiteral("        %1\n").arg(image.reproducible), MSG_INFO);
    }

    for (const KeySetResult &set : result.keySets) {
        std::fputs("\n", stdout);
        MessageOut(QStringLiteral("Key set \"%1\" (%2, %3 key%4), trust anchor:\n")
                       .arg(set.name, curveName(set.algorithm))
                       .arg(set.keys)
                       .arg(set.keys == 1 ? "" : "s"),
                   MSG_TITLE);
        if (!set.notChecked.isEmpty())
            MessageOut(QStringLiteral("    not checked (%1)\n").arg(set.notChecked), MSG_INFO);
        // The token line appears only when no other reason was given; a set with a notChecked text
        // has just had that printed. Either way the hash lines below are skipped.
        if (set.anchor.isEmpty()) {
            if (set.notChecked.isEmpty())
                MessageOut(QStringLiteral("    read from the token when the release is built\n"), MSG_INFO);
            continue;
        }
        MessageOut(set.keys == kKeysV1
                       ? QStringLiteral("    public key hash: SHA-256 of the public key X || Y (as in key_generator's "
                                        "hash file)\n")
                       : QStringLiteral("    table hash: SHA-256 of the %1 key hash entries, the value that goes into "
                                        "the device\n")
                             .arg(set.keys),
                   MSG_INFO);
        MessageOut(QStringLiteral("    hex, in file byte order          : ") + QString::fromLatin1(set.anchor.toHex()) +
                       QStringLiteral("\n"),
                   MSG_INFO);
        // The same bytes as the line above, grouped by four with the lowest byte first: 01 02 03
        // 04 there is the word 04030201 here.
        MessageOut(QStringLiteral("    32-bit words, read little-endian : ") + hashtable::wordsText(set.anchor) +
                       QStringLiteral("\n"),
                   MSG_INFO);
    }
    if (!result.policy.isEmpty()) {
        std::fputs("\n", stdout);
        MessageOut(QStringLiteral("Policy: %1, SHA-256 %2\n")
                       .arg(result.policy, QString::fromLatin1(result.policySha256.toHex())),
                   MSG_TITLE);
    }
    if (!result.attestation.isEmpty()) {
        std::fputs("\n", stdout);
        MessageOut(QStringLiteral("Attestation: %1, SHA-256 %2\n")
                       .arg(result.attestation, QString::fromLatin1(result.attestationSha256.toHex())),
                   MSG_TITLE);
    }
    std::fputs("\n", stdout);
    MessageOut(QStringLiteral("Result: "), MSG_SUCCESS);
    // The order of the tests matters: a dry run is reported as such even with an export folder
    // set, and an export must not claim that outputs were written.
    MessageOut(result.dryRun ? QStringLiteral("the manifest is good: %1 image(s), nothing written\n")
                                   .arg(result.images.size())
               : !result.exportFolder.isEmpty()
                   ? QStringLiteral("%1 image(s) prepared with their digests in %2, no output written\n")
                         .arg(result.images.size())
                         .arg(result.exportFolder)
                   : QStringLiteral("%1 image(s) written\n").arg(result.images.size()),
               MSG_INFO);
}

// Refusals take this path too: a result from refusalResult comes out with an empty images array
// and an empty keysets object, so readers find both keys in either case.
QByteArray jsonReport(const ReleaseResult &result)
{
    QJsonObject root = program::reportFields(QStringLiteral("image_release"), result.ok, result.error, result.warnings);
    root[QStringLiteral("manifest")] = result.manifest;
    root[QStringLiteral("dry_run")] = result.dryRun;
    QJsonArray images;
    for (const ImageResult &image : result.images) {
        // An unsigned image has a null keyset rather than a missing one.
        QJsonObject entry{
            {QStringLiteral("name"), image.name},
            {QStringLiteral("input"), image.input},
            {QStringLiteral("output"), image.output},
            {QStringLiteral("keyset"), image.isSigned() ? QJsonValue(image.keySet) : QJsonValue()},
        };
        program::ImageFacts facts;
        facts.binaryType = image.binaryType;
        facts.headerVersion = image.headerVersion;
        facts.imageVersion = image.imageVersion;
        facts.loadAddress = image.loadAddress;
        facts.entryPoint = image.entryPoint;
        // Left unset when unknown, as for a planned image, so that it is not passed on as a size
        // of 0.
        if (image.size)
            facts.size = static_cast<uint64_t>(*image.size);
        facts.sha256 = image.sha256;
        facts.isSigned = image.isSigned();
        // Key facts are handed over only for signed images, so the default algorithm of an
        // unsigned one is not reported as its own.
        if (image.isSigned()) {
            facts.algorithm = image.algorithm;
            facts.keyIndex = image.keyIndex;
            facts.anchor = image.anchor;
        }
        program::addImageFacts(entry, facts);
        // The outcome is read back from the report's sentence: "not reproducible: key opted out"
        // gives false and the reason "key opted out". Text without that exact prefix counts as
        // reproducible with a null reason, so its wording must stay in step with whatever fills
        // the field. An empty text adds neither key.
        if (!image.reproducible.isEmpty()) {
            const QString prefix = QStringLiteral("not reproducible: ");
            const bool reproducible = !image.reproducible.startsWith(prefix);
            entry[QStringLiteral("reproducible")] = reproducible;
            entry[QStringLiteral("not_reproducible_because")] =
                reproducible ? QJsonValue() : QJsonValue(image.reproducible.mid(prefix.size()));
        }
        images.append(entry);
    }
    root[QStringLiteral("images")] = images;
    QJsonObject keySets;
    for (const KeySetResult &set : result.keySets) {
        QJsonObject entry{
            {QStringLiteral("algorithm"), program::algorithmOrNull(set.algorithm)},
            {QStringLiteral("algorithm_code"), static_cast<int>(set.algorithm)},
            {QStringLiteral("key_count"), set.keys},
            {QStringLiteral("anchor"), program::anchorOrNull(set.keys == kKeysV1 ? program::AnchorKind::PublicKeyHash
                                                                                 : program::AnchorKind::TableHash,
                                                             set.anchor)},
        };
        // Present only in dry runs, and null when no reason was recorded.
        if (result.dryRun)
            entry[QStringLiteral("not_checked")] = set.notChecked.isEmpty() ? QJsonValue() : QJsonValue(set.notChecked);
        // Keyed by set name, so two sets of one name would leave a single entry, and the order is
        // that of the JSON object, not the plan's; images keep theirs in an array.
        keySets[set.name] = entry;
    }
    root[QStringLiteral("keysets")] = keySets;
    // From here on, a part the run did not have is absent, not null.
    if (!result.exportFolder.isEmpty())
        root[QStringLiteral("digests")] = result.exportFolder;
    if (!result.attestation.isEmpty())
        root[QStringLiteral("attestation")] =
            QJsonObject{{QStringLiteral("path"), result.attestation},
                        {QStringLiteral("sha256"), QString::fromLatin1(result.attestationSha256.toHex())}};
    // Unlike the text report, this also carries the policy's verdict.
    if (!result.policy.isEmpty())
        root[QStringLiteral("policy")] =
            QJsonObject{{QStringLiteral("file"), result.policy},
                        {QStringLiteral("sha256"), QString::fromLatin1(result.policySha256.toHex())},
                        {QStringLiteral("ok"), result.policyOk}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace release
