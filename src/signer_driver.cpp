// The signing run: from the settings of the command line or the prompts to
// one output image file.

#include "signer.h"

#include "byteio.h"
#include "ec_crypto.h"
#include "filewriter.h"
#include "header_dump.h"
#include "image_check.h"
#include "image_layout.h"
#include "messages.h"
#include "signedImage.h"
#include "signer_external.h"
#include "spkcs11.h"

#include <QFileInfo>

#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <limits>

namespace {

constexpr int kFsblBlock = 16;
constexpr int kNoActiveKey = 255;
constexpr int kKeyFileKeysV2 = 8;

[[noreturn]] void refuse(const QString &message)
{
    MessageOut(message, MSG_ERROR);
    exitSign(1);
}

[[noreturn]] void refuseWithHelp(const QString &message)
{
    MessageOut(message, MSG_ERROR);
    ShowHelp();
    exitSign(1);
}

// Fails closed: the finished image goes through the same checks as
// image_verifier (with the FSBL secret, so an encrypted payload is decrypted
// and compared too), and an image that would not pass them is never written.
imagecheck::Report checkFreshImage(const SignedImage &image, const QByteArray &regionDigest)
{
    imagecheck::Anchors anchors;
    if (image.hasEncExtension) {
        anchors.hasSecret = true;
        anchors.secret = image.encryptionKey;
    }
    return imagecheck::verifyImage(image.imageData, anchors, regionDigest);
}

// Makes the signature; an empty text on success, else the error to print.
using Sign = std::function<QString()>;

struct Outcome {
    QString error;        // to print, then exit 1
    bool printed = false; // an error was printed already: exit 1
};

// Once the header is laid out, every byte but the signature field is final.
// Those bytes go to a temporary file next to the output (and to disk), and
// the signed region is hashed for the checks, while the signature is made; then the
// signature is written into its place and the file flushed while the checks
// run. The file is renamed into place only when the signature was made, the
// checks passed and every write succeeded; otherwise it is removed. Returns
// only after every thread has finished.
Outcome signCheckAndWrite(SignedImage &image, const Sign &sign)
{
    constexpr size_t kSignatureEnd = layout::base::Signature + layout::kSignatureSize;
    const size_t size = static_cast<size_t>(image.imageSize);
    if (image.imageData.size() != image.imageSize || size < kSignatureEnd)
        return {QStringLiteral("Error: cannot write output image %1: the image buffer holds %2 bytes, not %3\n")
                    .arg(image.outputPath)
                    .arg(image.imageData.size())
                    .arg(image.imageSize),
                false};
    const char *bytes = image.imageData.constData(); // not resized or shared until the end

    fileio::StagedFile staged;
    QString reason;
    auto writing = std::async(std::launch::async, [&] {
        return staged.begin(image.outputPath, &reason) &&
               staged.writeAt(0, bytes, layout::base::Signature, &reason) &&
               staged.writeAt(kSignatureEnd, bytes + kSignatureEnd, size - kSignatureEnd, &reason) &&
               staged.flush(&reason);
    });
    auto hashing = std::async(std::launch::async, [&] {
        return imagecheck::signedRegionDigest(reinterpret_cast<const uint8_t *>(bytes), size);
    });
    const QString signError = sign ? sign() : QString();
    bool written = writing.get();
    const QByteArray regionDigest = hashing.get();
    if (!signError.isEmpty())
        return {signError, false};

    if (!image.placeSignature())
        return {QString(), true};
    if (image.imageData.constData() != bytes) // placing the signature must not have moved the image
        return {QStringLiteral("Error: cannot write output image %1: the image buffer moved\n").arg(image.outputPath),
                false};
    written = written && staged.writeAt(layout::base::Signature, bytes + layout::base::Signature,
                                        layout::kSignatureSize, &reason);
    auto flushing = std::async(std::launch::async, [&] {
        return written && staged.finish(fileio::kPublicFileMode, &reason);
    });
    const imagecheck::Report report = checkFreshImage(image, regionDigest);
    written = flushing.get();

    if (!report.passed())
        return {QStringLiteral("Error: the new image does not verify, it was not written: %1\n")
                    .arg(QString::fromStdString(report.summary())),
                false};
    if (!written || !staged.commit(&reason))
        return {QStringLiteral("Error: cannot write output image %1: %2\n").arg(image.outputPath, reason), false};
    return {};
}

const uint8_t *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

int curveNid(const SignedImage &image)
{
    return image.ecdsaAlgorithm == kAlgorithmBrainpool ? kNidBrainpoolP256t1 : kNidPrime256v1;
}

// Whether the input file begins with the image magic.
bool carriesHeader(const QString &path)
{
    uint8_t magic[layout::kMagicSize] = {};
    return SignedImage::read(path, magic, sizeof magic) && std::memcmp(magic, layout::kMagic, sizeof magic) == 0;
}

// A header version 2 run: token key selection, extension flags and sizes.
void settleHeaderVersion2(SignedImage &image, sPKCS11 &token)
{
    if (isPKCS11) {
        if (!token.hasActiveKeyIndex)
            refuse(QStringLiteral("Error: Missing active key option for header v2 ! \n"));
        if (token.activeKeyIndex >= token.numberOfKeys)
            refuse(QStringLiteral("Error: Active key index value is out of range ! \n"));
        image.activeKeyIndex = static_cast<int32_t>(token.activeKeyIndex);
        image.numberOfKeys = static_cast<int32_t>(token.numberOfKeys);
        token.keyIndex = token.keyIndexes[token.activeKeyIndex];
    }

    const uint32_t flags = image.optionFlags;
    image.isUnsigned = (flags & (layout::v2::kFlagAuthentication | layout::v2::kFlagFsblEncryption)) == 0;

    if (flags & layout::v2::kFlagAuthentication) {
        MessageOut("Authentication extension header is requested \n", MSG_INFO);
        image.hasAuthExtension = true;
        image.authHeaderSize = static_cast<int32_t>(layout::auth::sizeFor(static_cast<size_t>(image.numberOfKeys)));
        if (!isPKCS11 && image.numberOfKeys != kKeyFileKeysV2)
            refuse(QStringLiteral(
                "Authentication keys number error: 8 public keys should be inserted for header v2 ! \n"));
    }

    if (flags & layout::v2::kFlagFsblEncryption) {
        MessageOut("Encryption extension header is requested \n", MSG_INFO);
        image.encHeaderSize = static_cast<int32_t>(layout::fsbl::kSize);
        image.hasEncExtension = true;
        if (!(flags & layout::v2::kFlagAuthentication))
            refuse(QStringLiteral("Authentication is mondatory for FSBL encryption \n"));
        if (!image.hasDerivationConstant)
            refuseWithHelp(
                QStringLiteral("Derivation constant option {--enc-dc or -encdc} is mandatory for Encryption\n"));
        if (!image.hasEncryptionKey)
            refuseWithHelp(QStringLiteral("Encryption key option {--enc-key or -enck} is mandatory for Encryption\n"));
        // The payload is zero-padded to whole cipher blocks; the zeros are
        // written when the payload is read into the image buffer.
        if (image.imageSize % kFsblBlock != 0)
            image.imageSize += kFsblBlock - image.imageSize % kFsblBlock;
    }

    image.optionFlags |= layout::v2::kFlagPadding;
    image.hasPadExtension = true;
    image.padHeaderSize =
        static_cast<int32_t>(layout::v2::kExtensionsLength) - image.authHeaderSize - image.encHeaderSize;
    image.extensionsSize = static_cast<int32_t>(layout::v2::kExtensionsLength);
    image.headerSize = static_cast<int32_t>(layout::v2::kHeaderSize);
}

void settleHeaderVersion1(SignedImage &image, sPKCS11 &token)
{
    if (image.numberOfKeys > 1)
        refuseWithHelp(QStringLiteral("Error: invalid -pubk command, for header version 1\nTry to use only 1 key .\n"));
    if (isPKCS11) {
        if (token.activeKeyIndex >= token.numberOfKeys)
            refuse(QStringLiteral("Error: Active key index value is out of range ! \n"));
        token.keyIndex = token.keyIndexes[token.activeKeyIndex];
    }
}

// Reads the input straight into the image buffer, behind a zeroed header of
// headerRoom bytes (0 when the input brings its own header), with the FSBL
// zero padding after it: the payload is copied once, from the file.
void loadImage(SignedImage &image, qint64 inputSize, int32_t headerRoom)
{
    const int32_t payloadSize = image.imageSize; // input plus FSBL padding
    image.imageData = QByteArray(headerRoom + payloadSize, Qt::Uninitialized);
    uint8_t *data = reinterpret_cast<uint8_t *>(image.imageData.data());
    ByteWriter writer(data, static_cast<size_t>(image.imageData.size()));
    writer.fill(0, static_cast<size_t>(headerRoom), 0);
    const size_t inputEnd = static_cast<size_t>(headerRoom) + static_cast<size_t>(inputSize);
    writer.fill(inputEnd, static_cast<size_t>(image.imageData.size()) - inputEnd, 0);
    if (!SignedImage::read(image.binaryPath, data + headerRoom, static_cast<int32_t>(inputSize)))
        refuse(QStringLiteral("Error: reading binary file fails: %1\n").arg(image.binaryPath));
    image.imageSize = image.imageData.size();
}

// Re-signing: the input's own header is reused in place. It must be complete
// and of the version this run produces, or its fields would be misread.
void checkInputHeader(SignedImage &image, qint64 inputSize)
{
    const QByteArray &input = image.imageData;
    ByteReader reader(bytesOf(input), static_cast<size_t>(inputSize));
    const size_t headerSize = static_cast<size_t>(image.headerSize);
    if (!reader.has(0, headerSize))
        refuse(QStringLiteral("Error: input image %1 is too short for header version %2: it has %3 bytes, the "
                              "header alone needs %4\n")
                   .arg(image.binaryPath)
                   .arg(image.headerVersion)
                   .arg(inputSize)
                   .arg(headerSize));
    const uint32_t expected = image.headerVersion == 2 ? layout::v2::kVersion : layout::v1::kVersion;
    const uint32_t found = reader.le32(layout::base::HeaderVersion, "header version");
    if (found != expected)
        refuse(QStringLiteral("Error: input image %1 has header version field 0x%2, but this run makes header "
                              "version %3 images (0x%4)\n")
                   .arg(image.binaryPath)
                   .arg(found, 8, 16, QLatin1Char('0'))
                   .arg(image.headerVersion)
                   .arg(expected, 8, 16, QLatin1Char('0')));

    // A cut image would be signed as it is, payload missing: refuse it.
    const uint32_t announced = reader.le32(layout::base::Size, "Size");
    const qint64 held = inputSize - static_cast<qint64>(headerSize);
    if (held < static_cast<qint64>(announced))
        refuse(QStringLiteral("Error: input image %1 is truncated: its Size field announces 0x%2 payload bytes, the "
                              "file holds 0x%3\n")
                   .arg(image.binaryPath)
                   .arg(announced, 0, 16)
                   .arg(held, 0, 16));

    if (!image.hasBinaryType) {
        image.binaryType = image.headerVersion == 2 ? reader.le32(layout::v2::BinaryType, "binary type")
                                                    : reader.u8(layout::v1::BinaryType, "binary type");
        image.hasBinaryType = true;
    }

    // Magic and old signature are cleared and the checksum is rewritten;
    // everything else of the old header stays where it is.
    ByteWriter writer(reinterpret_cast<uint8_t *>(image.imageData.data()), static_cast<size_t>(image.imageData.size()));
    writer.fill(layout::base::Magic, layout::base::Checksum, 0);
}

void computeChecksum(SignedImage &image)
{
    image.checksumValue = SignedImage::checksum(bytesOf(image.imageData) + image.headerSize,
                                                image.imageSize - image.headerSize);
}

void keyFilePublicKeys(SignedImage &image, EC_Crypto &ec)
{
    ec.SetCurveNID(curveNid(image));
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
        if (ec.verifyKeyPair(image.privateKeyPath, image.password, path) == 1)
            image.activeKeyIndex = i;
    }
    if (image.activeKeyIndex == kNoActiveKey)
        refuse(QStringLiteral("Error: Private key does not match any public key !\n"));
}

