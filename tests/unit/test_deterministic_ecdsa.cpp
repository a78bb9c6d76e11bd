// RFC 6979 signatures: the RFC's own test vectors, and the properties a
// reproducible image relies on (same key and digest, same signature).
#include "status_text.h"
#include "deterministic_ecdsa.h"
#include "ec_crypto.h"
#include "image_plan.h"
#include "key_file_signer.h"

#include "openssl_verify.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

namespace {

using ParamBld = ossl::Owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = ossl::Owner<OSSL_PARAM, OSSL_PARAM_free>;

// The P-256 key of RFC 6979 A.2.5.
ossl::PKey rfcKey()
{
    // The private scalar, 32 bytes big-endian. The public point below is in uncompressed form: the
    // byte 04, then 32 bytes of X and 32 of Y.
    const QByteArray x = QByteArray::fromHex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    const QByteArray point = QByteArray::fromHex("04"
                                                 "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                                                 "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    ossl::Bn priv(BN_bin2bn(reinterpret_cast<const unsigned char *>(x.constData()), x.size(), nullptr));
    ParamBld bld(OSSL_PARAM_BLD_new());
    char group[] = "prime256v1";
    // The builder keeps references to what is pushed, so priv, group and point have to stay alive
    // until OSSL_PARAM_BLD_to_param has copied them. Size 0 for the group name lets OpenSSL
    // measure the string itself.
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.constData(),
                                         static_cast<size_t>(point.size())) != 1)
        return ossl::PKey();
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // Stays null unless EVP_PKEY_fromdata succeeds; the PKey returned at the end then takes
    // ownership of it.
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return ossl::PKey();
    return ossl::PKey(key);
}

// The signer takes a digest while verifiesRawSignature takes the message, so the tests hash here
// for the one and pass the plain text to the other.
QByteArray sha256Of(const QByteArray &data)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.constData(), static_cast<size_t>(data.size()), md, &n, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(n));
}

// r and s are upper-case hex of 32 bytes each, which is why the test upper-cases its own result
// before comparing.
struct RfcVector {
    const char *name;
    const char *message;
    const char *r;
    const char *s;
};

// RFC 6979 A.2.5, with SHA-256.
const RfcVector kRfcVectors[] = {
    {"sample", "sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"test", "test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
};

class Rfc6979P256 : public ::testing::TestWithParam<RfcVector> {};

TEST_P(Rfc6979P256, ReproducesTheRfcSignature)
{
    const ossl::PKey key = rfcKey();
    ASSERT_TRUE(key);
    const QByteArray message(GetParam().message);
    QByteArray rs;
    const imagelib::Status made = imagelib::signDigestDeterministically(key.get(), sha256Of(message), &rs);
    ASSERT_TRUE(made) << cli::errorText(made).toStdString();
    // The raw signature is r || s without any DER framing: bytes 0 to 31 are r and the remaining
    // bytes are s.
    EXPECT_EQ(rs.left(32).toHex().toUpper().toStdString(), GetParam().r);
    EXPECT_EQ(rs.mid(32).toHex().toUpper().toStdString(), GetParam().s);
    EXPECT_TRUE(verifiesRawSignature(key.get(), message, rs));
}

INSTANTIATE_TEST_SUITE_P(A25, Rfc6979P256, ::testing::ValuesIn(kRfcVectors),
                         [](const ::testing::TestParamInfo<RfcVector> &info) { return std::string(info.param.name); });

class DeterministicCurve : public ::testing::TestWithParam<const char *> {};

// A fresh key on each curve: the signature verifies with OpenSSL's own DER
// check, repeats exactly, depends on the digest, and a random-nonce signing
// of the same digest differs.
TEST_P(DeterministicCurve, SameDigestSameSignature)
{
    // The curve name is the test parameter. The key is new in each run, so no fixed signature can
    // be expected and the checks compare signatures with one another.
    ossl::PKey key(EVP_EC_gen(GetParam()));
    ASSERT_TRUE(key);
    const QByteArray message("firmware image bytes");
    const QByteArray digest = sha256Of(message);
    QByteArray first;
    QByteArray second;
    QByteArray other;
    ASSERT_TRUE(imagelib::signDigestDeterministically(key.get(), digest, &first));
    ASSERT_TRUE(imagelib::signDigestDeterministically(key.get(), digest, &second));
    ASSERT_TRUE(imagelib::signDigestDeterministically(key.get(), sha256Of("another image"), &other));
    EXPECT_EQ(first, second);
    // r depends on the nonce and not directly on the digest, so a different r shows that the nonce
    // changed with the digest. Two digests signed with one nonce would share r and let the private
    // key be computed from the two signatures.
    EXPECT_NE(first.left(32), other.left(32));
    EXPECT_TRUE(verifiesRawSignature(key.get(), message, first));

    // Through the key-file backend: deterministic only once asked.
    imagelib::KeyFileSigner signer(std::move(key));
    // The key has been moved into the signer, so the checks that use key directly have to come
    // before this point.
    QByteArray randomA;
    QByteArray randomB;
    ASSERT_TRUE(signer.signDigest(digest, &randomA));
    ASSERT_TRUE(signer.signDigest(digest, &randomB));
    // Equal results here would mean the backend was already deterministic before being asked, as
    // two random nonces practically never coincide.
    EXPECT_NE(randomA, randomB);
    // Starts non-empty so that the check below proves that a successful switch clears the text.
    QString why = "unchanged";
    ASSERT_TRUE(signer.signDeterministically(&why));
    EXPECT_TRUE(why.isEmpty());
    QByteArray viaSigner;
    ASSERT_TRUE(signer.signDigest(digest, &viaSigner));
    // The switched signer has to give the very bytes of the direct call with the same key and
    // digest, which ties both paths to one nonce derivation.
    EXPECT_EQ(viaSigner, first);
}

INSTANTIATE_TEST_SUITE_P(Curves, DeterministicCurve, ::testing::Values("P-256", "brainpoolP256t1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // GoogleTest allows letters, digits and underscores in a parameter
                             // name, so the hyphen of P-256 has to go.
                             return std::string(info.param).substr(0, 5) == "P-256" ? std::string("P256")
                                                                                    : std::string("brainpoolP256t1");
                         });

TEST(DeterministicEcdsa, RefusesADigestOfTheWrongSize)
{
    ossl::PKey key(EVP_EC_gen("P-256"));
    QByteArray rs = "untouched";
    // 20 bytes instead of the 32 that the other tests pass. The refusal must leave the output
    // argument as it was, so a caller never finds a partial signature there.
    const imagelib::Status made = imagelib::signDigestDeterministically(key.get(), QByteArray(20, 'x'), &rs);
    EXPECT_FALSE(made);
    EXPECT_TRUE(cli::errorText(made).startsWith("Error: "));
    EXPECT_EQ(rs, QByteArray("untouched"));
}

} // namespace
