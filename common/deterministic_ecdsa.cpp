// ECDSA_do_sign_ex and EC_KEY are deprecated in OpenSSL 3 but present: they
// are the one way to sign with a nonce of the caller's before OpenSSL 3.2.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "deterministic_ecdsa.h"

#include "ec_crypto.h"
#include "ossl.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>

#include <initializer_list>
#include <utility>
#include <cstring>

namespace imagelib {

namespace {

// Empties OpenSSL's error queue, so that a leftover entry is not read later as the reason of an
// unrelated call.
Status failure(const char *what)
{
    ERR_clear_error();
    return Status::fail(FailureKind::Signature,
                        QStringLiteral("deterministic signing fails: %1").arg(QLatin1String(what)));
}

#if OPENSSL_VERSION_NUMBER >= 0x30200000L

// OpenSSL 3.2 and later can derive the nonce themselves, so this variant sets two parameters and
// signs. Like the variant below it hands back DER, which signDigestDeterministically turns into r
// || s.
Status signRaw(EVP_PKEY *key, const QByteArray &digest, QByteArray *der)
{
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    unsigned int nonceType = 1;
    char mdName[] = "SHA256";
    // The digest name chooses the hash for the nonce's HMAC; the data is hashed already and is not
    // hashed again. The parameters point at nonceType and mdName, which must live until the init
    // call has read them.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_SIGNATURE_PARAM_NONCE_TYPE, &nonceType),
                                 OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, mdName, 0),
                                 OSSL_PARAM_construct_end()};
    const auto *tbs = reinterpret_cast<const unsigned char *>(digest.constData());
    size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init_ex(ctx.get(), params) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, tbs, static_cast<size_t>(digest.size())) != 1)
        return failure("the signing context cannot be set up");
    QByteArray out(static_cast<int>(length), '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, tbs,
                      static_cast<size_t>(digest.size())) != 1)
        return failure("OpenSSL refuses the signature");
    // The first EVP_PKEY_sign call gave an upper bound. The DER integers shrink when r or s starts
    // with zero bytes, so the buffer is cut to the length really written.
    out.resize(static_cast<int>(length));
    *der = out;
    return Status::success();
}

#else

using EcKey = ossl::Owner<EC_KEY, EC_KEY_free>;
using EcPoint = ossl::Owner<EC_POINT, EC_POINT_free>;
using BnCtx = ossl::Owner<BN_CTX, BN_CTX_free>;
using EcdsaSig = ossl::Owner<ECDSA_SIG, ECDSA_SIG_free>;

constexpr int kHashLength = 32;

// HMAC-SHA-256 of the concatenated parts under key (32 bytes).
class Hmac {
public:
    Hmac() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {}
    bool ok() const { return static_cast<bool>(mac_); }
    // out may be the same buffer as key or as one of the parts, which signRaw relies on to update
    // its state in place: init absorbs the key and the updates absorb the parts before the final
    // call writes out.
    bool run(const unsigned char *key, std::initializer_list<std::pair<const unsigned char *, size_t>> parts,
             unsigned char *out)
    {
        ossl::MacCtx ctx(EVP_MAC_CTX_new(mac_.get()));
        char md[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md, 0),
                                     OSSL_PARAM_construct_end()};
        if (!ctx || EVP_MAC_init(ctx.get(), key, kHashLength, params) != 1)
            return false;
        for (const auto &part : parts) {
            if (EVP_MAC_update(ctx.get(), part.first, part.second) != 1)
                return false;
        }
        size_t length = 0;
        return EVP_MAC_final(ctx.get(), out, &length, kHashLength) == 1 && length == kHashLength;
    }

private:
    ossl::Mac mac_;
};

