// DSSE envelopes: the pre-authentication encoding of the DSSE protocol's
// own example, the envelope's JSON round trip and its refusals, and the
// attestation checks against a signature made here with OpenSSL.
#include "attestation_check.h"
#include "crypto.h"
#include "dsse.h"
#include "ec_crypto.h"
#include "message_sink.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

namespace {

TEST(Dsse, PreAuthEncodingOfTheProtocolExample)
{
    EXPECT_EQ(dsse::preAuthEncoding("http://example.com/HelloWorld", "hello world"),
              QByteArray("DSSEv1 29 http://example.com/HelloWorld 11 hello world"));
    EXPECT_EQ(dsse::preAuthEncoding("", ""), QByteArray("DSSEv1 0  0 "));
}

// Checked against OpenSSL's own encoder: the same canonical DER for values
// with a high bit (a zero byte in front) and leading zero bytes (dropped).
TEST(Dsse, DerOfRawSignatureIsOpenSslsEncoding)
{
    const QByteArray rs = QByteArray(1, '\x80') + QByteArray(31, '\x01') + QByteArray(2, '\0') + QByteArray(30, '\x7f');
    ossl::Owner<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
    const auto *bytes = reinterpret_cast<const unsigned char *>(rs.constData());
    ASSERT_EQ(ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr)), 1);
    const QByteArray expected = ossl::encodeDer<ECDSA_SIG, i2d_ECDSA_SIG>(sig.get());
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(dsse::derOfRaw(rs).toHex(), expected.toHex());
    EXPECT_TRUE(dsse::derOfRaw(QByteArray(63, '\1')).isEmpty());
}

struct BadEnvelope {
    const char *name;
    const char *text;
    const char *why;
};

const BadEnvelope kBad[] = {
    {"NotJson", "{\"payloadType\"", "not JSON"},
    {"NotAnObject", "[1]", "not a JSON object"},
    {"NoSignatures", R"({"payloadType":"t","payload":"eA=="})", "not a DSSE envelope"},
    {"EmptySignatures", R"({"payloadType":"t","payload":"eA==","signatures":[]})", "no signature"},
    {"PayloadNotBase64", R"({"payloadType":"t","payload":"e*==","signatures":[{"sig":"eA=="}]})", "not base64"},
    {"RepeatedKey", R"({"payloadType":"t","payloadType":"u","payload":"eA==","signatures":[{"sig":"eA=="}]})",
     "repeats a key"},
    {"RepeatedKeyEscaped", R"({"payload":"eA==","payloa\u0064":"eQ==","payloadType":"t","signatures":[]})",
     "repeats a key"},
    {"RepeatedKeyDeeper", R"({"payloadType":"t","payload":"eA==","signatures":[{"sig":"eA==","sig":"eQ=="}]})",
     "repeats a key"},
    {"SigNotBase64", R"({"payloadType":"t","payload":"eA==","signatures":[{"sig":"!"}]})", "signature 1"},
};

class DsseRefusal : public testing::TestWithParam<BadEnvelope> {};

TEST_P(DsseRefusal, SaysWhy)
{
    dsse::Envelope envelope;
    QString why;
    EXPECT_FALSE(dsse::readEnvelope(GetParam().text, &envelope, &why));
    EXPECT_TRUE(why.contains(QLatin1String(GetParam().why))) << why.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Envelopes, DsseRefusal, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadEnvelope> &info) { return std::string(info.param.name); });

// An envelope signed here with OpenSSL's own API over a given statement.
struct Signed {
    ossl::PKey key;
    QByteArray xy;
    QByteArray line;
};