void tokenPublicKeys(SignedImage &image, sPKCS11 &token)
{
    const int nid = curveNid(image);
    bool ok = true;
    if (image.headerVersion == 2) {
        if (image.pubKeysTable.size() < static_cast<int>(layout::auth::kMaxKeys))
            image.pubKeysTable.resize(static_cast<int>(layout::auth::kMaxKeys));
        for (uint32_t i = 0; ok && i < token.numberOfKeys; ++i)
            ok = token.extractPublicKey(token.keyIndexes[i], image.pubKeysTable[static_cast<int>(i)], nid) == 0;
    } else {
        ok = token.extractPublicKey(token.keyIndex, image.publicKey, nid) == 0;
    }
    if (!ok)
        refuse(QStringLiteral("Error: Cannot extract public key from pkcs11 module !\n"));
}

} // namespace

void runSigning(SignedImage &image, sPKCS11 &token)
{
    if (externalSigning.completes())
        completePreparedImage(image);

    // Input size; the image must stay addressable with 32-bit sizes once the
    // header and the FSBL padding are added.
    const qint64 inputSize = QFileInfo(image.binaryPath).size();
    constexpr qint64 kMaxInput =
        std::numeric_limits<int32_t>::max() - static_cast<qint64>(layout::v2::kHeaderSize) - 2 * kFsblBlock;
    if (inputSize > kMaxInput)
        refuse(QStringLiteral("Error: binary file is too large: %1\n").arg(image.binaryPath));
    image.imageSize = static_cast<int32_t>(inputSize);

    if (outputFileName.isEmpty()) {
        image.outputPath = externalSigning.prepares() ? preparedOutputName(image.binaryPath)
                                                      : defaultOutputName(image.binaryPath);
    } else {
        image.outputPath = outputFileName;
        Status = CreateDirectoryPath(image.outputPath);
        if (!Status)
            refuse(QStringLiteral("Error: enable to create output file path\n"));
    }
    if (!doNotPrompt && QFileInfo::exists(image.outputPath))
        askReplaceOutput(image.outputPath);

    image.signature = QByteArray(static_cast<int>(layout::kSignatureSize), '\0');
    image.hasInputHeader = carriesHeader(image.binaryPath);

    EC_Crypto ec;

    if (image.headerVersion == 2)
        settleHeaderVersion2(image, token);
    else
        settleHeaderVersion1(image, token);

    if (isPKCS11) {
        checkModuleLibrary(token.modulePath);
        const QByteArray module = token.modulePath.toUtf8();
        if (token.loadPkcs11Module(module.constData()) != 0 || token.getModuleFunctionList(&token.functionList) != 0 ||
            token.displayInfo() != 0)
            exitSign(1);
        token.exportDirectory = QFileInfo(image.outputPath).absolutePath();
    }

    if (image.isUnsigned) {
        if (image.hasInputHeader)
            refuse(QStringLiteral("Binary already contains header\n\n"));
        loadImage(image, inputSize, image.headerSize);
        computeChecksum(image);
        if (!image.createUnsignedImage())
            exitSign(1);
    } else {
        if (image.hasInputHeader) {
            loadImage(image, inputSize, 0);
            checkInputHeader(image, inputSize);
        } else {
            const bool missing = !image.hasEntryPoint || !image.hasImageVersion || !image.hasLoadAddress;
            if (!image.hasEntryPoint)
                MessageOut("Entry point input value is mandatory\n", MSG_ERROR);
            if (!image.hasImageVersion)
                MessageOut("Image version input value is mandatory\n", MSG_ERROR);
            if (!image.hasLoadAddress)
                MessageOut("Load address input value is mandatory\n", MSG_ERROR);
            if (missing)
                exitSign(1);
            loadImage(image, inputSize, image.headerSize);
        }
        computeChecksum(image);

        if (isPKCS11)
            tokenPublicKeys(image, token);
        else if (externalSigning.usesPublicKeysOnly())
            externalPublicKeys(image, ec);
        else
            keyFilePublicKeys(image, ec);

        if (!image.createUnsignedImage())
            exitSign(1);
        if (externalSigning.prepares())
            writePreparedImage(image);
    }

    // Sign (a signed run), check and write, side by side.
    const Sign sign = image.isUnsigned ? Sign() : [&]() -> QString {
        const uint8_t *signedRegion = bytesOf(image.imageData) + layout::kSignedRegionStart;
        const unsigned long signedLength = static_cast<unsigned long>(image.imageSize) - layout::kSignedRegionStart;
        if (externalSigning.signs())
            return signWithCommand(image);
        if (isPKCS11)
            return token.GenerateSignature(signedRegion, signedLength, token.keyIndex, image.signature) == 1
                       ? QString()
                       : QStringLiteral("Error: Error occured while generating signature.\n");
        return ec.GenerateSignature(signedRegion, signedLength, image.privateKeyPath, image.password,
                                    image.signature) == 1
                   ? QString()
                   : QStringLiteral("Error: Error occured while generating signature. Please make sure that the "
                                    "password is correct\n");
    };
    const Outcome outcome = signCheckAndWrite(image, sign);
    if (!outcome.error.isEmpty())
        refuse(outcome.error);
    if (outcome.printed)
        exitSign(1);

    MessageOut(image.isUnsigned ? "The headred image file generated successfully: "
                                : "The Signed image file generated successfully: ",
               MSG_SUCCESS);
    MessageOut(image.outputPath + QStringLiteral("\n"), MSG_INFO);

    // Nothing secret outlives the write.
    wipe(image.password);
    wipe(image.encryptionKey);
    wipe(token.pin);
    image.imageData.clear();

    if (isDumpFile) {
        if (!checkOpenImage(dumpFileName)) {
            ShowHelp();
            exitSign(1);
        }
        decode_file(dumpFileName);
    }
    exitSign(0);
}
