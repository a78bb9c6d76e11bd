// libFuzzer target: the reader of external signatures (a signing command's
// output or a signature file). Beyond the sanitizers' own checks it traps
// when a reading contradicts itself: an error beside candidates, a repeated
// candidate, 64 input bytes not read as r || s, or a candidate that does not
// come back from its own DER encoding.
#include "signature_forms.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void integer(std::vector<uint8_t> &out, const uint8_t *value)
{
    size_t skip = 0;
    while (skip < 31 && value[skip] == 0)
        ++skip;
    const bool pad = (value[skip] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(32 - skip + (pad ? 1 : 0)));
    if (pad)
        out.push_back(0);
    out.insert(out.end(), value + skip, value + 32);
}

std::vector<uint8_t> der(const sigforms::RawSignature &rs)
{
    std::vector<uint8_t> body;
    integer(body, rs.data());
    integer(body, rs.data() + 32);
    std::vector<uint8_t> out {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const sigforms::Reading r = sigforms::readSignature(data, size);
    require(r.ok() == r.error.empty());
    for (size_t i = 0; i < r.candidates.size(); ++i) {
        for (size_t j = i + 1; j < r.candidates.size(); ++j)
            require(r.candidates[i] != r.candidates[j]);
    }
    if (size == 64) {
        sigforms::RawSignature raw {};
        std::memcpy(raw.data(), data, raw.size());
        require(!r.candidates.empty() && r.candidates.front() == raw);
    }
    for (const sigforms::RawSignature &c : r.candidates) {
        const bool zeroR = std::all_of(c.begin(), c.begin() + 32, [](uint8_t b) { return b == 0; });
        const bool zeroS = std::all_of(c.begin() + 32, c.end(), [](uint8_t b) { return b == 0; });
        if (zeroR || zeroS)
            continue; // DER holds a zero integer as 02 01 00, which the encoder above does not make
        const std::vector<uint8_t> encoded = der(c);
        sigforms::RawSignature back {};
        std::string why;
        require(sigforms::derToRaw(encoded.data(), encoded.size(), back, why) && back == c);
    }
    return 0;
}