// Fills out with zeros; the DRBG state is as secret as the key.
struct Wiped {
    unsigned char bytes[kHashLength] = {};
    // A plain memset of a dying object may be optimized away; OPENSSL_cleanse is not. The
    // destructor also covers the early returns of signRaw.
    ~Wiped() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

Status signRaw(EVP_PKEY *pkey, const QByteArray &digest, QByteArray *der)
{
    EcKey key(EVP_PKEY_get1_EC_KEY(pkey));
    if (!key)
        return failure("the key is not an EC key");
    const EC_GROUP *group = EC_KEY_get0_group(key.get());
    const BIGNUM *priv = EC_KEY_get0_private_key(key.get());
    if (group == nullptr || priv == nullptr)
        return failure("the key has no private half");
    const BIGNUM *order = EC_GROUP_get0_order(group);
    // With a 256-bit order one 32-byte HMAC output is a whole candidate for k, so the loop below
    // needs no joining or shifting of blocks.
    if (BN_num_bits(order) != 8 * kHashLength)
        return failure("the curve's order is not 256 bits");
    BnCtx bnCtx(BN_CTX_new());
    ossl::Bn h(BN_bin2bn(reinterpret_cast<const unsigned char *>(digest.constData()), kHashLength, nullptr));
    ossl::Bn k(BN_secure_new());
    ossl::Bn kinv(BN_secure_new());
    ossl::Bn r(BN_new());
    ossl::Bn exponent(BN_new());
    EcPoint point(EC_POINT_new(group));
    Hmac hmac;
    if (!bnCtx || !h || !k || !kinv || !r || !exponent || !point || !hmac.ok())
        return failure("out of memory");

    // int2octets(x) and bits2octets(h): the order has as many bits as the
    // hash, so bits2int(h) is h itself, reduced once modulo the order.
    Wiped x;
    Wiped hashOctets;
    if (BN_bn2binpad(priv, x.bytes, kHashLength) != kHashLength)
        return failure("the private key does not fit the curve");
    // One subtraction is enough: the order has its top bit set, so h, below 2^256, is less than
    // twice the order. In small numbers, with a 4-bit order 11 and h = 14, the result is 14 - 11 =
    // 3.
    if (BN_cmp(h.get(), order) >= 0 && BN_sub(h.get(), h.get(), order) != 1)
        return failure("the digest cannot be reduced");
    if (BN_bn2binpad(h.get(), hashOctets.bytes, kHashLength) != kHashLength)
        return failure("the digest cannot be encoded");

    Wiped v;
    Wiped kk;
    // The generator starts with V as 32 bytes of 0x01 and K as zeros, which kk already holds from
    // its initializer.
    std::memset(v.bytes, 0x01, sizeof v.bytes);
    const unsigned char zero = 0x00;
    const unsigned char one = 0x01;
    // One seeding round: K = HMAC(K, V || separator || x || h), then V = HMAC(K, V) under the new
    // K. Two rounds, with 0x00 and then 0x01, tie the state to key and digest; swapping them would
    // change the nonces and so the signatures.
    const auto step = [&](const unsigned char *separator) {
        if (separator != nullptr) {
            if (!hmac.run(kk.bytes, {{v.bytes, kHashLength}, {separator, 1}, {x.bytes, kHashLength},
                                     {hashOctets.bytes, kHashLength}},
                          kk.bytes))
                return false;
        }
        return hmac.run(kk.bytes, {{v.bytes, kHashLength}}, v.bytes);
    };
    if (!step(&zero) || !step(&one))
        return failure("HMAC-SHA-256 is not available");

    // The candidates k, k', ... until one lies in [1, q-1] and gives r != 0
    // and s != 0 (for a 256-bit order the first one does, but for chance).
    if (BN_sub(exponent.get(), order, BN_value_one()) != 1 || BN_sub_word(exponent.get(), 1) != 1)
        return failure("the curve's order cannot be used");
    // A refused candidate comes back here by continue, and the next pass first changes K and V so
    // that it draws another k. The bound turns an endless run of refusals into a failure.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (attempt > 0 && !(hmac.run(kk.bytes, {{v.bytes, kHashLength}, {&zero, 1}}, kk.bytes) &&
                             hmac.run(kk.bytes, {{v.bytes, kHashLength}}, v.bytes)))
            return failure("HMAC-SHA-256 is not available");
        if (!hmac.run(kk.bytes, {{v.bytes, kHashLength}}, v.bytes))
            return failure("HMAC-SHA-256 is not available");
        if (BN_bin2bn(v.bytes, kHashLength, k.get()) == nullptr)
            return failure("out of memory");
        // A candidate out of range is dropped, not reduced modulo the order: reduction would make
        // small nonces likelier than others.
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), order) >= 0)
            continue;
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);
        // r = (k G).x mod q; k^-1 = k^(q-2) mod q, in constant time.
        if (EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, bnCtx.get()) != 1 ||
            EC_POINT_get_affine_coordinates(group, point.get(), r.get(), nullptr, bnCtx.get()) != 1 ||
            BN_nnmod(r.get(), r.get(), order, bnCtx.get()) != 1 ||
            BN_mod_exp_mont_consttime(kinv.get(), k.get(), exponent.get(), order, bnCtx.get(), nullptr) != 1)
            return failure("the nonce cannot be applied");
        if (BN_is_zero(r.get()))
            continue;
        // Given kinv and r, OpenSSL draws no nonce of its own and computes s = kinv * (h + r * x)
        // mod q. The digest goes in unreduced, which gives the same s because the arithmetic is
        // modulo q.
        EcdsaSig sig(ECDSA_do_sign_ex(reinterpret_cast<const unsigned char *>(digest.constData()), kHashLength,
                                      kinv.get(), r.get(), key.get()));
        if (!sig) {
            ERR_clear_error(); // s = 0: the next candidate
            continue;
        }
        const QByteArray encoded = ossl::encodeDer<ECDSA_SIG, i2d_ECDSA_SIG>(sig.get());
        if (encoded.isEmpty())
            return failure("the signature cannot be encoded");
        *der = encoded;
        return Status::success();
    }
    return failure("no usable nonce");
}

#endif

} // namespace

// The size check matters to signRaw, whose older variant reads 32 bytes without looking at the
// length. rs is assigned last, so a failure leaves the caller's buffer as it was.
Status signDigestDeterministically(EVP_PKEY *key, const QByteArray &digest, QByteArray *rs)
{
    if (digest.size() != 32)
        return Status::fail(FailureKind::Signature, QStringLiteral("deterministic signing needs a 32-byte digest"));
    QByteArray der;
    const Status made = signRaw(key, digest, &der);
    if (!made)
        return made;
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    ossl::Owner<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, der.size()));
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    if (sig)
        ECDSA_SIG_get0(sig.get(), &r, &s);
    QByteArray out(64, '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    // Both numbers are padded on the left to 32 bytes: an r of 31 bytes gets one zero byte in
    // front, so s starts at offset 32 whatever the values.
    if (!sig || BN_bn2binpad(r, bytes, 32) != 32 || BN_bn2binpad(s, bytes + 32, 32) != 32)
        return failure("the signature cannot be decoded");
    // The check answers 1, 0 or -1; comparing with 1 also refuses a signature that could not be
    // checked.
    if (verifyDigestSignature(key, digest, out) != 1)
        return failure("the signature does not verify");
    *rs = out;
    return Status::success();
}

} // namespace imagelib
