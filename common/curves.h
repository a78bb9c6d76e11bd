// The two curves an image can be signed on, each once: the ECDSA algorithm
// code its header carries, OpenSSL's NID and group name (the name every
// program's options and reports use), and how the checks name it. Every
// other place asks this table.
#pragma once

#include <openssl/obj_mac.h>

#include <cstdint>

constexpr uint32_t kAlgorithmP256 = 1;
constexpr uint32_t kAlgorithmBrainpool = 2;
constexpr int kNidPrime256v1 = NID_X9_62_prime256v1;
constexpr int kNidBrainpoolP256t1 = NID_brainpoolP256t1;

struct Curve {
    uint32_t algorithm; // ECDSA algorithm code of the image headers
    int nid;            // OpenSSL's
    const char *name;   // OpenSSL's group name
    const char *label;  // in the checks' details: "invalid NIST P-256 signature ..."
};

constexpr Curve kCurves[] = {
    {kAlgorithmP256, kNidPrime256v1, SN_X9_62_prime256v1, "NIST P-256"},
    {kAlgorithmBrainpool, kNidBrainpoolP256t1, SN_brainpoolP256t1, SN_brainpoolP256t1},
};

// The curve of an ECDSA algorithm code, nullptr for an unknown code.
constexpr const Curve *knownCurveOf(uint32_t algorithm)
{
    for (const Curve &c : kCurves) {
        if (c.algorithm == algorithm)
            return &c;
    }
    return nullptr;
}
// The curve of an OpenSSL NID, nullptr for any other curve.
constexpr const Curve *curveOfNid(int nid)
{
    for (const Curve &c : kCurves) {
        if (c.nid == nid)
            return &c;
    }
    return nullptr;
}
// The curve of an ECDSA algorithm code: brainpoolP256t1 for 2, P-256 for any
// other code (1 is the default of every program).
constexpr const Curve &curveOf(uint32_t algorithm)
{
    return algorithm == kAlgorithmBrainpool ? kCurves[1] : kCurves[0];
}
constexpr int curveNidOf(uint32_t algorithm)
{
    return curveOf(algorithm).nid;
}
// The OpenSSL group name of that curve: "prime256v1" or "brainpoolP256t1".
constexpr const char *curveNameOf(uint32_t algorithm)
{
    return curveOf(algorithm).name;
}

static_assert(curveNidOf(kAlgorithmP256) == NID_X9_62_prime256v1 && curveNidOf(kAlgorithmBrainpool) == NID_brainpoolP256t1,
              "the codes of the headers name these curves");
