/*
 * Generates EC key pairs, extracts and rebuilds public keys, and signs and verifies digests with
 * OpenSSL's EVP interface, on the curves of the shared table. SetCurveNID chooses the curve that
 * KeyGen and GetPubKeyBin then use, so it has to come before them; the free functions take their
 * curve from their arguments. Outside, keys are X || Y and signatures r || s, in numbers of 32
 * big-endian bytes; inside, OpenSSL wants a point with a prefix byte and DER, and the code here
 * converts between the two. The int results use 1 for success and -1 for an error, and the signing
 * and verifying functions add 0 for a signature that does not match.
 */
#include "ec_crypto.h"

#include "image_layout.h"

#include <cstring>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

namespace {

using EcdsaSig = ossl::Owner<ECDSA_SIG, ECDSA_SIG_free>;
using ParamBld = ossl::Owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = ossl::Owner<OSSL_PARAM, OSSL_PARAM_free>;
using Asn1Object = ossl::Owner<ASN1_OBJECT, ASN1_OBJECT_free>;

constexpr int kCoordinateSize = 32;

// The key's curve NID, or NID_undef when it is not a named-curve EC key.
int namedCurveOf(EVP_PKEY *key)
{
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return NID_undef;
    // A key may carry its curve as written-out parameters instead of a name; such a key counts as
    // having no named curve. If the encoding cannot be queried, the group name below decides
    // alone.
    char encoding[32] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, nullptr) == 1 &&
        std::strcmp(encoding, OSSL_PKEY_EC_ENCODING_GROUP) != 0)
        return NID_undef;
    char group[80] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1)
        return NID_undef;
    // An unknown group name also ends as NID_undef. Failed queries may leave entries in OpenSSL's
    // error queue, which the callers clear.
    return OBJ_sn2nid(group);
}

bool coordinate(EVP_PKEY *key, const char *name, unsigned char *out)
{
    // With a null pointer passed in, OpenSSL allocates the number and the caller has to free it,
    // so it goes straight into an owner.
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return false;
    ossl::Bn value(raw);
    // Padding keeps the width fixed: a coordinate whose top byte is zero still fills 32 bytes. A
    // number that needs more makes the call return -1, and the result is false.
    return BN_bn2binpad(value.get(), out, kCoordinateSize) == kCoordinateSize;
}

} // namespace

int curveOfKey(EVP_PKEY *key)
{
    const int nid = namedCurveOf(key);
    ERR_clear_error();
    return nid;
}

// The nullptr for a curve outside the table also serves the functions below as their test for an
// unsupported curve.
const char *curveGroupName(int nid)
{
    const Curve *curve = curveOfNid(nid);
    return curve != nullptr ? curve->name : nullptr;
}

int EC_Crypto::SetCurveNID(int nid)
{
    // The NID is stored even when it is unsupported and -1 is returned; KeyGen and GetPubKeyBin
    // then refuse to work until a known curve is set.
    curveNID = nid;
    int result = 1;
    if (nid == kNidPrime256v1) {
        sink().say("Prime256v1 curve is selected. \n", MSG_INFO);
    } else if (nid == kNidBrainpoolP256t1) {
        sink().say("brainpoolP256t1 curve is selected.\n", MSG_INFO);
    } else {
        sink().say("Unsupported curve NID!\n", MSG_ERROR);
        result = -1;
    }
    return result;
}

imagelib::Status EC_Crypto::KeyGen(ossl::PKey &key)
{
    // The old key is dropped first and the new one moved in after its check, so key is empty after
    // a failure.
    key.reset();
    const char *group = curveGroupName(curveNID);
    if (group == nullptr)
        return imagelib::Status::fail(
            imagelib::FailureKind::Key,
            QStringLiteral("generating a key pair fails: unsupported curve NID %1").arg(curveNID));
    // The sentence names the call and carries OpenSSL's reason.
    const auto failed = [](const char *step) {
        const QString openssl = takeOpenSslErrors();
        return imagelib::Status::fail(
                   imagelib::FailureKind::Key,
                   QStringLiteral("generating a key pair fails: %1%2")
                       .arg(QString::fromLatin1(step), openssl.isEmpty() ? QString() : QStringLiteral(": ") + openssl))
            .withCall(QString::fromLatin1(step));
    };
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
        return failed("EVP_PKEY_keygen_init");
    // The group name selects the curve, and the named encoding makes the key one that namedCurveOf
    // accepts. The casts satisfy OpenSSL's non-const signature; setting parameters just reads the
    // strings.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING,
                                         const_cast<char *>(OSSL_PKEY_EC_ENCODING_GROUP), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1)
        return failed("EVP_PKEY_CTX_set_params");
    EVP_PKEY *generated = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &generated) != 1)
        return failed("EVP_PKEY_generate");
    // Ownership is taken before the check, so a key that fails it is freed on the return.
    ossl::PKey made(generated);
    ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, made.get(), nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1)
        return failed("EVP_PKEY_check");
    key = std::move(made);
    return imagelib::Status::success();
}

