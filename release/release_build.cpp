#include "release_build.h"

#include "crypto.h"
#include "filewriter.h"
#include "image_check.h"
#include "image_job.h"
#include "image_layout.h"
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

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace release {

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr int kFsblSecretSize = 16;

// An open file descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(const QString &path) : fd_(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The library's messages of one image: the errors among them say why an
// image failed when the status itself does not.
QString withoutPrefix(QString text)
{
    text = text.trimmed();
    if (text.startsWith(QLatin1String("Error: ")))
        text.remove(0, 7);
    return text;
}

QString reasonOf(const imagelib::Status &status, const imagelib::CollectingSink &sink)
{
    if (!status.message.trimmed().isEmpty())
        return withoutPrefix(status.message);
    QStringList lines;
    for (const imagelib::Message &m : sink.messages) {
        if (m.kind == MSG_ERROR)
            lines << withoutPrefix(m.text);
        else if (m.plain) // the token's lines name the Cryptoki error
            lines << withoutPrefix(QString::fromLocal8Bit(m.raw));
    }
    lines.removeAll(QString());
    while (lines.size() > 3)
        lines.removeFirst();
    return lines.isEmpty() ? QStringLiteral("the image library gave no reason") : lines.join(QStringLiteral("; "));
}

imagelib::Status failure(const QString &text)
{
    return imagelib::Status::failure(text);
}

// The 16-byte OEM secret: the first 16 bytes of its file, as image_signer reads it.
bool readFsblSecret(const ImagePlan &image, QByteArray *secret, QString *error)
{
    QFile file(image.encryptionKey.path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the enc_key %1: %2").arg(image.encryptionKey.path, file.errorString());
        return false;
    }
    QByteArray bytes = file.read(kFsblSecretSize);
    if (bytes.size() != kFsblSecretSize) {
        wipe(bytes);
        *error = QStringLiteral("the enc_key %1 holds fewer than 16 bytes").arg(image.encryptionKey.path);
        return false;
    }
    *secret = std::move(bytes); // one copy only: the caller wipes it
    return true;
}

// The settings image_signer derives from the same values on its command line.
imagelib::ImageSettings settingsOf(const ImagePlan &image, const KeySetPlan *set)
{
    imagelib::ImageSettings s;
    s.headerVersion = image.headerVersion;
    s.optionFlags = image.optionFlags;
    s.ecdsaAlgorithm = set != nullptr ? set->algorithm : kAlgorithmPrime256v1;
    s.entryPoint = image.entryPoint;
    s.loadAddress = image.loadAddress;
    s.imageVersion = image.imageVersion;
    s.binaryType = image.binaryType;
    if (image.fsblEncryption)
        s.derivationConstant = image.derivationConstant;
    if (set != nullptr) {
        s.numberOfKeys = image.headerVersion == 2 ? set->keyCount() : 1;
        // A token run names the token's keys, as image_signer's -m run.
        s.requireEightKeys = set->kind != SignerKind::Token;
    }
    return s;
}

// An image of the library, staged; with the digest file of a two-phase export.
class LibraryStaged : public StagedImage {
public:
    LibraryStaged(imagelib::StagedImage image, std::unique_ptr<fileio::StagedFile> digestFile, QString digestPath)
        : image_(std::move(image)), digestFile_(std::move(digestFile)), digestPath_(std::move(digestPath))
    {
    }
    ~LibraryStaged() override { discard(); }
    QByteArray sha256() const override { return committed_ ? fileSha256(image_.outputPath) : QByteArray(); }
    qint64 size() const override { return static_cast<qint64>(image_.size); }
    int keyIndex() const override { return image_.keys.active; }
    imagelib::Status commit() override
    {
        const imagelib::Status st = image_.commit();
        if (!st)
            return st;
        committed_ = true;
        QString reason;
        if (digestFile_ && !digestFile_->commit(&reason))
            return failure(QStringLiteral("Error: cannot write %1: %2\n").arg(digestPath_, reason));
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
    CompletedStaged(std::unique_ptr<fileio::StagedFile> file, QString path, qint64 size, int keyIndex)
        : file_(std::move(file)), path_(std::move(path)), size_(size), keyIndex_(keyIndex)
    {
    }
    QByteArray sha256() const override { return committed_ ? fileSha256(path_) : QByteArray(); }
    qint64 size() const override { return size_; }
    int keyIndex() const override { return keyIndex_; }
    imagelib::Status commit() override
    {
        QString reason;
        if (!file_->commit(&reason))
            return failure(QStringLiteral("Error: cannot write output image %1: %2\n").arg(path_, reason));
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
    bool committed_ = false;
};

} // namespace

QString preparedPath(const QString &folder, const QString &name)
{
    return QDir(folder).absoluteFilePath(name + QStringLiteral(".prepared.bin"));
}

QString digestPath(const QString &folder, const QString &name)
{
    return QDir(folder).absoluteFilePath(name + QStringLiteral(".digest"));
}

QString signaturePath(const QString &folder, const QString &name)
{
    return QDir(folder).absoluteFilePath(name + QStringLiteral(".sig"));
}

QString digestsJsonPath(const QString &folder)
{
    return QDir(folder).absoluteFilePath(QStringLiteral("digests.json"));
}

QByteArray fileSha256(const QString &path)
{
    const Fd fd(path);
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!fd.ok() || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return QByteArray();
    std::vector<char> chunk(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n)) != 1)
            return QByteArray();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(length));
}

