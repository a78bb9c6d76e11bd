/*
 * Produces the images of a release as staged files, which reach their final paths only when
 * commit() is called. LibraryStager either builds an image from its raw input, for a normal build
 * or an export, or completes a prepared image from the two-phase folder with a signature made
 * elsewhere. Before completing, it rebuilds the expected header and payload hash from the manifest
 * and compares them with the staged copy. ReproducibilityCheck wraps another stager, builds
 * deterministic images twice and compares the bytes. Verdicts, exported digests and the policy
 * flag are shared between calls and guarded by a mutex.
 */
#include "release_build.h"
#include "release_policy.h"

#include "crypto.h"
#include "filewriter.h"
#include "image_check.h"
#include "image_complete.h"
#include "image_job.h"
#include "image_layout.h"
#include "input_file.h"
#include "message_sink.h"
#include "ossl.h"
#include "release_report.h"
#include "release_signers.h"
#include "signature_forms.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace release {

namespace {

// An input file open for reading (see input_file.h), closed with its owner.
class Fd {
public:
    explicit Fd(const QString &path) : file_(path) {}
    // The descriptor is only lent: it is valid as long as this object lives, and the caller must
    // not close it.
    int get() const { return file_.fd(); }
    bool ok() const { return file_.isOpen(); }
    QString reason() const { return file_.reason(); }

private:
    fileio::InputFile file_;
};

// Call it directly after the failed system call, since later calls may overwrite errno.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A failure of the release's own, in one sentence.
imagelib::Status failure(imagelib::FailureKind kind, const QString &sentence)
{
    return imagelib::Status::fail(kind, sentence);
}

// A library's failure, as the reason of this step.
imagelib::Status failure(const imagelib::Status &why)
{
    // A reason whose kind is still None is filed as Internal, so the failure returned here does
    // not carry the kind that stands for no failure.
    return imagelib::Status::fail(why.kind == imagelib::FailureKind::None ? imagelib::FailureKind::Internal : why.kind,
                                  why.oneLine());
}

// The 16-byte OEM secret, read as every program reads it.
bool readFsblSecret(const ImagePlan &image, QByteArray *secret, QString *error)
{
    QString reason;
    // The leading :: is needed: inside this namespace the plain name finds the function being
    // defined, which hides the global one that does the reading.
    switch (::readFsblSecret(image.encryptionKey.path, secret, &reason)) {
    case SecretFileProblem::None:
        return true;
    case SecretFileProblem::CannotOpen:
        *error = QStringLiteral("cannot read the enc_key %1: %2").arg(image.encryptionKey.path, reason);
        return false;
    case SecretFileProblem::TooShort:
        break;
    }
    *error = QStringLiteral("the enc_key %1 holds fewer than 16 bytes").arg(image.encryptionKey.path);
    return false;
}

// An image of the library, staged; with the digest file of a two-phase export.
class LibraryStaged : public StagedImage {
public:
    LibraryStaged(imagelib::StagedImage image, std::unique_ptr<fileio::StagedFile> digestFile, QString digestPath)
        : image_(std::move(image)), digestFile_(std::move(digestFile)), digestPath_(std::move(digestPath))
    {
    }
    // A staged image dropped on an error path cleans up after itself. After a successful image
    // commit this does nothing.
    ~LibraryStaged() override { discard(); }
    QByteArray sha256() const override { return image_.fileSha256; }
    qint64 size() const override { return static_cast<qint64>(image_.size); }
    int keyIndex() const override { return image_.keys.active; }
    bool readAt(qint64 offset, char *data, qint64 length) const override
    {
        // Negative values are refused before the casts, which would turn -1 into a huge unsigned
        // offset or length.
        return offset >= 0 && length >= 0 &&
               image_.readStaged(static_cast<uint64_t>(offset), data, static_cast<size_t>(length));
    }
    imagelib::Status commit() override
    {
        const imagelib::Status st = image_.commit();
        if (!st)
            return st;
        // Set between the two commits: once the image is in place, discard() must leave it alone,
        // even if the digest file then fails and the call returns an Output failure. A failed
        // image commit leaves the flag false, so discarding still works.
        committed_ = true;
        QString reason;
        // digestFile_ is null except for a signed image of an export, so other images commit the
        // image alone.
        if (digestFile_ && !digestFile_->commit(&reason))
            return failure(imagelib::FailureKind::Output,
                           QStringLiteral("cannot write %1: %2").arg(digestPath_, reason));
        return st;
    }
    void discard() override
    {
        if (committed_)
            return;
        image_.discard();
        if (digestFile_)
            digestFile_->discard();
    }

private:
    imagelib::StagedImage image_;
    std::unique_ptr<fileio::StagedFile> digestFile_;
    QString digestPath_;
    bool committed_ = false;
};

// A prepared image completed with its signature, staged at the output.
class CompletedStaged : public StagedImage {
public:
    CompletedStaged(std::unique_ptr<fileio::StagedFile> file, QString path, qint64 size, int keyIndex,
                    QByteArray sha256)
        : file_(std::move(file)), path_(std::move(path)), size_(size), keyIndex_(keyIndex), sha256_(std::move(sha256))
    {
    }
    QByteArray sha256() const override { return sha256_; }
    qint64 size() const override { return size_; }
    int keyIndex() const override { return keyIndex_; }
    bool readAt(qint64 offset, char *data, qint64 length) const override
    {
        return offset >= 0 && length >= 0 &&
               file_->readAt(static_cast<uint64_t>(offset), data, static_cast<size_t>(length));
    }
    imagelib::Status commit() override
    {
        QString reason;
        if (!file_->commit(&reason))
            return failure(imagelib::FailureKind::Output,
                           QStringLiteral("cannot write output image %1: %2").arg(path_, reason));
        // Set only after the file is in place, so a failed commit can still be discarded and a
        // later discard() does not touch a finished output.
        committed_ = true;
        return imagelib::Status::success();
    }
    void discard() override
    {
        if (!committed_)
            file_->discard();
    }

private:
    std::unique_ptr<fileio::StagedFile> file_;
    QString path_;
    qint64 size_;
    int keyIndex_;
    QByteArray sha256_;
    bool committed_ = false;
};

// A named run of header bytes. Derived fields follow from the payload: a
// difference in the payload is reported before them.
struct Span {
    QString name;
    // Counted from the start of the header, also for fields inside an extension.
    size_t offset;
    size_t size;
    // True for the checksum, the size and the plain hash, which change whenever the payload does.
    bool derived;
};

// Lists the fields in the order in which differences are reported, using the expected plan to
// decide which extensions are there. The signature is left out on purpose, as it is what a
// prepared image still lacks.
std::vector<Span> headerSpans(const imagelib::ImagePlan &plan)
{
    namespace b = layout::base;
    std::vector<Span> spans = {
        {QStringLiteral("Magic"), b::Magic, layout::kMagicSize, false},
        {QStringLiteral("Checksum"), b::Checksum, 4, true},
        {QStringLiteral("Header version"), b::HeaderVersion, 4, false},
        {QStringLiteral("Size"), b::Size, 4, true},
        {QStringLiteral("Entry point"), b::EntryPoint, 4, false},
        {QStringLiteral("Reserved"), b::Reserved0, 4, false},
        {QStringLiteral("Load address"), b::LoadAddress, 4, false},
        {QStringLiteral("Reserved"), b::Reserved1, 4, false},
        {QStringLiteral("Image version"), b::ImageVersion, 4, false},
        {plan.headerVersion == 2 ? QStringLiteral("Extension flags") : QStringLiteral("Option flags"), b::Flags, 4,
         false},
    };
    // The two layouts share the base fields above and differ after them. Version 1 has no
    // extensions, so its list ends here.
    if (plan.headerVersion != 2) {
        namespace v1 = layout::v1;
        spans.insert(spans.end(), {{QStringLiteral("ECDSA algorithm"), v1::EcdsaAlgorithm, 4, false},
                                   {QStringLiteral("Public key"), v1::PublicKey, layout::kPublicKeySize, false},
                                   {QStringLiteral("Reserved"), v1::Reserved, v1::ReservedSize, false},
                                   {QStringLiteral("Binary type"), v1::BinaryType, 1, false}});
        return spans;
    }
    namespace v2 = layout::v2;
    namespace e = layout::ext;
    spans.insert(spans.end(), {{QStringLiteral("Extensions length"), v2::ExtensionsLength, 4, false},
                               {QStringLiteral("Binary type"), v2::BinaryType, 4, false},
                               {QStringLiteral("Reserved"), v2::Reserved, v2::ReservedSize, false}});
    // Start of the extension now being listed. It moves on by the size of each extension present,
    // so the blocks below must keep the order of the image: authentication, FSBL encryption,
    // padding. With both optional ones present, the padding starts at Extensions +
    // authenticationSize + fsblSize.
    size_t at = v2::Extensions;
    // Captures at by reference, so it uses the position current at the call. Call it before at is
    // moved past the extension.
    const auto extension = [&](const QString &header) {
        spans.push_back({header + QStringLiteral(" header Type"), at + e::Type, 4, false});
        spans.push_back({header + QStringLiteral(" header Size"), at + e::Size, 4, false});
    };
    if (plan.authentication) {
        namespace a = layout::auth;
        extension(QStringLiteral("Authentication"));
        spans.insert(spans.end(),
                     {{QStringLiteral("Key index"), at + a::KeyIndex, 4, false},
                      {QStringLiteral("Key number"), at + a::KeyNumber, 4, false},
                      {QStringLiteral("ECDSA algorithm"), at + a::EcdsaAlgorithm, 4, false},
                      {QStringLiteral("Public key"), at + a::PublicKey, layout::kPublicKeySize, false},
                      {QStringLiteral("Key hashes"), at + a::KeyHashes,
                       layout::kHashSize * static_cast<size_t>(plan.numberOfKeys), false}});
        // Uses the size from the plan rather than the sum of the fields, so any bytes of the
        // extension not listed here are stepped over too.
        at += plan.authenticationSize;
    }
    if (plan.fsblEncryption) {
        namespace f = layout::fsbl;
        extension(QStringLiteral("FSBL encryption"));
        spans.insert(spans.end(), {{QStringLiteral("Key size"), at + f::KeySize, 4, false},
                                   {QStringLiteral("Derivation constant"), at + f::DerivationConstant, 4, false},
                                   {QStringLiteral("Plain hash"), at + f::PlainHash, f::kPlainHashSize, true}});
        at += plan.fsblSize;
    }
    // Added without a condition: a version 2 image is expected to end its extensions with padding,
    // even when the two optional ones are absent.
    extension(QStringLiteral("Padding"));
    // Compared only in a deterministic image; random otherwise, and then the prepared image's own.
    spans.push_back({QStringLiteral("Padding fill"), at + layout::pad::Fill, plan.paddingSize - layout::pad::Fill,
                     false});
    return spans;
}

// The first way a prepared image (its header bytes and the SHA-256 of its
// payload, as staged) differs from what the manifest and the inputs make now;
// empty when it does not.
QString firstDifference(const imagelib::ExpectedImage &expected, const QByteArray &header, uint64_t size,
                        const QByteArray &payloadSha256, const QString &input)
{
    // A header too short to hold the field counts as different. That test must come first, as it
    // keeps memcmp() from reading past the end of the prepared header.
    const auto differs = [&](const Span &span) {
        return header.size() < static_cast<int>(span.offset + span.size) ||
               std::memcmp(header.constData() + span.offset, expected.header.constData() + span.offset, span.size) !=
                   0;
    };
    const auto describe = [&](const Span &span) {
        // Only 4-byte fields are shown as numbers. Keys, hashes and other long runs are just
        // named, and so is a field the short header does not contain, since word() would read past
        // its end.
        if (span.size != 4 || header.size() < static_cast<int>(span.offset + span.size))
            return QStringLiteral("its %1 differs from the one the manifest and the inputs make").arg(span.name);
        const auto word = [&](const QByteArray &bytes) {
            const auto *at = reinterpret_cast<const uint8_t *>(bytes.constData()) + span.offset;
            // Header words are little-endian: the bytes 00 00 02 00 give 0x00020000. Each byte is
            // widened before the shift, so the top one cannot overflow a signed int.
            const uint32_t value = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                   static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
            return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
        };
        return QStringLiteral("its %1 is %2, the manifest and the inputs make %3")
            .arg(span.name, word(header), word(expected.header));
    };
    const std::vector<Span> spans = headerSpans(expected.plan);
    for (const Span &span : spans) {
        if (!span.derived && differs(span))
            return describe(span);
    }
    const uint64_t headerSize = expected.plan.headerSize;
    // Guards the unsigned subtraction: a file no longer than its header has a payload of 0 bytes,
    // not a number wrapped round to nearly 2^64.
    const uint64_t payload = size > headerSize ? size - headerSize : 0;
    if (payload != expected.payloadSize)
        return QStringLiteral("its payload has %1 bytes, the input %2 makes %3 now")
            .arg(payload)
            .arg(input)
            .arg(expected.payloadSize);
    if (payloadSha256 != expected.payloadSha256)
        return QStringLiteral("its payload differs from what the input %1 makes now").arg(input);
    // Reached only when the payload matches, so a difference here means that the field itself is
    // wrong. Reported earlier, a changed input would show up as a wrong checksum, which tells the
    // user little.
    for (const Span &span : spans) {
        if (span.derived && differs(span))
            return describe(span);
    }
    // Bytes no field names (the padding's fill is taken from the prepared image).
    for (int i = 0; i < expected.header.size(); ++i) {
        // The signature range is passed over: 64 bytes from offset 4, so offsets 4 to 67. Its
        // content is checked by verification, not by comparison with a rebuilt header.
        const bool signature = i >= static_cast<int>(layout::base::Signature) &&
                               i < static_cast<int>(layout::base::Signature + layout::kSignatureSize);
        if (!signature && (i >= header.size() || header[i] != expected.header[i]))
            return QStringLiteral("its header byte at 0x%1 differs from the one the manifest and the inputs make")
                .arg(i, 0, 16);
    }
    return QString();
}

// The signature file of a prepared image: every signature it may hold, or
// why it holds none.
imagelib::Status readSignatureCandidates(const QString &sigPath, QVector<sigforms::RawSignature> *candidates)
{
    // Tested on its own so that a signature not yet delivered gets a plain message instead of a
    // system error. It is the usual case when an import is run too early.
    if (!QFile::exists(sigPath))
        return failure(imagelib::FailureKind::Input, QStringLiteral("the signature file %1 is missing").arg(sigPath));
    const imagelib::SignatureFile signatureFile = imagelib::readSignatureFile(sigPath);
    switch (signatureFile.problem) {
    case imagelib::SignatureFile::Problem::None:
        break;
    case imagelib::SignatureFile::Problem::CannotOpen:
        return failure(imagelib::FailureKind::Input,
                       QStringLiteral("cannot read the signature file %1: %2").arg(sigPath, signatureFile.reason));
    case imagelib::SignatureFile::Problem::TooLong:
        return failure(imagelib::FailureKind::Input, QStringLiteral("%1 is no signature: it is longer than %2 bytes")
                                                         .arg(sigPath)
                                                         .arg(sigforms::kMaxInput));
    case imagelib::SignatureFile::Problem::NoSignature:
        return failure(imagelib::FailureKind::Input, QStringLiteral("%1 is no signature: %2")
                                                         .arg(sigPath, QString::fromStdString(signatureFile.reading.error)));
    }
    // Reached only after a good reading, so on failure the caller's list is left as it was. One
    // file may allow more than one reading, and all of them are passed on for completion to try.
    for (const sigforms::RawSignature &c : signatureFile.reading.candidates)
        candidates->append(c);
    return imagelib::Status::success();
}

// Why a prepared image could not be completed.
imagelib::Status completionFailure(const imagelib::CompletedImage &completed, const ImagePlan &image,
                                   const QString &prepared, const KeySetPlan *keySet, const QString &sigPath,
                                   int activeKey)
{
    switch (completed.problem) {
    case imagelib::CompletedImage::Problem::None:
        // complete() calls this function only when there is a problem, so this case just keeps the
        // switch whole and leads to the success at the end.
        break;
    case imagelib::CompletedImage::Problem::Refused:
        // Passed on unchanged, as the refusal already has its own kind and sentence.
        return completed.refusal;
    case imagelib::CompletedImage::Problem::CannotWrite:
        return failure(imagelib::FailureKind::Output,
                       QStringLiteral("cannot write output image %1: %2").arg(image.output.path, completed.reason));
    case imagelib::CompletedImage::Problem::CannotReadBack:
        return failure(imagelib::FailureKind::Output,
                       QStringLiteral("cannot read back the staged image of %1").arg(image.output.path));
    case imagelib::CompletedImage::Problem::DoesNotVerify:
        // Without a key set there is no signature file or key to name, so the report's own summary
        // explains the failure.
        if (keySet == nullptr)
            return failure(imagelib::FailureKind::Signature, QStringLiteral("the prepared image %1 does not verify: %2")
                                                                 .arg(prepared, QString::fromStdString(completed.report.summary())));
        return failure(imagelib::FailureKind::Signature,
                       QStringLiteral("the signature %1 does not verify with public key %2 of key set \"%3\" (the "
                                      "image's signing key): it was made by another key or over another digest")
                           .arg(sigPath)
                           .arg(activeKey)
                           .arg(keySet->name));
    }
    return imagelib::Status::success();
}

} // namespace

