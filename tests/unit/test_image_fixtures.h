// Images built from a small fixed description, the way a signing run drives
// the builder: fixed payload, keys, signature, FSBL secret and (after the
// build) fixed padding fill, so that every byte of the result is known.
#pragma once

#include "byteio.h"
#include "capture.h"
#include "image_layout.h"
#include "image_job.h"
#include "message_sink.h"
#include "console_sink.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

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

struct Built {
    QByteArray image;          // the staged image's bytes
    std::string printed;       // what the library said, colour codes included
    bool ok = false;
    imagelib::Status status;
};

// Renders the sink's messages as the console would show them.
inline std::string rendered(const imagelib::CollectingSink &sink)
{
    StdoutCapture capture;
    cli::ConsoleSink console;
    for (const imagelib::Message &m : sink.messages)
        console.write(m);
    return capture.finish();
}

// Builds the image the way a signing run does, through the library's entry
// point, without a signer: the keys are given (the fixed keys are not points
// on a curve, so only a prepared image can carry them) and every check of
// the staged image but the signature must pass. Then the fixed signature
// and (fixedFill) a known padding fill are put in, so that every byte of the
// result is known.
inline Built build(const Spec &spec, const QByteArray &input = QByteArray())
{
    Built out;
    QTemporaryDir dir;
    const QString inputPath = dir.filePath("fw.bin");
    {
        QFile f(inputPath);
        f.open(QIODevice::WriteOnly);
        f.write(input.isNull() ? spec.payload : input);
    }
    imagelib::ImageRequest request;
    request.inputPath = inputPath;
    request.outputPath = dir.filePath("fw_Signed.bin");
    imagelib::ImageSettings &s = request.settings;
    s.headerVersion = spec.headerVersion;
    s.optionFlags = spec.flags;
    s.ecdsaAlgorithm = spec.algorithm;
    s.numberOfKeys = spec.headerVersion == 2 ? spec.keys : 1;
    s.requireEightKeys = false;
    if (spec.withBinaryType)
        s.binaryType = spec.binaryType;
    if (spec.headerVersion == 2 && (spec.flags & layout::v2::kFlagFsblEncryption)) {
        s.derivationConstant = kDerivationConstant;
        s.fsblSecret = secret();
    }
    const bool isUnsigned = spec.headerVersion == 2
                                ? (spec.flags & (layout::v2::kFlagAuthentication | layout::v2::kFlagFsblEncryption)) == 0
                                : spec.flags == layout::v1::kUnsignedFlags;
    if (!isUnsigned) {
        s.entryPoint = kEntryPoint;
        s.loadAddress = kLoadAddress;
        s.imageVersion = kImageVersion;
    }
    for (int i = 0; i < (spec.headerVersion == 2 ? spec.keys : 1); ++i)
        request.publicKeys.keys.append(publicKey(spec.headerVersion == 2 ? i : spec.activeKey));
    request.publicKeys.active = spec.headerVersion == 2 ? spec.activeKey : 0;

    imagelib::CollectingSink sink;
    imagelib::StagedImage staged;
    out.status = imagelib::stageImage(request, nullptr, sink, &staged);
    out.printed = rendered(sink);
    out.ok = out.status && staged.commit();
    if (out.ok) {
        QFile f(request.outputPath);
        f.open(QIODevice::ReadOnly);
        out.image = f.readAll();
        ByteWriter w(reinterpret_cast<uint8_t *>(out.image.data()), static_cast<size_t>(out.image.size()));
        if (!isUnsigned)
            w.bytes(layout::base::Signature, signature().constData(), layout::kSignatureSize);
        if (spec.headerVersion == 2 && spec.fixedFill) {
            for (size_t i = paddingOffset(spec.flags, spec.keys) + 8; i < 512; ++i)
                w.u8(i, static_cast<uint8_t>(i * 13 + 7));
        }
    }
    return out;
}

} // namespace fixture