QByteArray digestsJson(const ReleasePlan &plan, const QString &folder, QString *error)
{
    QJsonArray images;
    for (const ImagePlan &image : plan.images) {
        const KeySetPlan *set = plan.keySetOf(image);
        QJsonValue digest;
        if (set != nullptr) {
            QFile file(digestPath(folder, image.name));
            const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.read(64) : QByteArray();
            if (bytes.size() != static_cast<int>(layout::kHashSize)) {
                *error = QStringLiteral("cannot read back %1").arg(file.fileName());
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

imagelib::Status LibraryStager::stage(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                                      std::unique_ptr<StagedImage> *staged)
{
    return kind_ == RunKind::ImportSignatures ? complete(image, keySet, signer, staged)
                                              : build(image, keySet, signer, staged);
}

imagelib::Status LibraryStager::build(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                                      std::unique_ptr<StagedImage> *staged)
{
    const bool exporting = kind_ == RunKind::ExportDigests;
    imagelib::ImageRequest request;
    request.inputPath = image.input.path;
    request.outputPath = exporting ? preparedPath(folder_, image.name) : image.output.path;
    request.settings = settingsOf(image, keySet);
    if (image.fsblEncryption) {
        QString error;
        if (!readFsblSecret(image, &request.settings.fsblSecret, &error))
            return failure(error);
    }
    if (!exporting && !fileio::makeFolders(QFileInfo(request.outputPath).absolutePath()))
        return failure(QStringLiteral("cannot create the folder of %1").arg(request.outputPath));

    // A command set's signer gets the staged file of this image: one object per image.
    std::unique_ptr<imagelib::DigestSigner> own;
    if (!exporting && keySet != nullptr && keySet->kind == SignerKind::Command)
        own = std::make_unique<CommandImageSigner>(*keySet, fileKeysOf(*keySet));
    imagelib::DigestSigner *use = own ? own.get() : signer;
    if (exporting && signer != nullptr) {
        // Prepared: laid out with the set's keys, signed elsewhere.
        const imagelib::Status named = signer->publicKeys(curveNidOf(*keySet), &request.publicKeys);
        if (!named)
            return failure(withoutPrefix(named.message));
        use = nullptr;
    }

    imagelib::CollectingSink sink;
    imagelib::StagedImage built;
    const imagelib::Status made = imagelib::stageImage(request, use, sink, &built);
    wipe(request.settings.fsblSecret);
    if (!made)
        return failure(reasonOf(made, sink));

    std::unique_ptr<fileio::StagedFile> digestFile;
    QString digestFilePath;
    if (exporting && keySet != nullptr) {
        digestFilePath = digestPath(folder_, image.name);
        digestFile = std::make_unique<fileio::StagedFile>();
        QString reason;
        if (!digestFile->stage(digestFilePath, built.digest, fileio::kPublicFileMode, &reason))
            return failure(QStringLiteral("cannot write %1: %2").arg(digestFilePath, reason));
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
    if (!input.ok() || ::fstat(input.get(), &st) != 0)
        return failure(QStringLiteral("cannot read the prepared image %1: %2").arg(prepared, systemError()));
    const auto size = static_cast<uint64_t>(st.st_size);

    imagecheck::Anchors anchors;
    struct WipeSecret {
        QByteArray &secret;
        ~WipeSecret() { wipe(secret); }
    } wipeSecret{anchors.secret};
    imagelib::PublicKeySet keys;
    QVector<sigforms::RawSignature> candidates;
    const QString sigPath = keySet != nullptr ? signaturePath(folder_, image.name) : QString();
    if (keySet != nullptr) {
        const imagelib::Status named = signer->publicKeys(curveNidOf(*keySet), &keys);
        if (!named)
            return failure(withoutPrefix(named.message));
        anchors.hasHash = true;
        anchors.hash = trustAnchor(keySet->algorithm, keys.keys);
        QFile file(sigPath);
        if (!file.exists())
            return failure(QStringLiteral("the signature file %1 is missing").arg(sigPath));
        if (!file.open(QIODevice::ReadOnly))
            return failure(QStringLiteral("cannot read the signature file %1: %2").arg(sigPath, file.errorString()));
        const QByteArray text = file.read(static_cast<qint64>(sigforms::kMaxInput) + 1);
        if (text.size() > static_cast<int>(sigforms::kMaxInput))
            return failure(QStringLiteral("%1 is no signature: it is longer than %2 bytes").arg(sigPath).arg(sigforms::kMaxInput));
        const sigforms::Reading reading =
            sigforms::readSignature(reinterpret_cast<const uint8_t *>(text.constData()), static_cast<size_t>(text.size()));
        if (!reading.ok())
            return failure(QStringLiteral("%1 is no signature: %2").arg(sigPath, QString::fromStdString(reading.error)));
        for (const sigforms::RawSignature &c : reading.candidates)
            candidates.append(c);
    }
    if (image.fsblEncryption) {
        QString error;
        anchors.hasSecret = readFsblSecret(image, &anchors.secret, &error);
        if (!anchors.hasSecret)
            return failure(error);
    }

    if (!fileio::makeFolders(QFileInfo(image.output.path).absolutePath()))
        return failure(QStringLiteral("cannot create the folder of %1").arg(image.output.path));
    auto file = std::make_unique<fileio::StagedFile>();
    QString reason;
    if (!file->begin(image.output.path, &reason) || !file->copyFrom(input.get(), 0, size, 0, &reason))
        return failure(QStringLiteral("cannot write output image %1: %2").arg(image.output.path, reason));
    const imagecheck::ReadAt readBack = [&](uint64_t offset, uint8_t *buffer, size_t length) {
        return file->readAt(offset, reinterpret_cast<char *>(buffer), length);
    };

    // The prepared image must be what this release prepared: of the image's
    // header version, from the set's keys, signed at the set's position.
    imagecheck::Report report = imagecheck::verifySource(size, readBack, anchors);
    if (!report.usable)
        return failure(QStringLiteral("the prepared image %1 is no image: %2")
                           .arg(prepared, QString::fromStdString(report.error)));
    const int version = report.parsed.version == image::HeaderVersion::V2 ? 2 : 1;
    if (version != image.headerVersion)
        return failure(QStringLiteral("the prepared image %1 has header version %2, the manifest makes version %3")
                           .arg(prepared)
                           .arg(version)
                           .arg(image.headerVersion));
    if (keySet == nullptr) {
        if (!report.passed())
            return failure(QStringLiteral("the prepared image %1 does not verify: %2")
                               .arg(prepared, QString::fromStdString(report.summary())));
    } else {
        if (report.isUnsigned)
            return failure(QStringLiteral("the prepared image %1 is unsigned, the manifest signs it with key set \"%2\"")
                               .arg(prepared, keySet->name));
        if (version == 2 && report.parsed.v2 && report.parsed.v2->authentication &&
            static_cast<int>(report.parsed.v2->authentication->keyIndex.value) != keys.active)
            return failure(QStringLiteral("the prepared image %1 has Key index %2, key set \"%3\" signs at position %4")
                               .arg(prepared)
                               .arg(report.parsed.v2->authentication->keyIndex.value)
                               .arg(keySet->name)
                               .arg(keys.active));
        // Everything but the signature must pass already.
        for (const imagecheck::Check &c : report.checks) {
            if (c.verdict == imagecheck::Verdict::Fail && c.name != "signature")
                return failure(QStringLiteral("the prepared image %1 was changed or does not belong to this release: "
                                              "%2: %3")
                                   .arg(prepared, QString::fromStdString(c.name), QString::fromStdString(c.detail)));
        }
        bool verified = false;
        for (const sigforms::RawSignature &c : candidates) {
            if (!file->writeAt(layout::base::Signature, reinterpret_cast<const char *>(c.data()), c.size(), &reason))
                return failure(QStringLiteral("cannot write output image %1: %2").arg(image.output.path, reason));
            report = imagecheck::verifySource(size, readBack, anchors);
            if (report.passed()) {
                verified = true;
                break;
            }
        }
        if (!verified)
            return failure(QStringLiteral("the signature %1 does not verify with public key %2 of key set \"%3\" (the "
                                          "image's signing key): it was made by another key or over another digest")
                               .arg(sigPath)
                               .arg(keys.active)
                               .arg(keySet->name));
    }
    if (!file->finish(fileio::kPublicFileMode, &reason))
        return failure(QStringLiteral("cannot write output image %1: %2").arg(image.output.path, reason));
    *staged = std::make_unique<CompletedStaged>(std::move(file), image.output.path, static_cast<qint64>(size),
                                                keySet != nullptr ? keys.active : -1);
    return imagelib::Status::success();
}

} // namespace release
