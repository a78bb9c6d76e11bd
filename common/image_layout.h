// The boot image formats: header version 1 (256 bytes) and header version 2
// (512 bytes: a 128-byte base header and 384 bytes of extension headers).
// This is the one declaration of every offset; the builder, the dump, the
// verifier and the tests all use these names. All multi-byte fields are
// unsigned 32-bit little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace layout {

// "VELK", at offset 0 of every image.
constexpr uint8_t kMagic[4] = {0x56, 0x45, 0x4C, 0x4B};
constexpr size_t kMagicSize = 4;
constexpr size_t kSignatureSize = 64;  // r || s, 32 big-endian bytes each
constexpr size_t kPublicKeySize = 64;  // X || Y, 32 big-endian bytes each
constexpr size_t kHashSize = 32;       // SHA-256

// The signature covers [kSignedRegionStart, end of file): everything after
// Magic, Signature and Checksum.
constexpr size_t kSignedRegionStart = 0x48;

// Fields common to both header versions (offsets from the start of the file).
namespace base {
constexpr size_t Magic = 0x00;         // 4: "VELK"
constexpr size_t Signature = 0x04;     // 64: ECDSA r || s; zero when unsigned
constexpr size_t Checksum = 0x44;      // 4: byte sum of the payload, mod 2^32
constexpr size_t HeaderVersion = 0x48; // 4: 0x00010000 or 0x00020000
constexpr size_t Size = 0x4C;          // 4: payload length = file length - header size
constexpr size_t EntryPoint = 0x50;    // 4
constexpr size_t Reserved0 = 0x54;     // 4: zero
constexpr size_t LoadAddress = 0x58;   // 4
constexpr size_t Reserved1 = 0x5C;     // 4: zero
constexpr size_t ImageVersion = 0x60;  // 4
constexpr size_t Flags = 0x64;         // 4: option flags (v1) / extension flags (v2)
constexpr size_t End = 0x68;           // the first 104 bytes are shared by both versions
} // namespace base

namespace v1 {
constexpr uint32_t kVersion = 0x00010000;
constexpr size_t EcdsaAlgorithm = 0x68; // 4: 1 = P-256, 2 = brainpoolP256t1
constexpr size_t PublicKey = 0x6C;      // 64: X || Y; zero when unsigned
constexpr size_t Reserved = 0xAC;       // 83: zero
constexpr size_t ReservedSize = 83;
constexpr size_t BinaryType = 0xFF;     // 1: binary type code
constexpr size_t kHeaderSize = 256;
constexpr uint32_t kUnsignedFlags = 1;  // option flags exactly 1: unsigned image
static_assert(PublicKey + kPublicKeySize == Reserved, "v1 public key is followed by the reserved area");
static_assert(Reserved + ReservedSize == BinaryType, "v1 reserved area runs up to the binary type");
static_assert(BinaryType + 1 == kHeaderSize, "v1 header is 256 bytes");
} // namespace v1

namespace v2 {
constexpr uint32_t kVersion = 0x00020000;
constexpr size_t ExtensionsLength = 0x68; // 4: always 384
constexpr size_t BinaryType = 0x6C;       // 4: binary type code
constexpr size_t Reserved = 0x70;         // 16: zero
constexpr size_t ReservedSize = 16;
constexpr size_t Extensions = 0x80;       // first extension header
constexpr size_t kBaseSize = 0x80;
constexpr size_t kHeaderSize = 512;
constexpr uint32_t kExtensionsLength = 384;
// Extension flags.
constexpr uint32_t kFlagAuthentication = 1u << 0;
constexpr uint32_t kFlagFsblEncryption = 1u << 1;
constexpr uint32_t kFlagPadding = 1u << 31;
static_assert(Reserved + ReservedSize == Extensions, "v2 base header is 128 bytes");
static_assert(kBaseSize + kExtensionsLength == kHeaderSize, "v2 header is 512 bytes");
} // namespace v2

