// DSSE envelopes: the pre-authentication encoding of the DSSE protocol's
// own example, the envelope's JSON round trip and its refusals, and the
// attestation checks against a signature made here with OpenSSL.
#include "attestation_check.h"
#include "crypto.h"
#include "dsse.h"
#include "ec_crypto.h"
#include "message_sink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

namespace {

// Both lengths are decimal byte counts: the type has 7 + 11 + 11 = 29 bytes and the body 11.
// Because the lengths are part of the signed text, bytes cannot be moved between type and body
// without changing it.
TEST(Dsse, PreAuthEncodingOfTheProtocolExample)
{
    EXPECT_EQ(dsse::preAuthEncoding("http://example.com/HelloWorld", "hello world"),
              QByteArray("DSSEv1 29 http://example.com/HelloWorld 11 hello world"));
    // An empty type still keeps the separators on both sides, hence the two blanks after the first
    // 0 and the one at the very end.
    EXPECT_EQ(dsse::preAuthEncoding("", ""), QByteArray("DSSEv1 0  0 "));
}

// Checked against OpenSSL's own encoder: the same canonical DER for values
// with a high bit (a zero byte in front) and leading zero bytes (dropped).
TEST(Dsse, DerOfRawSignatureIsOpenSslsEncoding)
{
    // r starts with 0x80, so its DER integer grows to 33 bytes with a zero in front to stay
    // positive. s starts with two zero bytes followed by 0x7f, so it shrinks to 30 bytes and needs
    // no padding.
    const QByteArray rs = QByteArray(1, '\x80') + QByteArray(31, '\x01') + QByteArray(2, '\0') + QByteArray(30, '\x7f');
    ossl::Owner<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
    const auto *bytes = reinterpret_cast<const unsigned char *>(rs.constData());
    // On success ECDSA_SIG_set0 takes ownership of both numbers, so they are freed with sig and
    // not here.
    ASSERT_EQ(ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr)), 1);
    const QByteArray expected = ossl::encodeDer<ECDSA_SIG, i2d_ECDSA_SIG>(sig.get());
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(dsse::derOfRaw(rs).toHex(), expected.toHex());
    // 63 bytes cannot be split into two 32-byte halves; the refusal is an empty result.
    EXPECT_TRUE(dsse::derOfRaw(QByteArray(63, '\1')).isEmpty());
}

// why is a fragment that the refusal has to contain, not the whole message.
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
    // Reference-counted by OpenSSL, so several Signed values can hold the same key and each
    // releases its own reference.
    ossl::PKey key;
    // The public key as X || Y, the form that checkAttestation takes.
    QByteArray xy;
    // The serialised envelope with its line break, so that joining two of them gives a valid JSON
    // Lines text.
    QByteArray line;
};

// by: sign with the key of an earlier envelope, else with a new key.
Signed signStatement(const QByteArray &statement, const QByteArray &type = dsse::kPayloadType,
                     const Signed *by = nullptr)
{
    Signed s;
    // The reference is raised before reset() takes the pointer, because both owners will free it.
    // If raising it fails, a new key is made instead.
    if (by != nullptr && EVP_PKEY_up_ref(by->key.get()) == 1)
        s.key.reset(by->key.get());
    else
        s.key.reset(EVP_EC_gen("P-256"));
    imagelib::CollectingSink quiet;
    EC_Crypto ec(quiet, 415);
    EXPECT_EQ(ec.GetPubKeyBin(s.key.get(), s.xy), 1);
    // The signature covers this encoding and not the bare statement, so the payload type is signed
    // along with the payload.
    const QByteArray pae = dsse::preAuthEncoding(type, statement);
    ossl::MdCtx md(EVP_MD_CTX_new());
    size_t length = 0;
    // A null signature buffer in the first EVP_DigestSign call asks for the largest possible
    // length; the second call signs and stores the real one.
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, s.key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(pae.constData()),
                             static_cast<size_t>(pae.size())),
              1);
    QByteArray der(static_cast<int>(length), '\0');
    EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char *>(der.data()), &length,
                             reinterpret_cast<const unsigned char *>(pae.constData()), static_cast<size_t>(pae.size())),
              1);
    // A DER signature varies in length with the leading bits and zero bytes of r and s, so the
    // buffer is cut to what was written; leftover zero bytes would otherwise become part of the
    // signature.
    der.resize(static_cast<int>(length));
    dsse::Envelope envelope;
    envelope.payloadType = QString::fromLatin1(type);
    envelope.payload = statement;
    envelope.signatures.append({dsse::keyIdOf(s.xy), der});
    s.line = dsse::envelopeLine(envelope);
    return s;
}

