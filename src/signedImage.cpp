#include "signedImage.h"

#include "byteio.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "filewriter.h"
#include "hash_table.h"
#include "image_layout.h"
#include "messages.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/rand.h>

// FSBL key derivation and payload encryption of every image built by this program.
static EC_Crypto ec_crypto;

namespace {

constexpr int kFsblBlock = 16;
constexpr int kFsblKeySize = 16;
const char kTableHashFileName[] = "/pkcsPublicKeysHashHashes.bin";

ByteWriter writerFor(QByteArray &data)
{
    return ByteWriter(reinterpret_cast<uint8_t *>(data.data()), static_cast<size_t>(data.size()));
}

const uint8_t *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

void writeType(ByteWriter &w, const uint8_t kind[2])
{
    w.bytes(layout::ext::Type, layout::ext::kTypePrefix, sizeof layout::ext::kTypePrefix);
    w.bytes(layout::ext::Type + sizeof layout::ext::kTypePrefix, kind, 2);
}

bool refuse(const QString &message)
{
    MessageOut(message, MSG_ERROR);
    return false;
}

} // namespace

SignedImage::SignedImage()
{
    binaryTypes.insert(QStringLiteral("ssbl"), 0x00);
    binaryTypes.insert(QStringLiteral("fsbl"), 0x10);
    binaryTypes.insert(QStringLiteral("teeh"), 0x20);
    binaryTypes.insert(QStringLiteral("teex"), 0x21);
    binaryTypes.insert(QStringLiteral("teed"), 0x22);
    binaryTypes.insert(QStringLiteral("copro"), 0x30);
}

uint32_t SignedImage::checksum(const uint8_t *data, int32_t length)
{
    if (data == nullptr || length <= 0)
        return 0;
    return layout::checksum(data, static_cast<size_t>(length));
}

// Magic, Checksum, Header version, Size, addresses, Image version and flags:
// the fields both versions share. A value that was not given is written as
// the unsigned default, or left as imageData holds it (an input image's own
// header when it is signed again).
static void writeBaseFields(const SignedImage &s, ByteWriter &w, uint32_t version, uint32_t payloadSize)
{
    namespace b = layout::base;
    w.bytes(b::Magic, layout::kMagic, layout::kMagicSize);
    w.le32(b::Checksum, s.checksumValue);
    w.le32(b::HeaderVersion, version);
    w.le32(b::Size, payloadSize);
    if (s.hasEntryPoint)
        w.le32(b::EntryPoint, s.entryPoint);
    else if (s.isUnsigned)
        w.le32(b::EntryPoint, 0xFFFFFFFF);
    w.le32(b::Reserved0, 0);
    if (s.hasLoadAddress)
        w.le32(b::LoadAddress, s.loadAddress);
    else if (s.isUnsigned)
        w.le32(b::LoadAddress, 0xFFFFFFFF);
    w.le32(b::Reserved1, 0);
    if (s.hasImageVersion)
        w.le32(b::ImageVersion, s.imageVersion);
    else if (s.isUnsigned)
        w.le32(b::ImageVersion, 0);
    w.le32(b::Flags, s.optionFlags);
}

void SignedImage::createHeaderVersion1()
{
    namespace v1 = layout::v1;
    ByteWriter w = writerFor(imageData);
    writeBaseFields(*this, w, v1::kVersion, static_cast<uint32_t>(imageSize - static_cast<int32_t>(v1::kHeaderSize)));
    w.le32(v1::EcdsaAlgorithm, ecdsaAlgorithm);
    // Public key, reserved area and binary type: zero unless given.
    w.fill(v1::PublicKey, v1::kHeaderSize - v1::PublicKey, 0);
    if (!isUnsigned && publicKey.size() == static_cast<int>(layout::kPublicKeySize))
        w.bytes(v1::PublicKey, publicKey.constData(), layout::kPublicKeySize);
    if (hasBinaryType)
        w.u8(v1::BinaryType, static_cast<uint8_t>(binaryType));
}

void SignedImage::createHeaderVersion2(int32_t extensionsLength)
{
    namespace v2 = layout::v2;
    ByteWriter w = writerFor(imageData);
    writeBaseFields(*this, w, v2::kVersion, static_cast<uint32_t>(imageSize - headerSize));
    w.le32(v2::ExtensionsLength, static_cast<uint32_t>(extensionsLength));
    if (hasBinaryType)
        w.le32(v2::BinaryType, binaryType);
    w.fill(v2::Reserved, v2::ReservedSize, 0);
    headerOffset = static_cast<int32_t>(v2::Extensions);
}