// Shared by build() and the comparison in complete(). Both must get the same settings, or an image
// prepared by an export would not match its own rebuild at import. A null set means an unsigned
// image.
imagelib::ImageSettings settingsOf(const ImagePlan &image, const KeySetPlan *set)
{
    imagelib::ImageSettings s;
    s.headerVersion = image.headerVersion;
    s.optionFlags = image.optionFlags;
    // An unsigned image still has an algorithm setting; it gets P-256.
    s.ecdsaAlgorithm = set != nullptr ? set->algorithm : kAlgorithmP256;
    s.entryPoint = image.entryPoint;
    s.loadAddress = image.loadAddress;
    s.imageVersion = image.imageVersion;
    s.binaryType = image.binaryType;
    if (image.fsblEncryption)
        s.derivationConstant = image.derivationConstant;
    s.deterministic = image.deterministic;
    if (set != nullptr) {
        // A version 2 image can carry a table with a hash for each key of the set. The version 1
        // header has room for a single public key, so the count is 1 however many keys the set
        // has.
        s.numberOfKeys = image.headerVersion == 2 ? set->keyCount() : 1;
        // A token run names the token's keys, as image_signer's -m run.
        s.requireEightKeys = set->source == nullptr || set->source->needsEightKeys;
    }
    return s;
}