const QByteArray kImageSha = QByteArray(32, '\x42');

// The least SLSA provenance v1 requires.
const char kProvenance[] = R"({"buildDefinition":{"buildType":"urn:t","externalParameters":{}},)"
                           R"("runDetails":{"builder":{"id":"urn:b"}}})";

// Builds the statement as plain text without escaping, so the arguments must already be fit for
// JSON. The predicate is inserted as raw JSON, which lets a case pass "[]", and nullptr leaves the
// member out altogether.
QByteArray statementFor(const QByteArray &digestHex, const char *type = dsse::kStatementType,
                        const char *predicateType = dsse::kSlsaProvenance, const char *predicate = kProvenance,
                        const char *name = "fw.bin")
{
    // The first subject is a decoy with the digest 00. The wanted one comes second, so a check
    // that looked at the first subject alone would fail the passing tests.
    QByteArray text = QByteArray(R"({"_type":")") + type + R"(","predicateType":")" + predicateType +
                      R"(","subject":[{"name":"a.bin","digest":{"sha256":"00"}},{"name":")" + name +
                      R"(","digest":{"sha256":")" + digestHex + R"("}}])";
    if (predicate != nullptr)
        text += QByteArray(R"(,"predicate":)") + predicate;
    return text + "}";
}

// Keeps the order of the checks: signature, statement, then subject. The tests compare the whole
// list, so a missing or additional check fails them too.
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
    // The key id is the hex SHA-256 of X || Y, recomputed here without keyIdOf.
    EXPECT_EQ(back.signatures.value(0).keyId, QString::fromLatin1(sha256(s.xy).toHex()));
    const auto checks = attestcheck::checkAttestation(s.line, kImageSha, s.xy, 415, "no key");
    EXPECT_EQ(verdicts(checks), (std::vector<V>{V::Pass, V::Pass, V::Pass}));
    // The detail has to name the subject whose digest matched, fw.bin, and not the decoy a.bin in
    // front of it.
    EXPECT_NE(checks[2].detail.find("\"fw.bin\""), std::string::npos);
}

TEST(AttestationCheck, EachFaultFailsItsOwnCheck)
{
    const Signed s = signStatement(statementFor(kImageSha.toHex()));
    // The same statement under a different key, so nothing but the key can explain the different
    // verdicts below.
    const Signed other = signStatement(statementFor(kImageSha.toHex()));
    // Another key; another image; no key at all. What an envelope that does
    // not verify says is not judged.
    const auto forged = attestcheck::checkAttestation(s.line, kImageSha, other.xy, 415, "no key");
    EXPECT_EQ(verdicts(forged), (std::vector<V>{V::Fail, V::NotApplicable, V::NotApplicable}));
    // A name taken from an unverified envelope must not reach the report, even in the detail of a
    // check that was not applied.
    EXPECT_EQ(forged[2].detail.find("fw.bin"), std::string::npos);
    EXPECT_EQ(verdicts(attestcheck::checkAttestation(s.line, QByteArray(32, '\x43'), s.xy, 415, "no key")),
              (std::vector<V>{V::Pass, V::Pass, V::Fail}));
    // With an empty key the last argument explains why there is none, and it becomes the detail of
    // the failed signature check word for word.
    const auto noKey = attestcheck::checkAttestation(s.line, kImageSha, QByteArray(), 0, "the image is unsigned");
    EXPECT_EQ(verdicts(noKey), (std::vector<V>{V::Fail, V::NotApplicable, V::NotApplicable}));
    EXPECT_EQ(noKey[0].detail, "the image is unsigned");
    // A statement of another type, another predicate, another payload type: signed, but not ours.
    for (const Signed &wrong : {signStatement(statementFor(kImageSha.toHex(), "https://in-toto.io/Statement/v0.1")),
                                signStatement(statementFor(kImageSha.toHex(), dsse::kStatementType, "x")),
                                signStatement(statementFor(kImageSha.toHex()), "application/json")})
        EXPECT_EQ(verdicts(attestcheck::checkAttestation(wrong.line, kImageSha, wrong.xy, 415, "")),
                  (std::vector<V>{V::Pass, V::Fail, V::NotApplicable}));
    // Not an envelope: every check fails.
    EXPECT_EQ(verdicts(attestcheck::checkAttestation("garbage", kImageSha, s.xy, 415, "")),
              (std::vector<V>{V::Fail, V::Fail, V::Fail}));
}

// As in the envelope table, why is a fragment to look for; here it is looked for in the detail of
// the statement check.
struct StatementFault {
    const char *name;
    const char *predicate; // nullptr: no predicate at all
    const char *why;
};