// bin is emptied first and filled last, so after a failure it holds no key of an earlier call.
int EC_Crypto::GetPubKeyBin(EVP_PKEY *key, QByteArray &bin)
{
    bin.clear();
    const char *selected = curveGroupName(curveNID);
    if (selected == nullptr) {
        sink().say("Unsupported curve NID!\n", MSG_ERROR);
        return -1;
    }
    const int nid = namedCurveOf(key);
    if (nid == NID_undef || EVP_PKEY_get_bits(key) != 256) {
        ERR_clear_error();
        sink().error("public key is not a 256-bit named-curve EC key");
        return -1;
    }
    // The supported curves are both 256 bits wide, so the size test above cannot tell them apart.
    // Without this comparison a brainpoolP256t1 point could pass as a P-256 key, since X || Y does
    // not say which curve it is on.
    if (nid != curveNID) {
        const char *actual = curveGroupName(nid);
        // A named 256-bit curve outside the table, such as secp256k1, has no entry to name it, so
        // the message falls back to OpenSSL's short name.
        sink().error(QString("public key is on curve %1, but the selected curve is %2")
                         .arg(QString::fromLatin1(actual ? actual : OBJ_nid2sn(nid)), QString::fromLatin1(selected)));
        return -1;
    }
    unsigned char xy[layout::kPublicKeySize];
    if (!coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X, xy) || !coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y, xy + kCoordinateSize)) {
        ERR_clear_error();
        sink().error("extracting public key fails");
        return -1;
    }
    bin = QByteArray(reinterpret_cast<const char *>(xy), sizeof xy);
    return 1;
}

// If the file cannot be read, bin keeps its old contents, since it is cleared in the other
// overload, which is then not reached.
int EC_Crypto::GetPubKeyBin(const QString &path, QByteArray &bin)
{
    ossl::PKey key;
    if (ReadPubKey(path, key) != 1) {
        sink().error("reading public key fails ");
        return -1;
    }
    return GetPubKeyBin(key.get(), bin);
}

// Signs, verifies its own result with the same key, and converts DER to r || s. signature is
// filled even when that verification does not succeed, so a caller must take 1 alone as success
// and not judge by a non-empty signature.
int EC_Crypto::sign(const QByteArray &digest, QByteArray &signature, EVP_PKEY *key)
{
    if (digest.isEmpty()) {
        sink().error("unvalid hash pointer ");
        return -1;
    }
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t derLength = 0;
    const auto *tbs = reinterpret_cast<const unsigned char *>(digest.constData());
    const size_t tbsLength = static_cast<size_t>(digest.size());
    // The call without a buffer asks for the largest DER size. The second call reports the real
    // length, often a byte or more shorter, and the buffer is cut to it before it is verified and
    // parsed.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &derLength, tbs, tbsLength) != 1 || derLength == 0) {
        ERR_clear_error();
        sink().error("determining signing buffer length fails ");
        return -1;
    }
    QByteArray der(static_cast<int>(derLength), '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(der.data()), &derLength, tbs, tbsLength) != 1) {
        ERR_clear_error();
        sink().error("Creating ECDSA signature fails!");
        return -1;
    }
    der.resize(static_cast<int>(derLength));
    sink().say("ECDSA signature generated.\n", MSG_INFO);

    // The start value -1 stays if verification cannot even be set up, which keeps that case apart
    // from 0, a signature that was checked and did not match.
    int verified = -1;
    if (EVP_PKEY_verify_init(ctx.get()) == 1)
        verified = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char *>(der.constData()),
                                   static_cast<size_t>(der.size()), tbs, tbsLength);
    ERR_clear_error();
    sink().say("Signature verification: ", MSG_INFO);
    if (verified == 1)
        sink().say("SUCCESS \n", MSG_SUCCESS);
    else if (verified == 0)
        sink().say("Incorrect signature!\n", MSG_ERROR);
    else
        sink().say("Error occured during signature verification!\n", MSG_ERROR);

    // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it works on a copy.
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, der.size()));
    if (!sig) {
        ERR_clear_error();
        return -1;
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    unsigned char rs[layout::kSignatureSize];
    if (BN_bn2binpad(r, rs, kCoordinateSize) != kCoordinateSize ||
        BN_bn2binpad(s, rs + kCoordinateSize, kCoordinateSize) != kCoordinateSize)
        return -1;
    signature = QByteArray(reinterpret_cast<const char *>(rs), sizeof rs);
    return verified == 1 ? 1 : (verified == 0 ? 0 : -1);
}