void SignedImage::authenticationExtensionHeader(int32_t keyIndex)
{
    namespace a = layout::auth;
    const size_t keys = static_cast<size_t>(numberOfKeys);
    QByteArray header(static_cast<int>(a::sizeFor(keys)), '\0');
    ByteWriter h = writerFor(header);
    writeType(h, layout::ext::kKindAuthentication);
    h.le32(layout::ext::Size, static_cast<uint32_t>(header.size()));
    h.le32(a::KeyIndex, static_cast<uint32_t>(keyIndex));
    h.le32(a::KeyNumber, static_cast<uint32_t>(numberOfKeys));
    h.le32(a::EcdsaAlgorithm, ecdsaAlgorithm);
    const QByteArray key = pubKeysTable.value(keyIndex);
    if (key.size() == static_cast<int>(layout::kPublicKeySize))
        h.bytes(a::PublicKey, key.constData(), layout::kPublicKeySize);
    for (size_t k = 0; k < keys; ++k) {
        const QByteArray entry = newPubKeysHashTable.value(static_cast<int>(k));
        if (entry.size() == static_cast<int>(layout::kHashSize))
            h.bytes(a::KeyHashes + k * layout::kHashSize, entry.constData(), layout::kHashSize);
    }
    writerFor(imageData).bytes(static_cast<size_t>(headerOffset), header.constData(), static_cast<size_t>(header.size()));
    headerOffset += header.size();
}

void SignedImage::encryptedFsblExtensionHeader(const QByteArray &hash, uint32_t constant)
{
    namespace f = layout::fsbl;
    QByteArray header(static_cast<int>(f::kSize), '\0');
    ByteWriter h = writerFor(header);
    writeType(h, layout::ext::kKindFsbl);
    h.le32(layout::ext::Size, static_cast<uint32_t>(f::kSize));
    h.le32(f::KeySize, f::kKeySizeBits);
    h.le32(f::DerivationConstant, constant);
    if (hash.size() >= static_cast<int>(f::kPlainHashSize))
        h.bytes(f::PlainHash, hash.constData(), f::kPlainHashSize);
    writerFor(imageData).bytes(static_cast<size_t>(headerOffset), header.constData(), static_cast<size_t>(header.size()));
    headerOffset += header.size();
}

void SignedImage::paddingExtensionHeader()
{
    const int size = static_cast<int>(layout::v2::kHeaderSize) - headerOffset;
    QByteArray header(size, '\0');
    ByteWriter h = writerFor(header);
    writeType(h, layout::ext::kKindPadding);
    h.le32(layout::ext::Size, static_cast<uint32_t>(size));
    for (size_t i = layout::pad::Fill; i < static_cast<size_t>(size); ++i)
        h.u8(i, static_cast<uint8_t>(randomByte() & 0xFF));
    writerFor(imageData).bytes(static_cast<size_t>(headerOffset), header.constData(), static_cast<size_t>(size));
    headerOffset += size;
}

int32_t SignedImage::randomByte()
{
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1)
        handleErrors();
    return byte;
}

void SignedImage::paddingFsblImage(int32_t padLength, int32_t currentLength)
{
    if (padLength <= 0 || currentLength < 0)
        return;
    binaryData.resize(currentLength);
    binaryData.append(QByteArray(padLength, '\0'));
    imageSize += padLength;
}

QByteArray SignedImage::sha256(const uint8_t *data, int32_t length)
{
    return ::sha256(data, length > 0 ? static_cast<size_t>(length) : 0);
}

void SignedImage::createHashTable()
{
    newPubKeysHashTable = hashtable::createHashTable(ecdsaAlgorithm, pubKeysTable);
}

void SignedImage::calculateTableHashValue()
{
    tableHashValue = hashtable::calculateTableHashValue(newPubKeysHashTable, hashtable::kEntries);
}

bool SignedImage::read(const QString &path, uint8_t *buffer, int32_t length)
{
    if (length < 0)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.read(reinterpret_cast<char *>(buffer) + done, length - done);
        if (n <= 0)
            break;
        done += n;
    }
    return done == length;
}

