/*
 * Prints the fields of an image header as text on standard output. decode_file reads no more bytes
 * than the largest header layout takes and passes them to decode_image, which parses them once and
 * hands each part the parser filled to its own printing function. Those functions only format
 * values and share no state. A parse error is reported after the parts that could be printed, and
 * both entry points flush standard output before they return.
 */
#include "header_dump.h"

#include "image_layout.h"

#include "image_reader.h"
#include "input_file.h"
#include "messages.h"

#include <QByteArray>
#include <QFile>

#include <cstdio>

namespace {

using image::ParsedImage;

// A value takes three columns, two digits and a space, so a full line holds 93 columns after its
// indent.
constexpr size_t kPadValuesPerLine = 31;

// Leaves the line open after a trailing space, so the caller ends it or goes on with the next row.
void printBytes(const uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        std::printf("%02x ", bytes[i]);
}

// Nothing here checks the range: from + count must stay within N.
template <size_t N>
void printBytes(const image::FieldBytes<N> &field, size_t from, size_t count)
{
    printBytes(field.bytes.data() + from, count);
}

void decode_base(const image::BaseHeader &h)
{
    std::printf("    Magic: 0x%s\n", image::hexText(h.magic).c_str());
    std::printf("    Signature: ");
    printBytes(h.signature, 0, 32);
    // The 15 spaces match the width of the label above, so the second 32 bytes line up under the
    // first.
    std::printf("\n               ");
    printBytes(h.signature, 32, 32);
    std::printf("\n    Checksum: 0x%x\n", h.checksum.value);
    std::printf("    Header version: 0x%x\n", h.headerVersion.value);
    std::printf("    Size: 0x%x\n", h.size.value);
    std::printf("    Load address: 0x%x\n", h.loadAddress.value);
    std::printf("    Entry point: 0x%x\n", h.entryPoint.value);
}

// Image version and flags come from the base header, the rest from the version 1 part. The same
// flags field is printed as "Extension" for version 2.
void decode_auth_v1(const image::BaseHeader &base, const image::Version1Header &h)
{
    std::printf("    Image version: 0x%x\n", base.imageVersion.value);
    std::printf("    Option flags: 0x%x\n", base.flags.value);
    std::printf("    ECDSA Algo: 0x%x\n", h.ecdsaAlgorithm.value);
    std::printf("    ECDSA pub key: ");
    printBytes(h.publicKey, 0, 32);
    std::printf("\n                   ");
    printBytes(h.publicKey, 32, 32);
    std::printf("\n");
    std::printf("    Binary type: 0x%x\n", h.binaryType.value);
}

void decode_auth(const image::AuthenticationHeader &h)
{
    MessageOut(QStringLiteral("\nAuthentication header detected:\n"), MSG_TITLE);
    std::printf("    Type: 0x%s\n", image::hexText(h.type).c_str());
    std::printf("    Size: 0x%x\n", h.size.value);
    std::printf("    Key index: 0x%x\n", h.keyIndex.value);
    std::printf("    Key number: 0x%x\n", h.keyNumber.value);
    std::printf("    ECDSA Algo: 0x%x\n", h.ecdsaAlgorithm.value);
    std::printf("    ECDSA pub key: ");
    printBytes(h.publicKey, 0, 32);
    std::printf("\n                   ");
    printBytes(h.publicKey, 32, 32);
    // Each key below starts with its own line break, so this leaves a line of spaces between the
    // public key and Key 0.
    std::printf("\n                 ");
    for (size_t k = 0; k < h.keyHashes.size(); ++k) {
        std::printf("\n    Key %i: ", static_cast<int>(k));
        printBytes(h.keyHashes[k].data(), h.keyHashes[k].size());
    }
    std::printf("\n");
}

void decode_cryp(const image::FsblEncryptionHeader &h)
{
    MessageOut(QStringLiteral("\nEncrypted header detected:\n"), MSG_TITLE);
    std::printf("    Type: 0x%s\n", image::hexText(h.type).c_str());
    std::printf("    Size: 0x%x\n", h.size.value);
    // Decimal, unlike the other numbers here: a value of 128 prints as 128, not 0x80.
    std::printf("    Key size: %d\n", static_cast<int>(h.keySize.value));
    std::printf("    Derivation constant: 0x%x\n", h.derivationConstant.value);
    std::printf("    Plain Hash: ");
    printBytes(h.plainHash, 0, h.plainHash.bytes.size());
    std::printf("\n");
}

void decode_pad(const image::PaddingHeader &h)
{
    MessageOut(QStringLiteral("\nPad header detected:\n"), MSG_TITLE);
    std::printf("    Type: 0x%s\n", image::hexText(h.type).c_str());
    std::printf("    Size: 0x%x\n", h.size.value);
    std::printf("    Padding values: ");
    for (size_t i = 0; i < h.fill.size(); ++i) {
        std::printf("%02x ", h.fill[i]);
        // Counting from i + 1 puts the breaks after i = 30, 61 and so on. The indent is as wide as
        // the label, which keeps continued rows aligned. A fill that is an exact multiple of 31
        // ends with an indented empty row.
        if ((i + 1) % kPadValuesPerLine == 0)
            std::printf("\n\r                    ");
    }
    std::printf("\n");
}

} // namespace