Signed signStatement(const QByteArray &statement, const QByteArray &type = dsse::kPayloadType)
{
    Signed s;
    s.key.reset(EVP_EC_gen("P-256"));
    imagelib::CollectingSink quiet;
    EC_Crypto ec(quiet, 415);
    EXPECT_EQ(ec.GetPubKeyBin(s.key.get(), s.xy), 1);
    const QByteArray pae = dsse::preAuthEncoding(type, statement);
    ossl::MdCtx md(EVP_MD_CTX_new());
    size_t length = 0;
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, s.key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(pae.constData()),
                             static_cast<size_t>(pae.size())),
              1);
    QByteArray der(static_cast<int>(length), '\0');
    EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char *>(der.data()), &length,
                             reinterpret_cast<const unsigned char *>(pae.constData()), static_cast<size_t>(pae.size())),
              1);
    der.resize(static_cast<int>(length));
    dsse::Envelope envelope;
    envelope.payloadType = QString::fromLatin1(type);
    envelope.payload = statement;
    envelope.signatures.append({dsse::keyIdOf(s.xy), der});
    s.line = dsse::envelopeLine(envelope);
    return s;
}

const QByteArray kImageSha = QByteArray(32, '\x42');

QByteArray statementFor(const QByteArray &digestHex, const char *type = dsse::kStatementType,
                        const char *predicate = dsse::kSlsaProvenance)
{
    return QByteArray(R"({"_type":")") + type + R"(","predicateType":")" + predicate +
           R"(","subject":[{"name":"a.bin","digest":{"sha256":"00"}},{"name":"fw.bin","digest":{"sha256":")" +
           digestHex + R"("}}]})";
}

std::vector<imagecheck::Verdict> verdicts(const std::vector<imagecheck::Check> &checks)
{
    std::vector<imagecheck::Verdict> v;
    for (const imagecheck::Check &c : checks)
        v.push_back(c.verdict);
    return v;
}

using V = imagecheck::Verdict;

TEST(AttestationCheck, PassesAndNamesTheSubject)
{
    const Signed s = signStatement(statementFor(kImageSha.toHex()));
    dsse::Envelope back;
    QString why;
    ASSERT_TRUE(dsse::readEnvelope(s.line, &back, &why)) << why.toStdString();
    EXPECT_EQ(back.signatures.value(0).keyId, QString::fromLatin1(sha256(s.xy).toHex()));
    const auto checks = attestcheck::checkAttestation(s.line, kImageSha, s.xy, 415, "no key");
    EXPECT_EQ(verdicts(checks), (std::vector<V>{V::Pass, V::Pass, V::Pass}));
    EXPECT_NE(checks[2].detail.find("\"fw.bin\""), std::string::npos);
}

TEST(AttestationCheck, EachFaultFailsItsOwnCheck)
{
    const Signed s = signStatement(statementFor(kImageSha.toHex()));
    const Signed other = signStatement(statementFor(kImageSha.toHex()));
    // Another key; another image; no key at all.
    EXPECT_EQ(verdicts(attestcheck::checkAttestation(s.line, kImageSha, other.xy, 415, "no key")),
              (std::vector<V>{V::Fail, V::Pass, V::Pass}));
    EXPECT_EQ(verdicts(attestcheck::checkAttestation(s.line, QByteArray(32, '\x43'), s.xy, 415, "no key")),
              (std::vector<V>{V::Pass, V::Pass, V::Fail}));
    const auto noKey = attestcheck::checkAttestation(s.line, kImageSha, QByteArray(), 0, "the image is unsigned");
    EXPECT_EQ(noKey[0].verdict, V::Fail);
    EXPECT_EQ(noKey[0].detail, "the image is unsigned");
    // A statement of another type, another predicate, another payload type: signed, but not ours.
    for (const Signed &wrong : {signStatement(statementFor(kImageSha.toHex(), "https://in-toto.io/Statement/v0.1")),
                                signStatement(statementFor(kImageSha.toHex(), dsse::kStatementType, "x")),
                                signStatement(statementFor(kImageSha.toHex()), "application/json")})
        EXPECT_EQ(verdicts(attestcheck::checkAttestation(wrong.line, kImageSha, wrong.xy, 415, "")),
                  (std::vector<V>{V::Pass, V::Fail, V::Pass}));
    // Not an envelope: every check fails.
    EXPECT_EQ(verdicts(attestcheck::checkAttestation("garbage", kImageSha, s.xy, 415, "")),
              (std::vector<V>{V::Fail, V::Fail, V::Fail}));
}

} // namespace