// Whether an image's option flags make it unsigned: for header version 1 the
// flags are exactly kUnsignedFlags; a version 2 image is unsigned with
// neither the authentication nor the FSBL encryption bit. The one statement
// of the rule: the plan, the checks, the front ends and the manifest ask it.
constexpr bool isUnsignedByFlags(int headerVersion, uint32_t optionFlags)
{
    return headerVersion == 2 ? (optionFlags & (v2::kFlagAuthentication | v2::kFlagFsblEncryption)) == 0
                              : optionFlags == v1::kUnsignedFlags;
}

// Every extension header starts with Type and Size (offsets relative to the
// extension header). Headers follow one another from v2::Extensions in the
// order authentication, FSBL encryption, padding; each Size gives the next.
namespace ext {
constexpr size_t Type = 0;  // 4: 0x56 0x45 then two kind bytes
constexpr size_t Size = 4;  // 4: length of this extension header, these 8 bytes included
constexpr size_t kCommonSize = 8;
constexpr uint8_t kTypePrefix[2] = {0x56, 0x45};
constexpr uint8_t kKindFsbl[2] = {0x00, 0x01};
constexpr uint8_t kKindAuthentication[2] = {0x00, 0x02};
constexpr uint8_t kKindPadding[2] = {0xFF, 0xFF};
} // namespace ext

namespace auth {
constexpr size_t KeyIndex = 8;        // 4: index (0-7) of the signing key
constexpr size_t KeyNumber = 12;      // 4: N, number of authorised keys
constexpr size_t EcdsaAlgorithm = 16; // 4
constexpr size_t PublicKey = 20;      // 64: X || Y of the key at KeyIndex
constexpr size_t KeyHashes = 84;      // 32 x N: hash table entries 0..N-1
constexpr size_t kMaxKeys = 8;
constexpr size_t sizeFor(size_t keys) { return KeyHashes + kHashSize * keys; }
static_assert(PublicKey + kPublicKeySize == KeyHashes, "key hashes follow the public key");
static_assert(sizeFor(8) == 340, "an 8-key authentication header is 340 bytes");
} // namespace auth

namespace fsbl {
constexpr size_t KeySize = 8;             // 4: 128 (bits)
constexpr size_t DerivationConstant = 12; // 4
constexpr size_t PlainHash = 16;          // 16: SHA-256(padded plain payload)[0..16), also the IV
constexpr size_t kPlainHashSize = 16;
constexpr size_t kSize = 32;
constexpr uint32_t kKeySizeBits = 128;
constexpr size_t kBlockSize = 16;         // AES block: the payload is zero-padded to whole blocks
constexpr size_t kSecretSize = 16;        // the OEM secret the key is derived from
static_assert(PlainHash + kPlainHashSize == kSize, "FSBL encryption header is 32 bytes");
} // namespace fsbl

namespace pad {
constexpr size_t Fill = 8; // Size - 8 fill bytes, up to offset 512
} // namespace pad

// Byte sum of the payload, each byte unsigned, wrapping modulo 2^32.
inline uint32_t checksum(const uint8_t *data, size_t length)
{
    // Summed in blocks of 64 bytes, which the compiler vectorises; a block's
    // sum (at most 64 x 255) cannot overflow, and the total wraps as it must.
    uint32_t sum = 0;
    size_t i = 0;
    for (; length - i >= 64; i += 64) {
        uint32_t block = 0;
        for (size_t j = 0; j < 64; ++j)
            block += data[i + j];
        sum += block;
    }
    for (; i < length; ++i)
        sum += data[i];
    return sum;
}

// The binary type codes by the names image_signer's -t and a release
// manifest's type take.
struct BinaryType {
    const char *name;
    uint32_t code;
};
constexpr BinaryType kBinaryTypes[] = {
    {"ssbl", 0x00}, {"fsbl", 0x10}, {"teeh", 0x20}, {"teex", 0x21}, {"teed", 0x22}, {"copro", 0x30},
};
// The name of a binary type code; null for a code without one.
constexpr const char *binaryTypeName(uint32_t code)
{
    for (const BinaryType &t : kBinaryTypes) {
        if (t.code == code)
            return t.name;
    }
    return nullptr;
}

} // namespace layout