bool decode_image(const uint8_t *data, size_t size, imagelib::MessageSink &errors)
{
    // Any header version other than 1 is shown as version 2.
    const ParsedImage parsed = image::parseImage(data, size, image::UnknownVersion::ReadAsVersion2);

    MessageOut(QStringLiteral("\nHeader description:\n\n"), MSG_SUCCESS);
    // Each part is tested before it is dereferenced, so a header that parses only in part still
    // shows what was found before the error line below.
    if (parsed.base) {
        const image::BaseHeader &base = *parsed.base;
        decode_base(base);
        if (parsed.version == image::HeaderVersion::V1) {
            if (parsed.v1)
                decode_auth_v1(base, *parsed.v1);
        } else if (parsed.version == image::HeaderVersion::V2) {
            std::printf("    Image version: 0x%x\n", base.imageVersion.value);
            std::printf("    Extension: 0x%x\n", base.flags.value);
            if (parsed.v2) {
                if (parsed.v2->authentication)
                    decode_auth(*parsed.v2->authentication);
                if (parsed.v2->fsblEncryption)
                    decode_cryp(*parsed.v2->fsblEncryption);
                if (parsed.v2->padding)
                    decode_pad(*parsed.v2->padding);
            }
        }
    }

    if (!parsed.ok()) {
        errors.error(QString::fromStdString(parsed.error));
        std::fflush(stdout);
        return false;
    }
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

bool decode_file(const QString &path, imagelib::MessageSink &errors)
{
    QFile file(path);
    QString reason;
    if (!fileio::openInput(file, &reason)) {
        errors.error(QStringLiteral("cannot open image file %1: %2").arg(path, reason));
        std::fflush(stdout);
        return false;
    }
    // No image is larger than its header plus the largest payload its 32-bit
    // Size field can announce; and the dump needs the header only.
    constexpr qint64 kMaxImageSize = static_cast<qint64>(layout::v2::kHeaderSize) + 0xFFFFFFFFLL;
    // The limit itself is accepted. It is computed in 64 bits because the sum does not fit in 32.
    if (file.size() > kMaxImageSize) {
        errors.error(QStringLiteral("image file is too large: %1 has %2 bytes, at most %3 are accepted")
                        .arg(path)
                        .arg(file.size())
                        .arg(kMaxImageSize));
        std::fflush(stdout);
        return false;
    }
    // A file shorter than the header is no read error: it gives a shorter array, and the parser
    // gets that real length.
    const QByteArray data = file.read(static_cast<qint64>(layout::v2::kHeaderSize));
    // read() returns an empty array both at the end of the file and on failure, so only error()
    // tells them apart.
    if (file.error() != QFileDevice::NoError) {
        errors.error(QStringLiteral("cannot read image file %1: %2").arg(path, file.errorString()));
        std::fflush(stdout);
        return false;
    }
    return decode_image(reinterpret_cast<const uint8_t *>(data.constData()), static_cast<size_t>(data.size()), errors);
}
