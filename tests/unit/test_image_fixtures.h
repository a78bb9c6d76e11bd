// Images built from a small fixed description, the way a signing run drives
// the builder: fixed payload, keys, signature, FSBL secret and (after the
// build) fixed padding fill, so that every byte of the result is known.
#pragma once

#include "byteio.h"
#include "capture.h"
#include "image_layout.h"
#include "signedImage.h"

#include <QByteArray>

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

inline QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return b;
}

inline QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

inline std::vector<uint8_t> bytes(const QByteArray &b)
{
    return std::vector<uint8_t>(b.begin(), b.end());
}

constexpr uint32_t kEntryPoint = 0x2FFC2500;
constexpr uint32_t kLoadAddress = 0x2FFC2400;
constexpr uint32_t kImageVersion = 0x12;
constexpr uint32_t kDerivationConstant = 0x12345678;
inline QByteArray secret() { return fromHex("000102030405060708090a0b0c0d0e0f"); }
inline QByteArray publicKey(int i) { return pattern(64, 0x40 + i); }
inline QByteArray signature() { return pattern(64, 0xA0); }

struct Spec {
    int headerVersion = 2;
    uint32_t flags = 3;  // option flags (v1) or extension flags (v2) as given
    int keys = 8;
    int activeKey = 3;
    QByteArray payload = pattern(1000, 7);
    uint32_t algorithm = 1;
    bool withBinaryType = true;
    uint32_t binaryType = 0x10;
    bool fixedFill = true;  // replace the random padding fill by a known one
};

struct Built {
    SignedImage image;
    std::string printed;  // what the builder wrote to standard output
    bool ok = false;
};

// Offset of the padding header for the given extension flags and keys.
inline size_t paddingOffset(uint32_t flags, int keys)
{
    size_t offset = layout::v2::Extensions;
    if (flags & layout::v2::kFlagAuthentication)
        offset += layout::auth::sizeFor(static_cast<size_t>(keys));
    if (flags & layout::v2::kFlagFsblEncryption)
        offset += layout::fsbl::kSize;
    return offset;
}

inline Built build(const Spec &spec)
{
    Built out;
    SignedImage &img = out.image;
    img.hasHeaderVersion = true;
    img.headerVersion = spec.headerVersion;
    img.optionFlags = spec.flags;
    img.ecdsaAlgorithm = spec.algorithm;
    img.numberOfKeys = spec.headerVersion == 2 ? spec.keys : 1;
    img.activeKeyIndex = spec.activeKey;
    img.hasBinaryType = spec.withBinaryType;
    img.binaryType = spec.binaryType;
    img.binaryData = spec.payload;
    img.imageSize = spec.payload.size();
    for (int i = 0; i < 8; ++i)
        img.pubKeysTable.append(publicKey(i));
    img.publicKey = publicKey(spec.activeKey);

    if (spec.headerVersion == 2) {
        img.isUnsigned = (spec.flags & (layout::v2::kFlagAuthentication | layout::v2::kFlagFsblEncryption)) == 0;
        if (spec.flags & layout::v2::kFlagAuthentication) {
            img.hasAuthExtension = true;
            img.authHeaderSize = static_cast<int32_t>(layout::auth::sizeFor(static_cast<size_t>(spec.keys)));
        }
        if (spec.flags & layout::v2::kFlagFsblEncryption) {
            img.hasEncExtension = true;
            img.encHeaderSize = 32;
            img.hasDerivationConstant = true;
            img.derivationConstant = kDerivationConstant;
            img.hasEncryptionKey = true;
            img.encryptionKey = secret();
            if (img.imageSize % 16 != 0)
                img.paddingFsblImage(16 - img.imageSize % 16, img.imageSize);
        }
        img.optionFlags |= layout::v2::kFlagPadding;
        img.hasPadExtension = true;
        img.padHeaderSize = 384 - img.authHeaderSize - img.encHeaderSize;
        img.extensionsSize = 384;
        img.headerSize = 512;
    } else {
        img.isUnsigned = spec.flags == layout::v1::kUnsignedFlags;
        img.headerSize = 256;
    }
    if (!img.isUnsigned) {
        img.hasEntryPoint = img.hasLoadAddress = img.hasImageVersion = true;
        img.entryPoint = kEntryPoint;
        img.loadAddress = kLoadAddress;
        img.imageVersion = kImageVersion;
    }

    img.imageData = QByteArray(img.headerSize, '\0') + img.binaryData;
    img.imageSize = img.imageData.size();
    img.checksumValue = SignedImage::checksum(reinterpret_cast<const uint8_t *>(img.imageData.constData()) +
                                                  img.headerSize,
                                              img.imageSize - img.headerSize);
    img.signature = img.isUnsigned ? QByteArray(64, '\0') : signature();

    StdoutCapture capture;
    out.ok = img.createUnsignedImage() && img.placeSignature();
    out.printed = capture.finish();

    if (spec.headerVersion == 2 && spec.fixedFill) {
        ByteWriter w(reinterpret_cast<uint8_t *>(img.imageData.data()), static_cast<size_t>(img.imageData.size()));
        for (size_t i = paddingOffset(img.optionFlags, spec.keys) + 8; i < 512; ++i)
            w.u8(i, static_cast<uint8_t>(i * 13 + 7));
    }
    return out;
}

} // namespace fixture
