// The signature reader: every accepted form yields the r || s that OpenSSL
// (and Python's cryptography, which made the vectors) sees in the DER
// signature, and malformed input is refused with the reason.
#include "signature_forms.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A P-256 key and two signatures of SHA-256("signature forms") made with
// Python's cryptography: one whose r has its top bit set (DER adds a zero
// byte), one whose r has only 31 bytes (the raw form pads it).
const char kPublicKeyPem[] = "-----BEGIN PUBLIC KEY-----\n"
                             "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKwpppNtZDv13T6ke3ystXmyrOEAm\n"
                             "CwqOBlpId6OXPGimgz4J7+LQ4bfyNbAGyYJUjZeSmCAyyvhIsx1NzG3CvA==\n"
                             "-----END PUBLIC KEY-----\n";
const char kMessage[] = "signature forms";
const char *const kDerSignatures[] = {
    "3045022100fb51f424bcfbb8f51e7b9902d9e5f67c7f0a053a8566f0877e1d122c43270c1b022069f81dd1080415debd3bd6ff26b6aa2a0f"
    "c33448e243e1b2d73376f88d6d1097",
    "3044022000b6b1ca3a1f17d32324aba7d9960b80e5636a7c8dc7df55e35b0569be338202022005057a7426cadf5e1744568fc468c0669ac5"
    "cc12e2884df9be6a68eeb0e698ee",
};

QByteArray fromHex(const std::string &hex)
{
    return QByteArray::fromHex(QByteArray::fromStdString(hex));
}

// r || s as OpenSSL decodes the DER signature.
QByteArray opensslRaw(const QByteArray &der)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, der.size());
    QByteArray raw(64, '\0');
    if (sig == nullptr)
        return QByteArray();
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char *>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char *>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

// Whether OpenSSL accepts r || s as a signature of the message by the key.
bool opensslVerifies(const QByteArray &raw)
{
    BIO *bio = BIO_new_mem_buf(kPublicKeyPem, -1);
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ECDSA_SIG *sig = ECDSA_SIG_new();
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.constData());
    ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
    unsigned char *der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && derLength > 0 &&
                    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, der, static_cast<size_t>(derLength),
                                     reinterpret_cast<const unsigned char *>(kMessage), sizeof kMessage - 1) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

sigforms::Reading read(const QByteArray &bytes)
{
    return sigforms::readSignature(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                   static_cast<size_t>(bytes.size()));
}

QByteArray toBytes(const sigforms::RawSignature &raw)
{
    return QByteArray(reinterpret_cast<const char *>(raw.data()), static_cast<int>(raw.size()));
}

QByteArray wrapped(const QByteArray &text, int width)
{
    QByteArray out;
    for (int i = 0; i < text.size(); i += width)
        out += text.mid(i, width) + "\n";
    return out;
}

// Every way a signer may print one signature.
struct Form {
    const char *name;
    QByteArray (*make)(const QByteArray &der, const QByteArray &raw);
};

const Form kForms[] = {
    {"der", [](const QByteArray &der, const QByteArray &) { return der; }},
    {"raw", [](const QByteArray &, const QByteArray &raw) { return raw; }},
    {"hex der", [](const QByteArray &der, const QByteArray &) { return der.toHex() + "\n"; }},
    {"hex raw upper case", [](const QByteArray &, const QByteArray &raw) { return raw.toHex().toUpper(); }},
    {"hex der wrapped like xxd -p", [](const QByteArray &der, const QByteArray &) { return wrapped(der.toHex(), 60); }},
    {"base64 der wrapped like openssl base64",
     [](const QByteArray &der, const QByteArray &) { return wrapped(der.toBase64(), 64); }},
    {"base64 raw in spaces", [](const QByteArray &, const QByteArray &raw) { return " \t" + raw.toBase64() + "\r\n"; }},
    {"base64url der unpadded",
     [](const QByteArray &der, const QByteArray &) {
         return der.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
     }},
};

TEST(SignatureForms, EveryFormReadsAsTheSignatureOpenSslSees)
{
    for (const char *hex : kDerSignatures) {
        const QByteArray der = fromHex(hex);
        const QByteArray raw = opensslRaw(der);
        ASSERT_EQ(raw.size(), 64);
        ASSERT_TRUE(opensslVerifies(raw)) << hex;
        for (const Form &form : kForms) {
            SCOPED_TRACE(std::string(form.name) + " of " + hex);
            const sigforms::Reading r = read(form.make(der, raw));
            ASSERT_TRUE(r.ok()) << r.error;
            std::vector<QByteArray> candidates;
            for (const auto &c : r.candidates)
                candidates.push_back(toBytes(c));
            EXPECT_NE(std::find(candidates.begin(), candidates.end(), raw), candidates.end());
            // Only the true reading verifies: a caller that takes the one that
            // verifies always ends with raw.
            int verifying = 0;
            for (const QByteArray &c : candidates)
                verifying += opensslVerifies(c) ? 1 : 0;
            EXPECT_EQ(verifying, 1);
        }
    }
}