bool SignedImage::createUnsignedImage()
{
    if (!hasHeaderVersion)
        return true;
    if (imageSize < headerSize || imageData.size() != imageSize)
        return refuse(QStringLiteral("Error: the image buffer holds %1 bytes, the image needs %2 with a %3-byte "
                                     "header\n")
                          .arg(imageData.size())
                          .arg(imageSize)
                          .arg(headerSize));

    if (headerVersion != 2) {
        MessageOut("Header version 1 preparation ... \n", MSG_TITLE);
        createHeaderVersion1();
        return true;
    }

    MessageOut("Header version 2 preparation... \n", MSG_TITLE);
    const int32_t payloadLength = imageSize - headerSize;
    if (hasAuthExtension && (numberOfKeys < 1 || numberOfKeys > static_cast<int32_t>(layout::auth::kMaxKeys) ||
                             activeKeyIndex < 0 || activeKeyIndex >= numberOfKeys))
        return refuse(QStringLiteral("Error: active key index %1 is not one of the %2 authentication keys\n")
                          .arg(activeKeyIndex)
                          .arg(numberOfKeys));
    if (hasEncExtension && payloadLength % kFsblBlock != 0)
        return refuse(QStringLiteral("Error: FSBL payload of %1 bytes is not a multiple of %2\n")
                          .arg(payloadLength)
                          .arg(kFsblBlock));
    if (hasEncExtension && encryptionKey.size() != kFsblKeySize)
        return refuse(QStringLiteral("Error: FSBL encryption key must be %1 bytes\n").arg(kFsblKeySize));

    createHeaderVersion2(extensionsSize);

    if (hasAuthExtension) {
        createHashTable();
        if (saveTableHash) {
            calculateTableHashValue();
            const QString path = QFileInfo(outputPath).absolutePath() + QLatin1String(kTableHashFileName);
            QString reason;
            if (!fileio::writeFileAtomically(path, tableHashValue, fileio::kPublicFileMode, &reason))
                return refuse(QStringLiteral("Error: cannot write the public keys hash hashes file %1: %2\n")
                                  .arg(path, reason));
            std::fputs("Public Keys Hash Hashes file generation : \n", stdout);
            std::fputs("  Path : ", stdout);
            std::fputs(path.toLocal8Bit().constData(), stdout);
            std::fputs("\n\n", stdout);
        }
        authenticationExtensionHeader(activeKeyIndex);
    }

    // The plain payload is the (zero-padded) binary behind the header.
    if (hasEncExtension) {
        plainHash = sha256(bytesOf(imageData) + headerSize, payloadLength)
                        .left(static_cast<int>(layout::fsbl::kPlainHashSize));
        encryptedFsblExtensionHeader(plainHash, derivationConstant);
    }

    if (hasPadExtension)
        paddingExtensionHeader();

    if (hasEncExtension) {
        MessageOut("DATA encryption... \n", MSG_PROMPT);
        uint8_t key[kFsblKeySize] = {};
        ec_crypto.getFsblEncryptionKey_AES_CMAC(bytesOf(encryptionKey), derivationConstant, key);
        const QByteArray ciphertext = ec_crypto.Encrypt_AES_128_CBC(
            bytesOf(imageData) + headerSize, static_cast<size_t>(payloadLength), key, bytesOf(plainHash));
        OPENSSL_cleanse(key, sizeof key);
        // The payload length is a multiple of the block size, so the cipher's
        // last block is padding only: the file keeps the first payloadLength
        // bytes, exactly the length of the plain payload.
        ByteWriter w = writerFor(imageData);
        w.bytes(static_cast<size_t>(headerSize), ciphertext.constData(), static_cast<size_t>(payloadLength));
        checksumValue = checksum(bytesOf(imageData) + headerSize, payloadLength);
        w.le32(layout::base::Checksum, checksumValue);
        w.le32(layout::base::Size, static_cast<uint32_t>(payloadLength));
    }
    return true;
}

bool SignedImage::placeSignature()
{
    if (signature.size() != static_cast<int>(layout::kSignatureSize))
        return refuse(QStringLiteral("Error: the signature has %1 bytes, expected %2\n")
                          .arg(signature.size())
                          .arg(layout::kSignatureSize));
    if (imageData.size() < static_cast<int>(layout::base::End))
        return refuse(QStringLiteral("Error: the image buffer holds only %1 bytes\n").arg(imageData.size()));
    writerFor(imageData).bytes(layout::base::Signature, signature.constData(), layout::kSignatureSize);
    return true;
}

bool SignedImage::writeImage()
{
    if (imageSize < 0 || imageSize > imageData.size())
        return refuse(QStringLiteral("Error: cannot write output image %1: the image buffer holds %2 bytes, not %3\n")
                          .arg(outputPath)
                          .arg(imageData.size())
                          .arg(imageSize));
    QString reason;
    if (!fileio::writeFileAtomically(outputPath, imageData.left(imageSize), fileio::kPublicFileMode, &reason))
        return refuse(QStringLiteral("Error: cannot write output image %1: %2\n").arg(outputPath, reason));
    return true;
}

bool SignedImage::createSignedImage()
{
    return placeSignature() && writeImage();
}
