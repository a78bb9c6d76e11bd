/*
 * Turns the parsed header of one image into a JSON object, with a nested object for each version 2
 * extension it handles. headerJson starts at the base header and goes on to the version 1 or
 * version 2 part, adding keys only for what the parser filled in, so a missing key means a missing
 * part. Byte fields pass through hexOf, and numbers are widened to double, the type JSON numbers
 * have in Qt. No state is kept between calls.
 */
#include "header_json.h"

#include <QJsonArray>
#include <QString>

#include <array>

namespace program {

namespace {

QString hexOf(const uint8_t *bytes, size_t n)
{
    // toHex writes two lower-case digits for each byte, leading zeros included: the bytes 0x0a
    // 0xff become "0aff".
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), static_cast<int>(n)).toHex());
}

// N is deduced from the array's type, so the length passed on cannot differ from the array.
template <size_t N>
QString hexOf(const std::array<uint8_t, N> &bytes)
{
    return hexOf(bytes.data(), N);
}

} // namespace

QJsonObject headerJson(const image::ParsedImage &p)
{
    QJsonObject h;
    if (!p.base)
        return h;
    const image::BaseHeader &b = *p.base;
    h["magic"] = hexOf(b.magic.bytes);
    h["signature"] = hexOf(b.signature.bytes);
    // A double holds integers up to 2^53 exactly, so a 32-bit value such as 0xffffffff is written
    // as 4294967295, unrounded.
    h["checksum"] = static_cast<double>(b.checksum.value);
    h["header_version_field"] = static_cast<double>(b.headerVersion.value);
    h["size"] = static_cast<double>(b.size.value);
    h["entry_point"] = static_cast<double>(b.entryPoint.value);
    h["load_address"] = static_cast<double>(b.loadAddress.value);
    h["image_version"] = static_cast<double>(b.imageVersion.value);
    if (p.v1) {
        // The same base header field is reported under another key, extension_flags, when the
        // version 2 part is present.
        h["option_flags"] = static_cast<double>(b.flags.value);
        h["algorithm_code"] = static_cast<double>(p.v1->ecdsaAlgorithm.value);
        h["public_key"] = hexOf(p.v1->publicKey.bytes);
        h["binary_type"] = static_cast<double>(p.v1->binaryType.value);
    }
    if (p.v2) {
        h["extension_flags"] = static_cast<double>(b.flags.value);
        h["extensions_length"] = static_cast<double>(p.v2->extensionsLength.value);
        h["binary_type"] = static_cast<double>(p.v2->binaryType.value);
        if (const auto &a = p.v2->authentication) {
            QJsonArray hashes;
            // The parser's order is kept, so an index into the JSON array is also the index into
            // keyHashes.
            for (const image::Digest &d : a->keyHashes)
                hashes.append(hexOf(d));
            h["authentication"] = QJsonObject {
                {"offset", static_cast<double>(a->offset)},
                {"type", hexOf(a->type.bytes)},
                {"size", static_cast<double>(a->size.value)},
                {"key_index", static_cast<double>(a->keyIndex.value)},
                {"key_number", static_cast<double>(a->keyNumber.value)},
                {"algorithm_code", static_cast<double>(a->ecdsaAlgorithm.value)},
                {"public_key", hexOf(a->publicKey.bytes)},
                {"key_hashes", hashes},
            };
        }
        if (const auto &f = p.v2->fsblEncryption) {
            h["fsbl_encryption"] = QJsonObject {
                {"offset", static_cast<double>(f->offset)},
                {"type", hexOf(f->type.bytes)},
                {"size", static_cast<double>(f->size.value)},
                {"key_size", static_cast<double>(f->keySize.value)},
                {"derivation_constant", static_cast<double>(f->derivationConstant.value)},
                {"plain_hash", hexOf(f->plainHash.bytes)},
            };
        }
        if (const auto &pad = p.v2->padding) {
            // An empty fill gives an empty string here; the key "padding" itself is left out when
            // there is no such extension.
            h["padding"] = QJsonObject {
                {"offset", static_cast<double>(pad->offset)},
                {"type", hexOf(pad->type.bytes)},
                {"size", static_cast<double>(pad->size.value)},
                {"fill", hexOf(pad->fill.data(), pad->fill.size())},
            };
        }
    }
    return h;
}
} // namespace program
