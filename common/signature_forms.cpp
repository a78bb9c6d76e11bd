/*
 * Turns the bytes of an ECDSA signature in an unknown form into the 64-byte r || s values they can
 * be read as. readSignature tries the input as it stands, then drops whitespace and tries the rest
 * as hex and as base64. All three attempts go through binaryReadings, which takes exactly 64 bytes
 * as raw and also offers the same bytes to derToRaw. That function walks one SEQUENCE and two
 * INTEGERs by means of a running offset and leaves a reason behind when it refuses. Nothing is
 * kept between calls.
 */
#include "signature_forms.h"

#include "byteio.h"

#include <algorithm>
#include <cstring>

namespace sigforms {

namespace {

// Bytes in each of r and s: in a RawSignature r fills bytes 0 to 31 and s bytes 32 to 63.
constexpr size_t kHalf = 32;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerInteger = 0x02;

bool isSpace(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int base64Value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    // Each character is mapped on its own, so a text that mixes the standard and the URL-safe
    // alphabet decodes too.
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

// One DER element: tag, short or long form length (minimal), contents.
// Moves offset past it.
bool derElement(ByteReader &in, size_t &offset, uint8_t tag, const char *what, size_t &start, size_t &length,
                std::string &why)
{
    // The tag and the first length byte are both read below, so both must be there.
    if (!in.has(offset, 2)) {
        why = std::string("the DER encoding ends before the ") + what;
        return false;
    }
    if (in.u8(offset) != tag) {
        why = std::string("the DER ") + what + " has tag 0x" + ByteReader::hex(in.u8(offset)) + ", not 0x" +
              ByteReader::hex(tag);
        return false;
    }
    const uint8_t first = in.u8(offset + 1);
    size_t pos = offset + 2;
    if (first < 0x80) {
        // Short form: the byte is the length itself. The long form is taken with one length byte
        // of 0x80 or more: 81 80 means 128, while 81 46 is refused because 70 fits the short form.
        length = first;
    } else if (first == 0x81 && in.has(pos, 1) && in.u8(pos) >= 0x80) {
        length = in.u8(pos);
        pos += 1;
    } else {
        why = std::string("the DER ") + what + " has a length that is not minimal or too long for a signature";
        return false;
    }
    // Callers read the contents without a further bounds check, relying on this one. The
    // subtraction in the message cannot wrap, since pos is never beyond the end here.
    if (!in.has(pos, length)) {
        why = std::string("the DER ") + what + " announces " + std::to_string(length) + " bytes, " +
              std::to_string(in.size() - pos) + " follow";
        return false;
    }
    start = pos;
    // Moved only on success, to the first byte after the element, where the next one is expected.
    offset = pos + length;
    return true;
}

// A positive INTEGER of at most 32 significant bytes, minimally encoded,
// right-aligned into out.
bool derInteger(ByteReader &in, size_t &offset, const char *name, uint8_t *out, std::string &why)
{
    size_t start = 0;
    size_t length = 0;
    if (!derElement(in, offset, kDerInteger, name, start, length, why))
        return false;
    if (length == 0) {
        why = std::string("the DER integer ") + name + " is empty";
        return false;
    }
    const uint8_t lead = in.u8(start);
    if (lead & 0x80) {
        why = std::string("the DER integer ") + name + " is negative";
        return false;
    }
    // A leading 00 is needed only to keep a set top bit from reading as a sign: 00 80 is minimal,
    // 00 7f is not.
    if (lead == 0 && length > 1 && !(in.u8(start + 1) & 0x80)) {
        why = std::string("the DER integer ") + name + " has a superfluous leading zero";
        return false;
    }
    // The sign byte does not count towards the 32: an INTEGER of 33 bytes that starts 00 80 still
    // fits.
    size_t skip = lead == 0 ? 1 : 0;
    if (length - skip > kHalf) {
        why = std::string("the DER integer ") + name + " has " + std::to_string(length - skip) +
              " bytes, more than the 32 of a 256-bit curve";
        return false;
    }
    // Shorter values are padded on the left: 31 bytes are copied to out + 1 and out[0] stays zero.
    std::memset(out, 0, kHalf);
    const uint8_t *value = in.bytes(start + skip, length - skip);
    if (value != nullptr && length > skip)
        std::memcpy(out + kHalf - (length - skip), value, length - skip);
    return true;
}

// The readings of bytes as they are: raw r || s and DER.
void binaryReadings(const uint8_t *data, size_t size, std::vector<RawSignature> &out, std::string *derWhy)
{
    // Not an either-or with the DER attempt below: 64 bytes can also be a complete DER encoding,
    // and then both readings are added.
    if (size == sizeof(RawSignature)) {
        RawSignature raw {};
        std::memcpy(raw.data(), data, raw.size());
        out.push_back(raw);
    }
    RawSignature der {};
    std::string why;
    if (derToRaw(data, size, der, why))
        out.push_back(der);
    else if (derWhy != nullptr)
        *derWhy = why;
}

// Whitespace removed: the text forms ignore it wherever it stands.
std::vector<uint8_t> withoutSpace(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        if (!isSpace(data[i]))
            text.push_back(data[i]);
    }
    return text;
}

bool decodeHex(const std::vector<uint8_t> &text, std::vector<uint8_t> &out)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Base64 with either alphabet; "=" padding optional but, when present, exact;
// the unused low bits of the last character must be zero (canonical text).
bool decodeBase64(const std::vector<uint8_t> &text, std::vector<uint8_t> &out)
{
    size_t end = text.size();
    size_t padding = 0;
    // At most two "=" are taken off; a third stays in the text and fails in base64Value.
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    // One character left over after groups of four carries 6 bits, too few for a byte.
    if (end == 0 || end % 4 == 1)
        return false;
    // Three characters with one "=" pass (3 + 1 = 4); with two they are refused (3 + 2 = 5).
    if (padding != 0 && (end + padding) % 4 != 0)
        return false;
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < end; ++i) {
        const int v = base64Value(text[i]);
        if (v < 0)
            return false;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        // Four characters give three bytes: count goes 6, 12 (a byte out, 4 left), 10 (a byte out,
        // 2 left), 8 (a byte out, 0 left).
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
            // Drops the bits already written, so bits stays small however long the text is, and
            // what remains at the end is just the unused tail.
            bits &= (1u << count) - 1;
        }
    }
    // "QQ" decodes to 0x41 with four zero bits over and passes; "QR" would give the same byte but
    // leaves 0001 and is refused.
    return bits == 0;
}