// The export writes to this path and the import reads from it, so the name must be formed here for
// both: folder /out and image app give /out/app.prepared.bin. The manifest check also uses it to
// find clashes.
QString preparedPath(const QString &folder, const QString &name)
{
    return QDir(folder).absoluteFilePath(name + QStringLiteral(".prepared.bin"));
}

QString digestPath(const QString &folder, const QString &name)
{
    return QDir(folder).absoluteFilePath(name + QStringLiteral(".digest"));
}

// Nothing in the stager writes this file. It has to be put beside the prepared image, under the
// image's name, before the import runs.
QString signaturePath(const QString &folder, const QString &name)
{
    return QDir(folder).absoluteFilePath(name + QStringLiteral(".sig"));
}

QString digestsJsonPath(const QString &folder)
{
    return QDir(folder).absoluteFilePath(QStringLiteral("digests.json"));
}

// Describes the export for whoever signs the digests. On failure it sets error and returns an
// empty array, so callers must not take an empty result for a document.
QByteArray digestsJson(const ReleasePlan &plan, const QString &folder, const QHash<QString, QByteArray> &digests,
                       QString *error)
{
    QJsonArray images;
    for (const ImagePlan &image : plan.images) {
        const KeySetPlan *set = plan.keySetOf(image);
        // Stays JSON null for an unsigned image, which has no digest to sign.
        QJsonValue digest;
        if (set != nullptr) {
            const QByteArray bytes = digests.value(image.name);
            // A name missing from digests yields an empty array, so this one test catches both a
            // missing digest and one of the wrong length.
            if (bytes.size() != static_cast<int>(layout::kHashSize)) {
                *error = QStringLiteral("no digest was staged for image \"%1\"").arg(image.name);
                return QByteArray();
            }
            digest = QString::fromLatin1(bytes.toHex());
        }
        images.append(QJsonObject{
            {QStringLiteral("name"), image.name},
            {QStringLiteral("keyset"), set ? QJsonValue(set->name) : QJsonValue()},
            {QStringLiteral("key_index"), set && set->position ? QJsonValue(*set->position) : QJsonValue()},
            {QStringLiteral("signed"), set != nullptr},
            {QStringLiteral("digest"), digest},
            {QStringLiteral("prepared"), preparedPath(folder, image.name)},
        });
    }
    QJsonObject root{{QStringLiteral("manifest"), plan.manifestPath}, {QStringLiteral("images"), images}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Returns -1 when both are equal, -2 when either cannot be read, and otherwise the first offset
// that differs. When one is the start of the other, that is the shorter length: 100 and 120 bytes
// with the first 100 equal give 100.
qint64 firstDifferingOffset(const StagedImage &a, const StagedImage &b)
{
    const qint64 common = std::min(a.size(), b.size());
    constexpr qint64 kChunk = 1 << 20;
    // No larger than the shared length needs. When one image is empty both buffers are empty and
    // the loop does not run.
    std::vector<char> left(static_cast<size_t>(std::min(common, kChunk)));
    std::vector<char> right(left.size());
    for (qint64 at = 0; at < common;) {
        // The last round takes what is left: with 2.5 MiB in common, the rounds compare 1 MiB, 1
        // MiB and 0.5 MiB.
        const qint64 n = std::min(common - at, kChunk);
        if (!a.readAt(at, left.data(), n) || !b.readAt(at, right.data(), n))
            return -2;
        // Only the first n bytes are compared, since in a short last round the rest of the buffers
        // still holds the previous one.
        const auto differ = std::mismatch(left.begin(), left.begin() + n, right.begin());
        if (differ.first != left.begin() + n)
            return at + (differ.first - left.begin());
        at += n;
    }
    return a.size() == b.size() ? -1 : common;
}

imagelib::Status ReproducibilityCheck::stage(const ImagePlan &image, const KeySetPlan *keySet,
                                             imagelib::DigestSigner *signer, std::unique_ptr<StagedImage> *staged)
{
    std::unique_ptr<StagedImage> first;
    const imagelib::Status built = builds_.stage(image, keySet, signer, &first);
    if (!built)
        return built;
    QString verdict;
    // An image that is not deterministic is no failure here: it is staged after one build, and the
    // reason is kept as its verdict.
    if (!image.deterministic) {
        verdict = QStringLiteral("not reproducible: ") + image.notReproducible;
    } else {
        std::unique_ptr<StagedImage> second;
        // Uses the same image, key set and signer as the first build, so the signature bytes must
        // repeat as well for the comparison to succeed.
        const imagelib::Status again = builds_.stage(image, keySet, signer, &second);
        if (!again)
            return failure(imagelib::FailureKind::Image,
                           QStringLiteral("the second build fails: %1").arg(again.oneLine()));
        const qint64 offset = firstDifferingOffset(*first, *second);
        // The second copy exists only for the comparison and is dropped before the result is
        // judged, so no path below can leave it behind or commit it.
        second->discard();
        if (offset == -2)
            return failure(imagelib::FailureKind::Image,
                           QStringLiteral("the two builds cannot be read back to be compared"));
        // The offset is given in hex: a first difference at byte 4096 reads as 0x1000. The two
        // sizes show whether one build is merely longer.
        if (offset >= 0)
            return failure(imagelib::FailureKind::Image,
                           QStringLiteral("not reproducible: the second build differs from the first at offset "
                                          "0x%1 (%2 and %3 bytes)")
                               .arg(offset, 0, 16)
                               .arg(first->size())
                               .arg(second->size()));
        verdict = QStringLiteral("reproducible");
    }
    {
        // The lock covers only the insertion, so calls for other images can build meanwhile. An
        // image that failed above gets no verdict.
        std::lock_guard<std::mutex> lock(mutex_);
        verdicts_.insert(image.name, verdict);
    }
    *staged = std::move(first);
    // The first build is the one handed out. staged is set only on success, and callers must not
    // use it after a failure.
    return imagelib::Status::success();
}

// Needs a policy: both callers test policy_ for null first. It may run for several images at once,
// hence the lock round the flag.
imagelib::Status LibraryStager::judge(const ImagePlan &image, const imagecheck::Report &report)
{
    const imagelib::Status allowed = checkBuiltImage(*policy_, image, report);
    if (!allowed) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set on the first refusal and not reset here, so policyRefused() can tell after the run
        // that the policy stopped at least one image.
        policyRefused_ = true;
    }
    return allowed;
}

bool LibraryStager::policyRefused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return policyRefused_;
}