// Takes the curve as a DER object identifier and the point as 0x04 || X || Y. The result is an
// owned key, or an empty one with error set.
ossl::PKey publicKeyFromPoint(const QByteArray &ecParamsDer, const QByteArray &uncompressedPoint, QString &error)
{
    const auto *p = reinterpret_cast<const unsigned char *>(ecParamsDer.constData());
    Asn1Object oid(d2i_ASN1_OBJECT(nullptr, &p, ecParamsDer.size()));
    const int nid = oid ? OBJ_obj2nid(oid.get()) : NID_undef;
    ERR_clear_error();
    const char *group = curveGroupName(nid);
    if (group == nullptr) {
        error = oid ? QString("curve %1 is not supported").arg(QString::fromLatin1(OBJ_nid2sn(nid)))
                    : QString("the EC parameters are not a named curve");
        return nullptr;
    }
    // The length must be 1 + 64 = 65 bytes. A compressed point, which starts with 0x02 or 0x03, is
    // refused.
    if (uncompressedPoint.size() != 1 + static_cast<int>(layout::kPublicKeySize) ||
        static_cast<unsigned char>(uncompressedPoint[0]) != 0x04) {
        error = QString("the point is not an uncompressed point on %1").arg(QString::fromLatin1(group));
        return nullptr;
    }
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressedPoint.constData(),
                                         static_cast<size_t>(uncompressedPoint.size())) != 1) {
        error = "out of memory";
        return nullptr;
    }
    // The builder keeps pointers to group and to the point's bytes until this call copies them, so
    // both have to stay alive up to here.
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        error = QString("the point is not on %1").arg(QString::fromLatin1(group));
        return nullptr;
    }
    ossl::PKey key(raw);
    ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Beyond the import, this checks that the point is a valid public key of the group, for
    // example not the point at infinity.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        ERR_clear_error();
        error = QString("the point is not on %1").arg(QString::fromLatin1(group));
        return nullptr;
    }
    return key;
}

// Encodes the NID as an object identifier and puts 0x04 before X || Y, so that this form of a key
// passes the same checks as any other in publicKeyFromPoint.
ossl::PKey publicKeyFromXY(int nid, const QByteArray &xy, QString &error)
{
    // For a built-in NID this is OpenSSL's own static object. Letting the owner free it does no
    // harm, because ASN1_OBJECT_free leaves static objects alone.
    Asn1Object oid(OBJ_nid2obj(nid));
    if (curveGroupName(nid) == nullptr || !oid) {
        error = "unsupported curve";
        return nullptr;
    }
    const QByteArray params = ossl::encodeDer<ASN1_OBJECT, i2d_ASN1_OBJECT>(oid.get());
    if (params.isEmpty()) {
        error = "unsupported curve";
        return nullptr;
    }
    if (xy.size() != static_cast<int>(layout::kPublicKeySize)) {
        error = QString("the public key is %1 bytes, expected 64").arg(xy.size());
        return nullptr;
    }
    return publicKeyFromPoint(params, QByteArray(1, '\x04') + xy, error);
}

// Returns 1 when the signature matches, 0 when it does not and -1 when it could not be checked, so
// testing the result as a boolean would take an error for a match. The digest's length is not
// tested here.
int verifyDigestSignature(EVP_PKEY *key, const QByteArray &digest, const QByteArray &rs)
{
    if (key == nullptr || rs.size() != static_cast<int>(layout::kSignatureSize))
        return -1;
    EcdsaSig sig(ECDSA_SIG_new());
    const auto *bytes = reinterpret_cast<const unsigned char *>(rs.constData());
    ossl::Bn r(BN_bin2bn(bytes, kCoordinateSize, nullptr));
    ossl::Bn s(BN_bin2bn(bytes + kCoordinateSize, kCoordinateSize, nullptr));
    // ECDSA_SIG_set0 takes over r and s just when it succeeds. Releasing them before the call
    // would leak them on failure; keeping them after it would free them twice.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        return -1;
    r.release(); // owned by sig from here on
    s.release();
    // EVP_PKEY_verify expects the signature in DER, so the raw r || s is encoded again first.
    const QByteArray derSig = ossl::encodeDer<ECDSA_SIG, i2d_ECDSA_SIG>(sig.get());
    if (derSig.isEmpty())
        return -1;
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    int result = -1;
    if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1)
        result = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char *>(derSig.constData()),
                                 static_cast<size_t>(derSig.size()),
                                 reinterpret_cast<const unsigned char *>(digest.constData()),
                                 static_cast<size_t>(digest.size()));
    ERR_clear_error();
    // OpenSSL reports errors by negative values; they are all brought to -1.
    return result == 1 ? 1 : (result == 0 ? 0 : -1);
}