// Keeps the first occurrence, so the order of the attempts remains the order of preference.
void addDistinct(std::vector<RawSignature> &all, const std::vector<RawSignature> &more)
{
    for (const RawSignature &s : more) {
        if (std::find(all.begin(), all.end(), s) == all.end())
            all.push_back(s);
    }
}

std::string decodedProblem(const char *form, size_t bytes, const std::string &derWhy)
{
    return std::string("the ") + form + " text decodes to " + std::to_string(bytes) +
           " bytes, neither 64 bytes r||s nor a DER ECDSA signature (" + derWhy + ")";
}

} // namespace

// On failure out may already hold r, so its contents count only when the result is true.
bool derToRaw(const uint8_t *data, size_t size, RawSignature &out, std::string &why)
{
    ByteReader in(data, size);
    size_t offset = 0;
    size_t start = 0;
    size_t length = 0;
    if (size == 0) {
        why = "no bytes";
        return false;
    }
    if (!derElement(in, offset, kDerSequence, "sequence", start, length, why))
        return false;
    if (offset != size) {
        why = std::to_string(size - offset) + " bytes follow the DER sequence";
        return false;
    }
    // derInteger checks bounds against the whole buffer, not the sequence. That is enough because
    // the sequence was just shown to end where the buffer ends; inner must then land exactly on
    // offset.
    size_t inner = start;
    if (!derInteger(in, inner, "r", out.data(), why) || !derInteger(in, inner, "s", out.data() + kHalf, why))
        return false;
    if (inner != offset) {
        why = "the DER sequence holds more than r and s";
        return false;
    }
    return true;
}

Reading readSignature(const uint8_t *data, size_t size)
{
    Reading r;
    if (size > kMaxInput) {
        r.error = "it has " + std::to_string(size) + " bytes, more than the " + std::to_string(kMaxInput) +
                  " any signature form takes";
        return r;
    }
    // The bytes as they are first: 64 raw bytes may be anything, whitespace
    // included.
    std::string derWhy;
    std::vector<RawSignature> found;
    binaryReadings(data, size, found, &derWhy);
    addDistinct(r.candidates, found);

    // Once this text is known not to be empty, size is at least 1, which the look at data[0]
    // further down depends on.
    const std::vector<uint8_t> text = withoutSpace(data, size);
    if (text.empty()) {
        if (!r.ok())
            r.error = size == 0 ? "it is empty" : "it holds only whitespace";
        return r;
    }

    // Both decoders run, because hex digits are base64 characters too: 128 hex digits give 64 raw
    // bytes as hex and 96 bytes as base64, which have no reading.
    std::vector<uint8_t> decoded;
    std::string hexWhy;
    if (decodeHex(text, decoded)) {
        found.clear();
        binaryReadings(decoded.data(), decoded.size(), found, &hexWhy);
        addDistinct(r.candidates, found);
        // binaryReadings may have left a bare DER reason here; it is wrapped only if the decoded
        // bytes gave no reading at all.
        if (found.empty())
            hexWhy = decodedProblem("hex", decoded.size(), hexWhy);
    }
    std::string base64Why;
    if (decodeBase64(text, decoded)) {
        found.clear();
        binaryReadings(decoded.data(), decoded.size(), found, &base64Why);
        addDistinct(r.candidates, found);
        if (found.empty())
            base64Why = decodedProblem("base64", decoded.size(), base64Why);
    }
    // One reading from any form is a success, and the reasons gathered from the other attempts are
    // dropped.
    if (r.ok())
        return r;

    // Name the most telling problem: a text that decoded, then a DER
    // encoding that went wrong, then the shape of the bytes.
    if (!hexWhy.empty())
        r.error = hexWhy;
    else if (!base64Why.empty())
        r.error = base64Why;
    else if (data[0] == kDerSequence)
        r.error = "not a DER ECDSA signature: " + derWhy;
    else
        r.error = std::to_string(size) + " bytes that are neither 64 bytes r||s, a DER ECDSA signature, "
                                         "nor hex or base64 text of one";
    return r;
}

} // namespace sigforms