QHash<QString, QByteArray> LibraryStager::exportedDigests() const
{
    // The copy is made under the lock, so the caller can go through it while other images are
    // still being staged.
    std::lock_guard<std::mutex> lock(mutex_);
    return digests_;
}

QString ReproducibilityCheck::verdict(const QString &imageName) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives an empty string for an image with no verdict, because it failed or has not been staged
    // yet.
    return verdicts_.value(imageName);
}

imagelib::Status LibraryStager::stage(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                                      std::unique_ptr<StagedImage> *staged)
{
    // Only an import starts from a prepared image; builds and exports both start from the raw
    // input and differ inside build().
    return kind_ == RunKind::ImportSignatures ? complete(image, keySet, signer, staged)
                                              : build(image, keySet, signer, staged);
}

// Stages one image from its raw input. An export follows the same path with three changes: it
// writes to the two-phase folder, passes public keys instead of a signer, and stages a digest file
// beside a signed image.
imagelib::Status LibraryStager::build(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                                      std::unique_ptr<StagedImage> *staged)
{
    const bool exporting = kind_ == RunKind::ExportDigests;
    imagelib::ImageRequest request;
    request.inputPath = image.input.path;
    request.outputPath = exporting ? preparedPath(folder_, image.name) : image.output.path;
    request.settings = settingsOf(image, keySet);
    request.hashStaged = true;
    // The library calls back with the check report of the staged file, so a policy refusal stops
    // the image before it can be committed. The lambda refers to image and is used only while this
    // call runs.
    if (policy_ != nullptr)
        request.stagedChecked = [this, &image](const imagecheck::Report &report) { return judge(image, report); };
    if (image.fsblEncryption) {
        QString error;
        if (!readFsblSecret(image, &request.settings.fsblSecret, &error))
            return failure(imagelib::FailureKind::Input, error);
    }
    // Covers only the folder of a final output. An export writes into the two-phase folder, which
    // must be there already.
    if (!exporting && !fileio::makeFolders(QFileInfo(request.outputPath).absolutePath()))
        return failure(imagelib::FailureKind::Output,
                       QStringLiteral("cannot create the folder of %1").arg(request.outputPath));

    // A source that signs the staged file of each image (a command) gets a
    // signer of its own for this image.
    std::unique_ptr<imagelib::DigestSigner> own;
    if (!exporting && keySet != nullptr && keySet->source != nullptr && keySet->source->signerPerImage) {
        imagelib::Status why;
        // Kept in own until the function returns, because use points to it during stageImage().
        own = keySet->source->make(setValues(*keySet), &why);
        if (!own)
            return failure(why);
    }
    imagelib::DigestSigner *use = own ? own.get() : signer;
    // A signer in an export only names the keys. Precondition: it comes together with a key set,
    // which gives the curve.
    if (exporting && signer != nullptr) {
        // Prepared: laid out with the set's keys, signed elsewhere.
        const imagelib::Status named = signer->publicKeys(keySet->curveNid(), &request.publicKeys);
        if (!named)
            return failure(named);
        // With public keys in the request and no signer, the library lays out the image without
        // signing it.
        use = nullptr;
    }

    imagelib::CollectingSink sink;
    imagelib::StagedImage built;
    const imagelib::Status made = imagelib::stageImage(request, use, sink, &built);
    // Done before the result is tested, so the secret is cleared whether staging worked or not.
    wipe(request.settings.fsblSecret);
    if (!made)
        return failure(made);

    std::unique_ptr<fileio::StagedFile> digestFile;
    QString digestFilePath;
    // An unsigned image of an export gets no digest file, and its empty pointer tells
    // LibraryStaged to commit the image alone.
    if (exporting && keySet != nullptr) {
        digestFilePath = digestPath(folder_, image.name);
        digestFile = std::make_unique<fileio::StagedFile>();
        QString reason;
        if (!digestFile->stage(digestFilePath, built.digest, fileio::kPublicFileMode, &reason))
            return failure(imagelib::FailureKind::Output,
                           QStringLiteral("cannot write %1: %2").arg(digestFilePath, reason));
        // Recorded at staging, before any commit, and before built is moved away below.
        // digestsJson() later looks the digest up by image name.
        std::lock_guard<std::mutex> lock(mutex_);
        digests_.insert(image.name, built.digest);
    }
    *staged = std::make_unique<LibraryStaged>(std::move(built), std::move(digestFile), digestFilePath);
    return imagelib::Status::success();
}