TEST(SignatureForms, SixtyFourBytesThatAreAlsoDerGiveBothReadings)
{
    // 30 3e, then r and s of 29 bytes each: 64 bytes in all.
    QByteArray der = fromHex("303e021d");
    der += QByteArray(29, '\x11') + fromHex("021d") + QByteArray(29, '\x22');
    ASSERT_EQ(der.size(), 64);
    const sigforms::Reading r = read(der);
    ASSERT_EQ(r.candidates.size(), 2u);
    EXPECT_EQ(toBytes(r.candidates[0]), der);
    EXPECT_EQ(toBytes(r.candidates[1]),
              QByteArray(3, '\0') + QByteArray(29, '\x11') + QByteArray(3, '\0') + QByteArray(29, '\x22'));
}

TEST(SignatureForms, SixtyFourBytesAreRawWhateverTheyHold)
{
    // Found by the fuzzer: 64 bytes that happen to be all whitespace.
    const QByteArray spaces = QByteArray(1, '\n') + QByteArray(63, '\r');
    const sigforms::Reading r = read(spaces);
    ASSERT_EQ(r.candidates.size(), 1u);
    EXPECT_EQ(toBytes(r.candidates[0]), spaces);
}

TEST(SignatureForms, MalformedInputIsRefusedWithTheReason)
{
    const QByteArray good = fromHex(kDerSignatures[0]);
    QByteArray negative = good;
    negative[4] = '\x80'; // the zero byte before r's top bit becomes a sign bit
    QByteArray lengthLie = good;
    lengthLie[1] = '\x46';
    const struct {
        const char *name;
        QByteArray input;
        const char *reason;
    } cases[] = {
        {"empty", QByteArray(), "it is empty"},
        {"whitespace", " \n\t", "only whitespace"},
        {"63 bytes", QByteArray(63, '\x01'), "63 bytes that are neither"},
        {"65 bytes", QByteArray(65, '\x01'), "65 bytes that are neither"},
        {"der with a trailing byte", good + '\0', "1 bytes follow the DER sequence"},
        {"der cut short", good.left(good.size() - 1), "announces 69 bytes, 68 follow"},
        {"der length lie", lengthLie, "announces 70 bytes"},
        {"der negative r", negative, "r is negative"},
        {"der superfluous zero", fromHex("30080203000001020101"), "superfluous leading zero"},
        {"der long form for a short length", fromHex("3081060201010201") + QByteArray(1, '\x01'), "not minimal"},
        {"der r of 33 bytes", fromHex("3026022101") + QByteArray(32, '\x01') + fromHex("020101"),
         "33 bytes, more than the 32"},
        {"der with a third integer", fromHex("3009020101020101020101"), "more than r and s"},
        {"der sequence of other things", fromHex("30030401ff"), "tag 0x4, not 0x2"},
        {"hex of 33 bytes", QByteArray(66, 'a'), "hex text decodes to 33 bytes"},
        {"odd hex", good.toHex().left(141), "neither"},
        {"base64 of 70 bytes", QByteArray(70, '\x05').toBase64(), "base64 text decodes to 70 bytes"},
        {"prose", QByteArray("signing failed: permission denied\n"), "neither 64 bytes"},
        {"too long", QByteArray(static_cast<int>(sigforms::kMaxInput) + 1, 'A'), "more than the 4096"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const sigforms::Reading r = read(c.input);
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
    }
}

TEST(SignatureForms, Base64MustBeCanonical)
{
    const QByteArray raw = opensslRaw(fromHex(kDerSignatures[1]));
    QByteArray text = raw.toBase64(); // 88 characters, ends in "=="
    ASSERT_TRUE(text.endsWith("=="));
    EXPECT_TRUE(read(text).ok());
    QByteArray badPadding = text.left(text.size() - 1);    // one "=" of two
    EXPECT_FALSE(read(badPadding).ok());
    // The character before "==" carries 2 bits of the last byte and 4 unused
    // bits, which must be zero.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray strayBits = text;
    const int last = text.size() - 3;
    const int value = static_cast<int>(std::strchr(alphabet, text[last]) - alphabet);
    ASSERT_EQ(value & 0xF, 0);
    strayBits[last] = alphabet[value | 1];
    EXPECT_FALSE(read(strayBits).ok());
}

} // namespace
