// Reading an ECDSA signature that came from outside the toolkit: the standard
// output of a signing command or a signature file. The forms accepted:
//   - DER ECDSA-Sig-Value (SEQUENCE of the INTEGERs r and s);
//   - raw 64 bytes r || s (32 big-endian bytes each);
//   - either of them as hex text (either letter case) or base64 text
//     (standard or URL-safe alphabet, padding optional).
// Whitespace is ignored around the text and inside it, so that line-wrapped
// output (base64, xxd -p) reads as well as one line.
//
// Some byte strings admit more than one reading (64 bytes that are also a
// DER encoding, a text that is both hex and base64): every reading is
// returned, and the caller keeps the one that verifies. Nothing here checks
// a signature against a key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sigforms {

// The longest input read: far above any of the forms (the longest, base64 of
// a 72-byte DER signature, is 96 characters), low enough that a command
// printing a whole file is refused at once.
constexpr size_t kMaxInput = 4096;

using RawSignature = std::array<uint8_t, 64>; // r || s

struct Reading {
    // Distinct r || s readings, in this order of preference: the bytes as
    // given (raw, DER), then hex text, then base64 text.
    std::vector<RawSignature> candidates;
    // When there is no candidate: what is wrong, one line without a final
    // full stop ("the hex text decodes to 33 bytes, ...").
    std::string error;

    bool ok() const { return !candidates.empty(); }
};

Reading readSignature(const uint8_t *data, size_t size);

// The DER ECDSA-Sig-Value reading alone: strict DER (minimal lengths and
// integers, no trailing bytes), r and s positive and at most 32 bytes each.
// On failure returns false and sets why.
bool derToRaw(const uint8_t *data, size_t size, RawSignature &out, std::string &why);

} // namespace sigforms