// As image_signer -sig: the prepared image's bytes stay, the 64 signature
// bytes at offset 4 are filled in, and the result must pass every check of
// image_verifier with the key set's trust anchor (the signature verifies
// with the image's own signing key, for version 2 the table entry at its
// Key index, and that key belongs to the set at the manifest's position).
imagelib::Status LibraryStager::complete(const ImagePlan &image, const KeySetPlan *keySet,
                                         imagelib::DigestSigner *signer, std::unique_ptr<StagedImage> *staged)
{
    const QString prepared = preparedPath(folder_, image.name);
    const Fd input(prepared);
    struct stat st {};
    if (!input.ok())
        return failure(imagelib::FailureKind::Input,
                       QStringLiteral("cannot read the prepared image %1: %2").arg(prepared, input.reason()));
    // Asks the open descriptor, not the path, so the size belongs to the file that will be copied
    // even if another one takes its name meanwhile.
    if (::fstat(input.get(), &st) != 0)
        return failure(imagelib::FailureKind::Input,
                       QStringLiteral("cannot read the prepared image %1: %2").arg(prepared, systemError()));
    const auto size = static_cast<uint64_t>(st.st_size);

    imagecheck::Anchors anchors;
    // Clears the secret on each way out of this function. It must be declared after anchors:
    // locals are destroyed in reverse order, so the reference is still valid when the wipe runs.
    struct WipeSecret {
        QByteArray &secret;
        ~WipeSecret() { wipe(secret); }
    } wipeSecret{anchors.secret};
    imagelib::PublicKeySet keys;
    QVector<sigforms::RawSignature> candidates;
    const QString sigPath = keySet != nullptr ? signaturePath(folder_, image.name) : QString();
    if (keySet != nullptr) {
        // A signed image needs a signer even here, but only to name the public keys; the signature
        // itself comes from the file.
        const imagelib::Status named = signer->publicKeys(keySet->curveNid(), &keys);
        if (!named)
            return failure(named);
        anchors.hasHash = true;
        // Worked out from the keys of the manifest's set, not from those inside the prepared
        // image. An image carrying other keys therefore cannot vouch for itself.
        anchors.hash = trustAnchor(keySet->algorithm, keys.keys);
        const imagelib::Status read = readSignatureCandidates(sigPath, &candidates);
        if (!read)
            return read;
    }
    if (image.fsblEncryption) {
        QString error;
        anchors.hasSecret = readFsblSecret(image, &anchors.secret, &error);
        if (!anchors.hasSecret)
            return failure(imagelib::FailureKind::Input, error);
    }

    // Comes after the key, signature and secret files have been read, so a run refused for one of
    // them creates no folder.
    if (!fileio::makeFolders(QFileInfo(image.output.path).absolutePath()))
        return failure(imagelib::FailureKind::Output,
                       QStringLiteral("cannot create the folder of %1").arg(image.output.path));
    // The prepared file is only read: the signature goes into a new file staged for the output
    // path, and checkCopy below judges that copy rather than the original.
    imagelib::Completion completion;
    completion.inputFd = input.get();
    completion.size = size;
    completion.outputPath = image.output.path;
    completion.candidates = candidates;
    completion.anchors = anchors;
    completion.hashStaged = true;
    // What was staged must be the prepared image of this release: an image,
    // rebuilt here from the manifest and the inputs to the same bytes (every
    // header field, the keys of the set signed at its position, the payload;
    // only the padding's random fill is its own), and passing every check
    // but the signature already.
    completion.checkCopy = [&](fileio::StagedFile &file) -> imagelib::Status {
        QString reason;
        const imagecheck::ReadAt readBack = [&](uint64_t offset, uint8_t *buffer, size_t length) {
            return file.readAt(offset, reinterpret_cast<char *>(buffer), length);
        };
        // Checks the staged copy through readBack, so the verdict is about the bytes that would be
        // committed. A missing signature is expected here and is told apart by checkPrepared().
        const imagecheck::Report report = imagecheck::verifySource(size, readBack, anchors);
        const imagecheck::Prepared checked = imagecheck::checkPrepared(report);
        if (checked.problem == imagecheck::Prepared::Problem::NotAnImage)
            return failure(imagelib::FailureKind::Image, QStringLiteral("the prepared image %1 is no image: %2")
                               .arg(prepared, QString::fromStdString(report.error)));
        imagelib::ImageRequest request;
        // The input, settings and keys are those build() used for the export. If the manifest or
        // an input has changed since then, the rebuild shows it.
        request.inputPath = image.input.path;
        request.settings = settingsOf(image, keySet);
        request.settings.fsblSecret = anchors.secret; // shared, not copied: wiped with anchors.secret
        request.publicKeys = keys;
        // The header's real size is not known before the rebuild, so up to a full version 2 header
        // is read, or the whole file if that is shorter.
        QByteArray header(static_cast<int>(std::min<uint64_t>(size, layout::v2::kHeaderSize)), '\0');
        imagelib::CollectingSink sink;
        imagelib::ExpectedImage expected;
        // The result is not tested at once, so that the request's secret is let go in one place
        // below. A failed read is then reported ahead of anything the rebuild says.
        const bool headerRead = file.readAt(0, header.data(), static_cast<size_t>(header.size()), &reason);
        const imagelib::Status rebuilt = imagelib::expectImage(request, header, sink, &expected);
        request.settings.fsblSecret.clear();
        if (!headerRead)
            return failure(imagelib::FailureKind::Output,
                           QStringLiteral("cannot read back output image %1: %2").arg(image.output.path, reason));
        if (!rebuilt)
            return failure(imagelib::FailureKind::Image,
                           QStringLiteral("cannot rebuild the prepared image %1 from the manifest: %2")
                               .arg(prepared, rebuilt.oneLine()));
        // Now the size is known. In a version 1 image the bytes read beyond its header belong to
        // the payload, and they must not be compared as header.
        header.truncate(static_cast<int>(std::min<uint64_t>(size, expected.plan.headerSize)));
        const QByteArray payloadSha256 =
            size > expected.plan.headerSize
                ? imagelib::stagedSha256(file, expected.plan.headerSize, size - expected.plan.headerSize)
                : QByteArray();
        // The payload is compared by length and SHA-256 only, so the input need not be held
        // against the copy byte by byte.
        const QString difference = firstDifference(expected, header, size, payloadSha256, image.input.path);
        if (!difference.isEmpty())
            return failure(imagelib::FailureKind::Image,
                           QStringLiteral("the prepared image %1 does not match the manifest and the inputs: %2")
                               .arg(prepared, difference));
        // The policy is applied again at import, as it may have changed since the export. It comes
        // after the comparison, so it judges an image known to match the manifest.
        if (policy_ != nullptr) {
            const imagelib::Status allowed = judge(image, report);
            if (!allowed)
                return allowed;
        }
        // An unsigned image is done here: the remaining tests concern a signature and the key set
        // it belongs to.
        if (keySet == nullptr)
            return imagelib::Status::success();
        if (checked.problem == imagecheck::Prepared::Problem::Unsigned)
            return failure(imagelib::FailureKind::Image,
                           QStringLiteral("the prepared image %1 is unsigned, the manifest signs it with key set \"%2\"")
                               .arg(prepared, keySet->name));
        // Set when a check other than the signature failed, with the first such check named in the
        // message. A failing signature alone is fine at this point, because the real one is filled
        // in afterwards.
        if (const imagecheck::Check *c = checked.besidesSignature)
            return failure(imagelib::FailureKind::Image,
                           QStringLiteral("the prepared image %1 was changed or does not belong to this release: "
                                          "%2: %3")
                               .arg(prepared, QString::fromStdString(c->name), QString::fromStdString(c->detail)));
        return imagelib::Status::success();
    };
    imagelib::CompletedImage completed = imagelib::completeImage(completion);
    // On failure staged stays untouched. On success the result is handed over with the set's
    // active key as its key index, or -1 for an unsigned image.
    if (completed.problem != imagelib::CompletedImage::Problem::None)
        return completionFailure(completed, image, prepared, keySet, sigPath, keys.active);
    *staged = std::make_unique<CompletedStaged>(std::move(completed.file), image.output.path, static_cast<qint64>(size),
                                                keySet != nullptr ? keys.active : -1, completed.fileSha256);
    return imagelib::Status::success();
}

} // namespace release