// Signed by the right key and naming the image, but not SLSA provenance v1.
const StatementFault kIncompleteProvenance[] = {
    {"NoPredicate", nullptr, "no predicate"},
    {"PredicateNotAnObject", "[]", "no predicate"},
    {"NoBuildType", R"({"buildDefinition":{"externalParameters":{}},"runDetails":{"builder":{"id":"b"}}})",
     "buildType"},
    {"NoExternalParameters", R"({"buildDefinition":{"buildType":"t"},"runDetails":{"builder":{"id":"b"}}})",
     "externalParameters"},
    {"NoBuilderId", R"({"buildDefinition":{"buildType":"t","externalParameters":{}},"runDetails":{"builder":{}}})",
     "builder.id"},
};

class IncompleteProvenance : public testing::TestWithParam<StatementFault> {};

// The signature is good and the digest matches, so the failure can come from the predicate alone.
// The subject check is then not applied, although it would have found the image.
TEST_P(IncompleteProvenance, FailsTheStatement)
{
    const Signed s = signStatement(statementFor(kImageSha.toHex(), dsse::kStatementType, dsse::kSlsaProvenance,
                                                GetParam().predicate));
    const auto checks = attestcheck::checkAttestation(s.line, kImageSha, s.xy, 415, "");
    EXPECT_EQ(verdicts(checks), (std::vector<V>{V::Pass, V::Fail, V::NotApplicable}));
    EXPECT_NE(checks[1].detail.find(GetParam().why), std::string::npos) << checks[1].detail;
}

INSTANTIATE_TEST_SUITE_P(Statements, IncompleteProvenance, testing::ValuesIn(kIncompleteProvenance),
                         [](const testing::TestParamInfo<StatementFault> &info) { return std::string(info.param.name); });

// A JSON Lines file: every line is read, and one bad line fails the file.
TEST(AttestationCheck, ReadsEveryLineOfTheFile)
{
    // Its digest is 64 zeros, so this line is validly signed but names a different image.
    const Signed first = signStatement(statementFor(QByteArray(64, '0')));
    // Signed with the key of the first line, since the whole file is checked against one public
    // key.
    const Signed second = signStatement(statementFor(kImageSha.toHex()), dsse::kPayloadType, &first);
    // Names the right image but is signed by a new key, so it can fail on its signature alone.
    const Signed stranger = signStatement(statementFor(kImageSha.toHex()));
    const Signed noPredicate = signStatement(
        statementFor(kImageSha.toHex(), dsse::kStatementType, dsse::kSlsaProvenance, nullptr), dsse::kPayloadType,
        &first);

    const auto both = attestcheck::checkAttestation(first.line + second.line, kImageSha, first.xy, 415, "");
    EXPECT_EQ(verdicts(both), (std::vector<V>{V::Pass, V::Pass, V::Pass}));
    // rfind with position 0 can match at the very start alone, so this is a starts-with test.
    // Lines are counted from 1.
    EXPECT_EQ(both[2].detail.rfind("line 2: the image is subject \"fw.bin\"", 0), 0u) << both[2].detail;

    struct Case {
        QByteArray text;
        std::vector<V> verdicts;
        const char *detail; // the start of the first failing check's detail
    };
    const std::vector<Case> cases = {
        {first.line + "{{{garbage\n", {V::Fail, V::Fail, V::Fail}, "not an attestation: line 2: not JSON"},
        {first.line + "\n" + second.line, {V::Fail, V::Fail, V::Fail}, "not an attestation: line 2: an empty line"},
        {first.line + stranger.line, {V::Fail, V::NotApplicable, V::NotApplicable},
         "line 2: no signature of the envelope verifies"},
        {first.line + noPredicate.line, {V::Pass, V::Fail, V::NotApplicable}, "line 2: the statement has no predicate"},
        {QByteArray(), {V::Fail, V::Fail, V::Fail}, "not an attestation: the file holds no envelope"},
    };
    for (const Case &c : cases) {
        const auto checks = attestcheck::checkAttestation(c.text, kImageSha, first.xy, 415, "");
        EXPECT_EQ(verdicts(checks), c.verdicts) << c.detail;
        const auto failed = std::find_if(checks.begin(), checks.end(), [](const imagecheck::Check &k) {
            return k.verdict == V::Fail;
        });
        // Has to be fatal, because the next line dereferences the iterator.
        ASSERT_NE(failed, checks.end());
        EXPECT_EQ(failed->detail.rfind(c.detail, 0), 0u) << failed->detail;
    }
}

} // namespace
