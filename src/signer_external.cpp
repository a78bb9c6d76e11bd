// External signing in the image_signer front end: the -sc, -dgst and -sig
// runs. The signing itself is the library's CommandSigner; the checks are
// image_verifier's (imagecheck::verifyImage).

#include "signer_external.h"

#include "byteio.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "external_command.h"
#include "filewriter.h"
#include "header_dump.h"
#include "image_check.h"
#include "image_layout.h"
#include "messages.h"
#include "signature_forms.h"
#include "signedImage.h"
#include "signer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

ExternalSigning externalSigning;

namespace {

[[noreturn]] void refuse(const QString &message)
{
    MessageOut(message, MSG_ERROR);
    exitSign(1);
}

int curveNidOf(uint32_t algorithm)
{
    return algorithm == kAlgorithmBrainpool ? kNidBrainpoolP256t1 : kNidPrime256v1;
}

// The "_Xxx" insertion point of the default output names: before ".bin" (any
// case) or ".velka".
int extensionStart(const QString &path)
{
    const int tail = path.endsWith(QLatin1String("bin"), Qt::CaseInsensitive) ? 4 : 6;
    return qMax(0, path.size() - tail);
}

// The image file a command may hash itself: a private temporary copy of the
// laid-out image (signature field zero), removed when the object goes.
class StagedCopy {
public:
    ~StagedCopy()
    {
        if (!path_.isEmpty())
            ::unlink(path_.constData());
    }
    bool write(const QByteArray &data, QString &error)
    {
        QByteArray name = QFile::encodeName(QDir::tempPath() + QStringLiteral("/image_signer-image-XXXXXX"));
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        path_ = name;
        const char *p = data.constData();
        size_t left = static_cast<size_t>(data.size());
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = QString::fromLocal8Bit(std::strerror(errno));
                ::close(fd);
                return false;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        if (::close(fd) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        return true;
    }
    QString path() const { return QFile::decodeName(path_); }

private:
    QByteArray path_;
};

const imagecheck::Check *signatureCheck(const imagecheck::Report &report)
{
    for (const imagecheck::Check &c : report.checks) {
        if (c.name == "signature")
            return &c;
    }
    return nullptr;
}

// The first failed check other than the empty signature field of a prepared
// image, or nullptr.
const imagecheck::Check *failureBesidesEmptySignature(const imagecheck::Report &report)
{
    for (const imagecheck::Check &c : report.checks) {
        if (c.verdict != imagecheck::Verdict::Fail)
            continue;
        if (c.name == "signature" && c.detail == imagecheck::kEmptySignatureDetail)
            continue;
        return &c;
    }
    return nullptr;
}

QString describe(const imagecheck::Check &c)
{
    return QString::fromStdString(c.name + ": " + c.detail);
}

QString outputPathFor(const QString &defaultName)
{
    QString path = defaultName;
    if (!outputFileName.isEmpty()) {
        path = outputFileName;
        Status = CreateDirectoryPath(path);
        if (!Status)
            refuse(QStringLiteral("Error: enable to create output file path\n"));
    }
    if (!doNotPrompt && QFileInfo::exists(path))
        askReplaceOutput(path);
    return path;
}

void dumpIfAsked()
{
    if (!isDumpFile)
        return;
    if (!checkOpenImage(dumpFileName)) {
        ShowHelp();
        exitSign(1);
    }
    decode_file(dumpFileName);
}

} // namespace

QString preparedOutputName(const QString &binaryPath)
{
    QString name = binaryPath;
    name.insert(extensionStart(name), QStringLiteral("_Prepared"));
    return name;
}

QString completedOutputName(const QString &binaryPath)
{
    const int at = extensionStart(binaryPath);
    const QString stem = binaryPath.left(at);
    if (stem.endsWith(QLatin1String("_Prepared")))
        return stem.left(stem.size() - 9) + QStringLiteral("_Signed") + binaryPath.mid(at);
    return defaultOutputName(binaryPath);
}

void externalPublicKeys(SignedImage &image, EC_Crypto &ec)
{
    ec.SetCurveNID(curveNidOf(image.ecdsaAlgorithm));
    if (ec.GetPubKeyBin(image.publicKeyPaths.value(0), image.publicKey) != 1)
        exitSign(1);
    if (image.pubKeysTable.size() < static_cast<int>(layout::auth::kMaxKeys))
        image.pubKeysTable.resize(static_cast<int>(layout::auth::kMaxKeys));
    for (int i = 0; i < image.publicKeyPaths.size(); ++i) {
        const QString &path = image.publicKeyPaths[i];
        if (!checkOpenKey(path))
            exitSign(1);
        if (ec.GetPubKeyBin(path, image.pubKeysTable[i]) != 1)
            exitSign(1);
    }
    image.activeKeyIndex = static_cast<int32_t>(externalSigning.keyIndex);
}

QString signWithCommand(SignedImage &image)
{
    const QByteArray &data = image.imageData;
    if (data.size() < static_cast<int>(layout::kSignedRegionStart))
        return QStringLiteral("Error: the image is too short to sign\n");
    // The digest is computed while the copy for IMAGE_SIGNER_IMAGE_FILE is written.
    auto hashing = std::async(std::launch::async, [&data] {
        return imagecheck::signedRegionDigest(reinterpret_cast<const uint8_t *>(data.constData()),
                                              static_cast<size_t>(data.size()));
    });
    StagedCopy copy;
    QString error;
    const bool copied = copy.write(data, error);
    const QByteArray digest = hashing.get();
    if (!copied)
        return QStringLiteral("Error: cannot stage the image for the signing command in %1: %2\n")
            .arg(QDir::tempPath(), error);

    imagelib::CommandSignerSettings settings;
    settings.command = externalSigning.command;
    settings.curveNid = curveNidOf(image.ecdsaAlgorithm);
    settings.keyIndex = externalSigning.keyIndex;
    settings.publicKey = image.headerVersion == 2 ? image.pubKeysTable.value(static_cast<int>(settings.keyIndex))
                                                  : image.publicKey;
    settings.imageFile = copy.path();
    imagelib::CommandSigner signer(settings);
    QByteArray signature;
    const imagelib::Status status = signer.signDigest(digest, &signature);
    if (!status)
        return status.message;
    image.signature = signature;
    return QString();
}

void writePreparedImage(SignedImage &image)
{
    const QByteArray &data = image.imageData;
    imagecheck::Anchors anchors;
    if (image.hasEncExtension) {
        anchors.hasSecret = true;
        anchors.secret = image.encryptionKey;
    }
    const imagecheck::Report report = imagecheck::verifyImage(data, anchors);
    if (!report.usable)
        refuse(QStringLiteral("Error: the prepared image does not verify, it was not written: %1\n")
                   .arg(QString::fromStdString(report.error)));
    if (const imagecheck::Check *failed = failureBesidesEmptySignature(report))
        refuse(QStringLiteral("Error: the prepared image does not verify, it was not written: %1\n").arg(describe(*failed)));

    const QString digestPath = externalSigning.digestPath;
    if (QFileInfo(digestPath).absoluteFilePath() == QFileInfo(image.outputPath).absoluteFilePath())
        refuse(QStringLiteral("Error: the digest file and the prepared image are the same file: %1\n").arg(digestPath));
    const QByteArray digest =
        imagecheck::signedRegionDigest(reinterpret_cast<const uint8_t *>(data.constData()), static_cast<size_t>(data.size()));

    fileio::StagedFile stagedImage, stagedDigest;
    QString reason;
    if (!stagedImage.stage(image.outputPath, data, fileio::kPublicFileMode, &reason))
        refuse(QStringLiteral("Error: cannot write output image %1: %2\n").arg(image.outputPath, reason));
    if (!stagedDigest.stage(digestPath, digest, fileio::kPublicFileMode, &reason))
        refuse(QStringLiteral("Error: cannot write digest file %1: %2\n").arg(digestPath, reason));
    if (!stagedImage.commit(&reason))
        refuse(QStringLiteral("Error: cannot write output image %1: %2\n").arg(image.outputPath, reason));
    if (!stagedDigest.commit(&reason))
        refuse(QStringLiteral("Error: cannot write digest file %1: %2\n").arg(digestPath, reason));

    MessageOut(QStringLiteral("Digest to sign (SHA-256 of bytes 0x48 to the end): %1\n")
                   .arg(QString::fromLatin1(digest.toHex())),
               MSG_INFO);
    MessageOut("The prepared image file generated successfully: ", MSG_SUCCESS);
    MessageOut(image.outputPath + QStringLiteral("\n"), MSG_INFO);
    MessageOut("The digest file generated successfully: ", MSG_SUCCESS);
    MessageOut(digestPath + QStringLiteral("\n"), MSG_INFO);
    wipe(image.encryptionKey);
    image.imageData.clear();
    dumpIfAsked();
    exitSign(0);
}

void completePreparedImage(const SignedImage &settings)
{
    const QString inputPath = settings.binaryPath;
    QFile input(inputPath);
    if (input.size() > std::numeric_limits<int32_t>::max())
        refuse(QStringLiteral("Error: binary file is too large: %1\n").arg(inputPath));
    if (!input.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("Error: cannot read prepared image %1: %2\n").arg(inputPath, input.errorString()));
    const QByteArray prepared = input.readAll();
    input.close();

    // The prepared image: a signed kind of image, every check but the empty
    // signature field passing.
    const imagecheck::Report before = imagecheck::verifyImage(prepared, imagecheck::Anchors());
    if (!before.usable)
        refuse(QStringLiteral("Error: %1 is not a prepared image: %2\n")
                   .arg(inputPath, QString::fromStdString(before.error)));
    const image::ParsedImage &parsed = before.parsed;
    if (before.isUnsigned)
        refuse(QStringLiteral("Error: %1 is an unsigned image: it has no signing key, so there is no signature to "
                              "fill in\n")
                   .arg(inputPath));
    if (parsed.version == image::HeaderVersion::V2 && !(parsed.v2 && parsed.v2->authentication))
        refuse(QStringLiteral("Error: %1 has no authentication header: there is no signature to fill in\n")
                   .arg(inputPath));
    const imagecheck::Check *signature = signatureCheck(before);
    if (signature != nullptr && signature->verdict == imagecheck::Verdict::Pass)
        refuse(QStringLiteral("Error: %1 is signed already: -sig completes a prepared image, whose signature field "
                              "is empty\n")
                   .arg(inputPath));
    if (const imagecheck::Check *failed = failureBesidesEmptySignature(before)) {
        if (failed == signature && std::any_of(parsed.base->signature.bytes.begin(), parsed.base->signature.bytes.end(),
                                               [](uint8_t b) { return b != 0; }))
            refuse(QStringLiteral("Error: %1 carries a signature already: -sig completes a prepared image, whose "
                                  "signature field is empty\n")
                       .arg(inputPath));
        refuse(QStringLiteral("Error: the prepared image %1 does not verify: %2\n").arg(inputPath, describe(*failed)));
    }
    const uint32_t keyIndex =
        parsed.version == image::HeaderVersion::V2 ? parsed.v2->authentication->keyIndex.value : 0;

    // The signature, in any form a signer prints.
    QFile signatureFile(externalSigning.signaturePath);
    if (!signatureFile.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("Error: cannot read signature file %1: %2\n")
                   .arg(externalSigning.signaturePath, signatureFile.errorString()));
    const QByteArray text = signatureFile.read(static_cast<qint64>(sigforms::kMaxInput) + 1);
    const sigforms::Reading reading =
        sigforms::readSignature(reinterpret_cast<const uint8_t *>(text.constData()), static_cast<size_t>(text.size()));
    if (!reading.ok())
        refuse(QStringLiteral("Error: the signature file %1 holds no signature: %2\n")
                   .arg(externalSigning.signaturePath, QString::fromStdString(reading.error)));

    imagecheck::Anchors anchors;
    if (!settings.publicKeyPaths.isEmpty()) {
        EC_Crypto ec(curveNidOf(before.algorithm));
        if (ec.GetPubKeyBin(settings.publicKeyPaths.first(), anchors.publicKey) != 1)
            exitSign(1);
        anchors.hasPublicKey = true;
        anchors.publicKeyNid = ec.curve();
    }

    QByteArray completed;
    imagecheck::Report after;
    for (const sigforms::RawSignature &candidate : reading.candidates) {
        QByteArray trial = prepared;
        ByteWriter(reinterpret_cast<uint8_t *>(trial.data()), static_cast<size_t>(trial.size()))
            .bytes(layout::base::Signature, candidate.data(), candidate.size());
        imagecheck::Report report = imagecheck::verifyImage(trial, anchors);
        const imagecheck::Check *check = signatureCheck(report);
        if (check != nullptr && check->verdict == imagecheck::Verdict::Pass) {
            completed = trial;
            after = report;
            break;
        }
    }
    if (completed.isEmpty())
        refuse(QStringLiteral("Error: the signature in %1 does not verify with the image's signing key (public key "
                              "%2) over bytes 0x48 to the end of %3\n")
                   .arg(externalSigning.signaturePath)
                   .arg(keyIndex)
                   .arg(inputPath));
    if (!after.passed()) {
        const imagecheck::Check *failed = after.firstFailure();
        if (failed != nullptr && failed->name == "public key anchor")
            refuse(QStringLiteral("Error: the image's signing key is not the public key in %1 (%2)\n")
                       .arg(settings.publicKeyPaths.first(), QString::fromStdString(failed->detail)));
        refuse(QStringLiteral("Error: the completed image does not verify, it was not written: %1\n")
                   .arg(QString::fromStdString(after.summary())));
    }

    const QString outputPath = outputPathFor(completedOutputName(inputPath));
    QString reason;
    if (!fileio::writeFileAtomically(outputPath, completed, fileio::kPublicFileMode, &reason))
        refuse(QStringLiteral("Error: cannot write output image %1: %2\n").arg(outputPath, reason));
    MessageOut("The Signed image file generated successfully: ", MSG_SUCCESS);
    MessageOut(outputPath + QStringLiteral("\n"), MSG_INFO);
    dumpIfAsked();
    exitSign(0);
}
