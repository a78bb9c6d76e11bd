/*
 * Turns the raw bytes of an image header into a ParsedImage, reading through one ByteReader that
 * also records why parsing stopped. parseImage first requires and reads the base fields, then
 * branches on the header version. For version 2, readExtensions walks the extension headers in a
 * fixed order, and each header's checked Size gives the offset of the next, so a header that fails
 * ends the walk. Results are stored as they are completed, and the reader's error is copied out
 * last, so a caller can have both parsed parts and an error.
 */
#include "image_reader.h"

#include "byteio.h"
#include "image_layout.h"

#include <algorithm>

namespace image {

namespace {

std::string hex(size_t value)
{
    return "0x" + ByteReader::hex(value);
}

// Callers check the range with require() first, so the value comes from bytes that are in the
// file.
Field32 field32(ByteReader &r, size_t offset)
{
    return {offset, r.le32(offset)};
}

template <size_t N>
FieldBytes<N> fieldBytes(ByteReader &r, size_t offset)
{
    FieldBytes<N> f;
    f.offset = offset;
    // When bytes() yields null the array keeps its zeros, while the offset is still recorded.
    if (const uint8_t *p = r.bytes(offset, N))
        std::copy(p, p + N, f.bytes.begin());
    return f;
}

// Type must be 0x56 0x45 followed by the kind bytes.
bool checkType(ByteReader &r, const char *what, size_t offset, const FieldBytes<4> &type, const uint8_t kind[2])
{
    // The prefix is common to the extension headers; only the last two bytes tell one kind from
    // another.
    const std::array<uint8_t, 4> expected = {layout::ext::kTypePrefix[0], layout::ext::kTypePrefix[1], kind[0],
                                             kind[1]};
    if (type.bytes == expected)
        return true;
    // The expected bytes are wrapped in a FieldBytes only so that hexText can print both sides of
    // the message alike.
    FieldBytes<4> e;
    e.bytes = expected;
    r.fail(std::string(what) + " at " + hex(offset) + " has Type 0x" + hexText(type) + ", expected 0x" + hexText(e));
    return false;
}

// Needs the base header range to have been required already, as parseImage does. Nothing is
// validated here: values are kept as found, and headerVersion and flags steer the rest of the
// parse.
BaseHeader readBase(ByteReader &r)
{
    namespace b = layout::base;
    BaseHeader h;
    h.magic = fieldBytes<layout::kMagicSize>(r, b::Magic);
    h.signature = fieldBytes<layout::kSignatureSize>(r, b::Signature);
    h.checksum = field32(r, b::Checksum);
    h.headerVersion = field32(r, b::HeaderVersion);
    h.size = field32(r, b::Size);
    h.entryPoint = field32(r, b::EntryPoint);
    h.reserved0 = field32(r, b::Reserved0);
    h.loadAddress = field32(r, b::LoadAddress);
    h.reserved1 = field32(r, b::Reserved1);
    h.imageVersion = field32(r, b::ImageVersion);
    h.flags = field32(r, b::Flags);
    return h;
}

// Reads the fixed fields, checks Type, Key number, Size and Key index in that order, and only then
// touches the variable part. Any refusal drops the partly filled header and returns nullopt, with
// the reason left in the reader.
std::optional<AuthenticationHeader> readAuthentication(ByteReader &r, size_t offset)
{
    namespace a = layout::auth;
    static const char what[] = "authentication header";
    // Type, Size, Key index and Key number come first; they say how long the rest is.
    if (!r.require(offset, a::EcdsaAlgorithm, what))
        return std::nullopt;
    AuthenticationHeader h;
    h.offset = offset;
    h.type = fieldBytes<4>(r, offset + layout::ext::Type);
    h.size = field32(r, offset + layout::ext::Size);
    h.keyIndex = field32(r, offset + a::KeyIndex);
    h.keyNumber = field32(r, offset + a::KeyNumber);
    if (!checkType(r, what, offset, h.type, layout::ext::kKindAuthentication))
        return std::nullopt;
    const std::string at = std::string(what) + " at " + hex(offset);
    const uint32_t keys = h.keyNumber.value;
    if (keys == 0) {
        r.fail(at + " has Key number 0, at least 1");
        return std::nullopt;
    }
    // Bounding the count here keeps the size computation and the hash loop below small, whatever
    // 32-bit number the file holds.
    if (keys > a::kMaxKeys) {
        r.fail(at + " has Key number " + std::to_string(keys) + ", at most " + std::to_string(a::kMaxKeys));
        return std::nullopt;
    }
    const size_t expectedSize = a::sizeFor(keys);
    // Size must match the key count exactly, because readExtensions adds it to the offset to find
    // the next header.
    if (h.size.value != expectedSize) {
        r.fail(at + " has Size " + hex(h.size.value) + ", expected " + hex(expectedSize) + " for " +
               std::to_string(keys) + (keys == 1 ? " key" : " keys"));
        return std::nullopt;
    }
    // The index counts from zero: with 4 keys, 0 to 3 pass and 4 is refused. The zero check above
    // keeps keys - 1 from wrapping in the message.
    if (h.keyIndex.value >= keys) {
        r.fail(at + " has Key index " + std::to_string(h.keyIndex.value) + ", at most " + std::to_string(keys - 1));
        return std::nullopt;
    }
    // The first require() covered only the fields before the algorithm; this one covers the public
    // key and all the hashes.
    if (!r.require(offset, expectedSize, what))
        return std::nullopt;
    h.ecdsaAlgorithm = field32(r, offset + a::EcdsaAlgorithm);
    h.publicKey = fieldBytes<layout::kPublicKeySize>(r, offset + a::PublicKey);
    h.keyHashesOffset = offset + a::KeyHashes;
    // Hashes lie back to back, so entry k starts k hash sizes after keyHashesOffset: 64 bytes
    // further for k = 2 with 32-byte digests.
    for (uint32_t k = 0; k < keys; ++k)
        h.keyHashes.push_back(fieldBytes<layout::kHashSize>(r, h.keyHashesOffset + k * layout::kHashSize).bytes);
    return h;
}

std::optional<FsblEncryptionHeader> readFsblEncryption(ByteReader &r, size_t offset)
{
    namespace f = layout::fsbl;
    static const char what[] = "FSBL encryption header";
    if (!r.require(offset, f::kSize, what))
        return std::nullopt;
    FsblEncryptionHeader h;
    h.offset = offset;
    h.type = fieldBytes<4>(r, offset + layout::ext::Type);
    h.size = field32(r, offset + layout::ext::Size);
    if (!checkType(r, what, offset, h.type, layout::ext::kKindFsbl))
        return std::nullopt;
    // This header has no variable part, so a single Size is accepted and the walk can add it to
    // the offset.
    if (h.size.value != f::kSize) {
        r.fail(std::string(what) + " at " + hex(offset) + " has Size " + hex(h.size.value) + ", expected " +
               hex(f::kSize));
        return std::nullopt;
    }
    h.keySize = field32(r, offset + f::KeySize);
    h.derivationConstant = field32(r, offset + f::DerivationConstant);
    h.plainHash = fieldBytes<f::kPlainHashSize>(r, offset + f::PlainHash);
    return h;
}

// The padding header fills the extension area: it must end exactly where the
// header ends.
std::optional<PaddingHeader> readPadding(ByteReader &r, size_t offset)
{
    static const char what[] = "padding header";
    const size_t headerEnd = layout::v2::kHeaderSize;
    const size_t expectedSize = headerEnd - offset; // offset < headerEnd: earlier Sizes are bounded
    // Without even Type and Size in the file there is nothing to compare, so the error is reported
    // for the whole expected length.
    if (!r.has(offset, layout::ext::kCommonSize)) {
        r.require(offset, expectedSize, what);
        return std::nullopt;
    }
    PaddingHeader h;
    h.offset = offset;
    h.type = fieldBytes<4>(r, offset + layout::ext::Type);
    h.size = field32(r, offset + layout::ext::Size);
    if (!checkType(r, what, offset, h.type, layout::ext::kKindPadding))
        return std::nullopt;
    const size_t size = h.size.value;
    const std::string at = std::string(what) + " at " + hex(offset) + " has Size " + hex(size);
    // Tested before the exact comparison so that a Size too small to cover its own Type and Size
    // fields gets its own message.
    if (size < layout::ext::kCommonSize) {
        r.fail(at + ", less than " + std::to_string(layout::ext::kCommonSize));
        return std::nullopt;
    }
    if (size != expectedSize) {
        // Only the wording depends on this test; both cases are refused. At offset 0x80 a Size of
        // 0x170 would end at 0x1f0 instead of 0x200.
        if (!r.has(offset, size))
            r.fail(at + ", past the end of the file");
        else
            r.fail(at + ", ending at " + hex(offset + size) + " instead of " + hex(headerEnd));
        return std::nullopt;
    }
    // A correct Size says nothing about the file's length, so the range is checked before bytes()
    // is used below without a null test.
    if (!r.require(offset, size, what))
        return std::nullopt;
    h.fillOffset = offset + layout::pad::Fill;
    const size_t fillSize = size - layout::pad::Fill;
    const uint8_t *fill = r.bytes(h.fillOffset, fillSize);
    h.fill.assign(fill, fill + fillSize);
    return h;
}

// Fills v2 in place, so an authentication header already read stays available when a later header
// fails.
void readExtensions(ByteReader &r, uint32_t flags, Version2Header &v2)
{
    // With neither flag set the padding header starts right here, at 0x80, and must be 0x200 -
    // 0x80 = 0x180 bytes long.
    size_t offset = layout::v2::Extensions;
    if (flags & layout::v2::kFlagAuthentication) {
        v2.authentication = readAuthentication(r, offset);
        if (!v2.authentication)
            return;
        // The Size was already checked against the key count, so this lands on the byte just after
        // the last key hash.
        offset += v2.authentication->size.value;
    }
    if (flags & layout::v2::kFlagFsblEncryption) {
        v2.fsblEncryption = readFsblEncryption(r, offset);
        if (!v2.fsblEncryption)
            return;
        offset += v2.fsblEncryption->size.value;
    }
    // Every version-2 header ends with a padding header, whatever bit 31 says.
    v2.padding = readPadding(r, offset);
}

} // namespace

// Depends on version alone, so a truncated file can still give a nonzero size while v1 or v2 is
// empty. Check ok() before using it as the payload offset.
size_t ParsedImage::headerSize() const
{
    switch (version) {
    case HeaderVersion::V1:
        return layout::v1::kHeaderSize;
    case HeaderVersion::V2:
        return layout::v2::kHeaderSize;
    case HeaderVersion::Unknown:
        break;
    }
    return 0;
}

ParsedImage parseImage(const uint8_t *data, size_t size, UnknownVersion unknown)
{
    ParsedImage result;
    result.fileSize = size;
    ByteReader r(data, size);

    // Without the complete base header the version field cannot be relied on, so version stays
    // Unknown and base stays empty.
    if (!r.require(0, layout::base::End, "base header")) {
        result.error = r.error();
        return result;
    }
    result.base = readBase(r);

    const uint32_t version = result.base->headerVersion.value;
    // Version 1 is tested first, so ReadAsVersion2 has no effect on it.
    if (version == layout::v1::kVersion) {
        result.version = HeaderVersion::V1;
        if (r.require(0, layout::v1::kHeaderSize, "version 1 header")) {
            Version1Header v1;
            v1.ecdsaAlgorithm = field32(r, layout::v1::EcdsaAlgorithm);
            v1.publicKey = fieldBytes<layout::kPublicKeySize>(r, layout::v1::PublicKey);
            v1.binaryType = {layout::v1::BinaryType, r.u8(layout::v1::BinaryType)};
            // Stored only after its fields are read, so v1 is either empty or filled.
            result.v1 = v1;
        }
    } else if (version == layout::v2::kVersion || unknown == UnknownVersion::ReadAsVersion2) {
        // Under ReadAsVersion2 a header version of 3 also ends up here; base->headerVersion still
        // holds the 3.
        result.version = HeaderVersion::V2;
        if (r.require(0, layout::v2::kBaseSize, "version 2 header")) {
            // Created before the extension walk, so v2 can be present while some of its extension
            // headers are missing. Its presence alone does not mean success; error does.
            result.v2.emplace();
            result.v2->extensionsLength = field32(r, layout::v2::ExtensionsLength);
            result.v2->binaryType = field32(r, layout::v2::BinaryType);
            readExtensions(r, result.base->flags.value, *result.v2);
        }
    } else {
        r.fail("unknown header version " + hex(version) + " at " + hex(layout::base::HeaderVersion) +
               ", expected " + hex(layout::v1::kVersion) + " or " + hex(layout::v2::kVersion));
    }
    result.error = r.error();
    return result;
}

std::string hexText(const FieldBytes<4> &field)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : field.bytes) {
        // High half first: 0xb2 gives 'b' and then '2'.
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

} // namespace image
