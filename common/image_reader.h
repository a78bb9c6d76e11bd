// Reading image files: the one parser of both header versions and of the
// version-2 extension headers, shared by the header dump, the re-signing
// checks and the verifier.
//
// Every access goes through a bounds-checked ByteReader, so no input can make
// it read outside the buffer. Parsing stops at the first problem and keeps
// everything read before it: a caller can print what was found and then the
// reason (ParsedImage::error). A header part appears in the result only when
// it is complete and consistent.
//
// The parser describes; it does not judge the contents. The magic, the
// checksum, the signature, the hashes and the payload Size field are left to
// the caller. It refuses only what would make the layout itself unreadable: a
// file too short for the header it announces, an unknown header version, an
// extension header of the wrong Type, a Key number outside 1..8, a Key index
// not below the Key number, and Sizes that do not chain the extension headers
// from 0x80 up to the end of the header at 0x200.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image {

// A 32-bit little-endian field and where it was found in the file.
struct Field32 {
    size_t offset = 0;
    uint32_t value = 0;
};

struct Field8 {
    size_t offset = 0;
    uint8_t value = 0;
};

// A run of raw bytes and where it was found in the file.
template <size_t N>
struct FieldBytes {
    size_t offset = 0;
    std::array<uint8_t, N> bytes {};
};

using Digest = std::array<uint8_t, 32>;

// The first 104 bytes, shared by both header versions.
struct BaseHeader {
    FieldBytes<4> magic;
    FieldBytes<64> signature;
    Field32 checksum;
    Field32 headerVersion;
    Field32 size;          // payload length
    Field32 entryPoint;
    Field32 reserved0;
    Field32 loadAddress;
    Field32 reserved1;
    Field32 imageVersion;
    Field32 flags;         // option flags (v1) / extension flags (v2)
};

// The rest of a 256-byte version-1 header.
struct Version1Header {
    Field32 ecdsaAlgorithm;
    FieldBytes<64> publicKey;
    Field8 binaryType;
};

// Extension headers; offset is where the header starts, every field carries
// its own absolute offset.
struct AuthenticationHeader {
    size_t offset = 0;
    FieldBytes<4> type;
    Field32 size;
    Field32 keyIndex;
    Field32 keyNumber;
    Field32 ecdsaAlgorithm;
    FieldBytes<64> publicKey;
    size_t keyHashesOffset = 0;
    std::vector<Digest> keyHashes; // Key number entries
};

struct FsblEncryptionHeader {
    size_t offset = 0;
    FieldBytes<4> type;
    Field32 size;
    Field32 keySize;
    Field32 derivationConstant;
    FieldBytes<16> plainHash;
};

struct PaddingHeader {
    size_t offset = 0;
    FieldBytes<4> type;
    Field32 size;
    size_t fillOffset = 0;
    std::vector<uint8_t> fill;     // Size - 8 bytes
};

// The rest of a 512-byte version-2 header: the base header's remaining fields
// and the extension headers found by walking from 0x80 with the extension
// flags (BaseHeader::flags) and each header's own Size.
struct Version2Header {
    Field32 extensionsLength;
    Field32 binaryType;
    std::optional<AuthenticationHeader> authentication;
    std::optional<FsblEncryptionHeader> fsblEncryption;
    std::optional<PaddingHeader> padding;
};

enum class HeaderVersion { Unknown, V1, V2 };

struct ParsedImage {
    size_t fileSize = 0;
    std::optional<BaseHeader> base;
    // Known as soon as the base header is read, even when the rest of that
    // version's header is not in the file.
    HeaderVersion version = HeaderVersion::Unknown;
    std::optional<Version1Header> v1;
    std::optional<Version2Header> v2;
    std::string error;             // empty when the whole header was read

    bool ok() const { return error.empty(); }
    // 256 or 512 for a known version, else 0; the payload starts here.
    size_t headerSize() const;
};

// What to do with a header version other than 1 and 2: refuse it (the checks
// of the verifier and of re-signing), or read it as version 2 (the dump, which
// shows whatever a file holds).
enum class UnknownVersion { Refuse, ReadAsVersion2 };

ParsedImage parseImage(const uint8_t *data, size_t size, UnknownVersion unknown = UnknownVersion::Refuse);

// The four bytes of a Type or Magic field as 8 lower-case hex digits, in file order.
std::string hexText(const FieldBytes<4> &field);

} // namespace image
