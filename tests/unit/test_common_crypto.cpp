// Key files, public key binary form and ECDSA signatures.
#include "status_text.h"
#include "ec_crypto.h"
#include "console_sink.h"
#include "key_file_signer.h"

#include "capture.h"
#include "openssl_verify.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pemerr.h>
#include <openssl/x509.h>

namespace {

const QByteArray kPassword = "correct horse";

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// X || Y read from the DER SubjectPublicKeyInfo: for a named-curve key with
// an uncompressed point the encoding ends with 04 || X || Y.
QByteArray xyFromDer(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    QByteArray bytes(reinterpret_cast<char *>(der), length);
    OPENSSL_free(der);
    EXPECT_EQ(static_cast<unsigned char>(bytes[length - 65]), 0x04);
    return bytes.right(64);
}

struct KeySet {
    QString prv, pub, hash;
};

class CryptoTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    KeySet paths(const QString &stem) const
    {
        return {dir.filePath(stem + "_prv.pem"), dir.filePath(stem + "_pub.pem"), dir.filePath(stem + "_hash.bin")};
    }
    // A key pair's files with the contents key_generator writes.
    KeySet generate(const QString &stem, int nid, const EVP_CIPHER *cipher = EVP_aes_256_cbc())
    {
        EC_Crypto ec(cli::consoleSink(), nid);
        KeySet k = paths(stem);
        ossl::PKey key;
        EXPECT_TRUE(ec.KeyGen(key));
        QByteArray hash;
        StdoutCapture quiet;
        EXPECT_EQ(ec.GetHashPubKey(key.get(), hash), 1);
        write(k.prv, encryptedPrivateKeyPem(key.get(), kPassword, cipher));
        write(k.pub, publicKeyPem(key.get()));
        write(k.hash, hash);
        return k;
    }
    static void write(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_FALSE(data.isEmpty());
        ASSERT_EQ(f.write(data), data.size());
    }
};

TEST_F(CryptoTest, GeneratedKeyFilesReadBackOnBothCurvesAndCiphers)
{
    const struct {
        int nid;
        const EVP_CIPHER *cipher;
    } cases[] = {
        {kNidPrime256v1, EVP_aes_256_cbc()},
        {kNidPrime256v1, EVP_aes_128_cbc()},
        {kNidBrainpoolP256t1, EVP_aes_256_cbc()},
        {kNidBrainpoolP256t1, EVP_aes_128_cbc()},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        EC_Crypto ec(cli::consoleSink(), c.nid);
        KeySet k = generate(QString::number(n++), c.nid, c.cipher);
        EXPECT_TRUE(readAll(k.prv).startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));

        ossl::PKey prv, pub;
        StdoutCapture quiet;
        ASSERT_EQ(ec.ReadEncPrvKey(k.prv, prv, kPassword), 1);
        ASSERT_EQ(ec.ReadPubKey(k.pub, pub), 1);
        EXPECT_EQ(EVP_PKEY_eq(prv.get(), pub.get()), 1);
        EXPECT_EQ(curveOfKey(prv.get()), c.nid);

        QByteArray bin;
        ASSERT_EQ(ec.GetPubKeyBin(k.pub, bin), 1);
        EXPECT_EQ(bin, xyFromDer(pub.get()));
        EXPECT_EQ(readAll(k.hash), sha256(bin));
        EXPECT_EQ(readAll(k.hash).size(), 32);
    }
}

TEST(KeyGen, FailsWithTheWholeReasonAndPrintsNothing)
{
    EC_Crypto none(cli::consoleSink());
    ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    StdoutCapture capture;
    const imagelib::Status made = none.KeyGen(key);
    EXPECT_FALSE(made);
    EXPECT_EQ(cli::errorText(made), "Error: generating a key pair fails: unsupported curve NID 0\n");
    EXPECT_FALSE(key); // no key from an earlier call survives a failure
    EXPECT_EQ(capture.finish(), "");
}

TEST(OpenSslErrors, AreTakenAsTextAndLeaveTheQueueEmpty)
{
    EXPECT_EQ(takeOpenSslErrors(), "");
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    const QString text = takeOpenSslErrors();
    EXPECT_TRUE(text.contains("unsupported algorithm") && text.contains("no start line") && text.contains("; "))
        << text.toStdString();
    EXPECT_EQ(ERR_peek_error(), 0ul);
    EXPECT_EQ(takeOpenSslErrors(), "");
}

TEST_F(CryptoTest, WrongPasswordAndMissingFilesAreReported)
{
    KeySet k = generate("a", kNidPrime256v1);
    EC_Crypto ec(cli::consoleSink(), kNidPrime256v1);
    ossl::PKey key;
    {
        StdoutCapture capture;
        EXPECT_EQ(ec.ReadEncPrvKey(k.prv, key, "wrong password"), -1);
        EXPECT_EQ(capture.finish(), "\x1b[00;31m Error: reading encrypted private key file fails\n\x1b[0m\x1b[39;49m");
    }
    EXPECT_FALSE(key);
    const QString missing = dir.filePath("absent/k.pem");
    {
        StdoutCapture capture;
        EXPECT_EQ(ec.ReadPubKey(missing, key), -1);
        EXPECT_EQ(capture.finish(), "\x1b[00;31m Error: Reading Device file fails: \x1b[0m\x1b[39;49m\x1b[00;31m " +
                                        missing.toStdString() + "\x1b[0m\x1b[39;49m\x1b[00;31m \n\x1b[0m\x1b[39;49m");
    }
    QFile garbage(dir.filePath("garbage.pem"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a key\n");
    garbage.close();
    StdoutCapture capture;
    EXPECT_EQ(ec.ReadPubKey(garbage.fileName(), key), -1);
    EXPECT_EQ(capture.finish(), "\x1b[00;31m Error: reading public key file fails\n\x1b[0m\x1b[39;49m");
}

TEST_F(CryptoTest, PublicKeyBinaryFormRefusesOtherCurvesAndKinds)
{
    KeySet brainpool = generate("bp", kNidBrainpoolP256t1);
    EC_Crypto p256(cli::consoleSink(), kNidPrime256v1);
    QByteArray bin;
    {
        StdoutCapture capture;
        EXPECT_EQ(p256.GetPubKeyBin(brainpool.pub, bin), -1);
        EXPECT_NE(capture.finish().find("Error: public key is on curve brainpoolP256t1, but the selected curve is "
                                        "prime256v1\n"),
                  std::string::npos);
        EXPECT_TRUE(bin.isEmpty());
    }
    const struct {
        const char *algorithm;
        const char *group;
    } others[] = {{"EC", "secp384r1"}, {"ED25519", nullptr}, {"EC", "secp256k1"}};
    for (const auto &o : others) {
        SCOPED_TRACE(o.algorithm);
        ossl::PKey key(o.group ? EVP_PKEY_Q_keygen(nullptr, nullptr, o.algorithm, o.group)
                               : EVP_PKEY_Q_keygen(nullptr, nullptr, o.algorithm));
        ASSERT_TRUE(key);
        StdoutCapture capture;
        EXPECT_EQ(p256.GetPubKeyBin(key.get(), bin), -1);
        const std::string out = capture.finish();
        EXPECT_TRUE(out.find("Error: public key is not a 256-bit named-curve EC key\n") != std::string::npos ||
                    out.find("Error: public key is on curve") != std::string::npos)
            << out;
    }
    EC_Crypto none(cli::consoleSink());
    StdoutCapture capture;
    EXPECT_EQ(none.GetPubKeyBin(brainpool.pub, bin), -1);
    EXPECT_NE(capture.finish().find("Unsupported curve NID!\n"), std::string::npos);
}

TEST_F(CryptoTest, SetCurveNid)
{
    EC_Crypto ec(cli::consoleSink());
    StdoutCapture capture;
    EXPECT_EQ(ec.SetCurveNID(415), 1);
    EXPECT_EQ(ec.SetCurveNID(928), 1);
    EXPECT_EQ(ec.SetCurveNID(1), -1);
    EXPECT_EQ(ec.curve(), 1);
    EXPECT_EQ(capture.finish(), "\x1b[49m Prime256v1 curve is selected. \n\x1b[0m\x1b[39;49m"
                                "\x1b[49m brainpoolP256t1 curve is selected.\n\x1b[0m\x1b[39;49m"
                                "\x1b[00;31m Unsupported curve NID!\n\x1b[0m\x1b[39;49m");
}

TEST_F(CryptoTest, SignaturesAreSixtyFourBytesAndVerifyOnBothCurves)
{
    for (int nid : {kNidPrime256v1, kNidBrainpoolP256t1}) {
        SCOPED_TRACE(nid);
        KeySet k = generate(QString("s%1").arg(nid), nid);
        EC_Crypto ec(cli::consoleSink(), nid);
        ossl::PKey prv, pub;
        StdoutCapture quiet;
        ASSERT_EQ(ec.ReadEncPrvKey(k.prv, prv, kPassword), 1);
        ASSERT_EQ(ec.ReadPubKey(k.pub, pub), 1);

        const QByteArray data = "boot image bytes";
        QByteArray rs;
        imagelib::KeyFileSigner signer(k.prv, kPassword, {k.pub}, cli::consoleSink());
        imagelib::PublicKeySet keys;
        ASSERT_TRUE(signer.publicKeys(nid, &keys));
        ASSERT_TRUE(signer.signDigest(sha256(data), &rs));
        EXPECT_TRUE(verifiesRawSignature(pub.get(), data, rs));
        EXPECT_FALSE(verifiesRawSignature(pub.get(), data + "!", rs));

        // Enough signatures that some r or s values have leading zero bytes:
        // every one must still be exactly 64 bytes and verify.
        for (int i = 0; i < 300; ++i) {
            const QByteArray message = QByteArray::number(i);
            QByteArray sig;
            ASSERT_EQ(ec.sign(sha256(message), sig, prv.get()), 1);
            ASSERT_TRUE(verifiesRawSignature(pub.get(), message, sig)) << i;
        }
        const std::string out = quiet.finish();
        EXPECT_NE(out.find("\x1b[49m Signature verification: \x1b[0m\x1b[39;49m\x1b[00;32m SUCCESS \n"),
                  std::string::npos);
    }
}

// The key-file backend: the private key is decrypted once, and its position
// is that of the last public key file holding its public half.
TEST_F(CryptoTest, KeyFileSignerMatchesTheLastFileOfItsOwnPublicKey)
{
    KeySet a = generate("ka", kNidPrime256v1);
    KeySet b = generate("kb", kNidPrime256v1);
    KeySet bp = generate("kbp", kNidBrainpoolP256t1);
    const struct {
        QString prv;
        QStringList pubs;
        int active; // -1: refused
    } cases[] = {
        {a.prv, {a.pub}, 0},
        {b.prv, {a.pub, b.pub, a.pub}, 1},
        {a.prv, {a.pub, b.pub, a.pub, b.pub}, 2},
        {a.prv, {b.pub}, -1},
        {bp.prv, {a.pub, b.pub}, -1}, // a key on the other curve matches nothing
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n++);
        imagelib::CollectingSink sink;
        imagelib::KeyFileSigner signer(c.prv, kPassword, c.pubs, sink);
        imagelib::PublicKeySet keys;
        const imagelib::Status found = signer.publicKeys(kNidPrime256v1, &keys);
        if (c.active < 0) {
            EXPECT_FALSE(found);
            EXPECT_EQ(cli::errorText(found), "Error: Private key does not match any public key !\n");
            continue;
        }
        ASSERT_TRUE(found) << cli::errorText(found).toStdString();
        EXPECT_EQ(keys.active, c.active);
        EXPECT_EQ(keys.keys.size(), c.pubs.size());
    }
}

TEST_F(CryptoTest, KeyFileSignerReadsThePrivateKeyOnceForAllItsPublicKeys)
{
    KeySet a = generate("ka", kNidPrime256v1);
    KeySet b = generate("kb", kNidPrime256v1);
    // The private key file goes away once the first public key was matched:
    // matching the later ones, and signing, must need it no more.
    int vetted = 0;
    imagelib::CollectingSink sink;
    imagelib::KeyFileSigner signer(b.prv, kPassword, {b.pub, a.pub, b.pub}, sink, [&](const QString &) {
        if (vetted++ == 1) {
            EXPECT_TRUE(QFile::remove(b.prv));
        }
        return imagelib::Status::success();
    });
    imagelib::PublicKeySet keys;
    ASSERT_TRUE(signer.publicKeys(kNidPrime256v1, &keys)) << sink.text().toStdString();
    EXPECT_EQ(vetted, 3);
    EXPECT_FALSE(QFile::exists(b.prv));
    EXPECT_EQ(keys.active, 2);
    const QByteArray digest = sha256(QByteArray("image"));
    QByteArray rs;
    ASSERT_TRUE(signer.signDigest(digest, &rs)) << sink.text().toStdString();
    EC_Crypto ec(sink, kNidPrime256v1);
    ossl::PKey pub;
    ASSERT_EQ(ec.ReadPubKey(b.pub, pub), 1);
    EXPECT_EQ(verifyDigestSignature(pub.get(), digest, rs), 1);
    EXPECT_EQ(sink.text(), "Prime256v1 curve is selected. \nReading Private Key File... \nECDSA signature generated.\n"
                           "Signature verification: SUCCESS \n");
}

TEST_F(CryptoTest, KeyFileSignerToldOfAnUnreadablePrivateKeyOncePerPublicKey)
{
    KeySet a = generate("ka", kNidPrime256v1);
    KeySet b = generate("kb", kNidPrime256v1);
    const QString absent = dir.filePath("absent.pem");
    const QString denied = "Error: reading encrypted private key file fails\nError: reading private key file fails\n";
    const QString missing = "Error: Reading Device file fails: " + absent + "\nError: reading private key file fails\n";
    const struct {
        QString prv;
        QByteArray password;
        QString each;
        QString last;
        imagelib::FailureKind kind;
    } cases[] = {{a.prv, "bad password", denied,
                  "Error: cannot decrypt the private key " + a.prv +
                      ": wrong password or not an encrypted PEM private key\n",
                  imagelib::FailureKind::Password},
                 {absent, kPassword, missing, "Error: Private key does not match any public key !\n",
                  imagelib::FailureKind::Key}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prv.toStdString());
        imagelib::CollectingSink sink;
        imagelib::KeyFileSigner signer(c.prv, c.password, {a.pub, b.pub}, sink);
        imagelib::PublicKeySet keys;
        const imagelib::Status found = signer.publicKeys(kNidPrime256v1, &keys);
        EXPECT_FALSE(found);
        // The failure carries the whole reason, in the order image_signer
        // prints it; the sink had the progress only.
        EXPECT_EQ(cli::errorText(found), c.each + c.each + c.last);
        EXPECT_EQ(found.kind, c.kind); // a wrong password is told apart without reading the words
        for (const imagelib::Message &m : found.messages)
            EXPECT_EQ(m.kind, MSG_ERROR) << m.text.toStdString();
        EXPECT_EQ(sink.text(), "Prime256v1 curve is selected. \n");
    }
}

// image_release's unlocking of a key file: one decryption, the position of
// the last matching public key, and a problem it words itself.
TEST_F(CryptoTest, UnlockingAKeyFileFindsItsPositionOrSaysWhatIsWrong)
{
    KeySet a = generate("ua", kNidPrime256v1);
    KeySet b = generate("ub", kNidPrime256v1);
    KeySet brainpool = generate("uc", kNidBrainpoolP256t1);
    const auto xyOf = [](const QString &pem, int nid) {
        imagelib::CollectingSink quiet;
        EC_Crypto ec(quiet, nid);
        QByteArray xy;
        EXPECT_EQ(ec.GetPubKeyBin(pem, xy), 1);
        return xy;
    };
    const QByteArray xa = xyOf(a.pub, kNidPrime256v1), xb = xyOf(b.pub, kNidPrime256v1);
    using P = imagelib::UnlockedKeyFile::Problem;
    const struct {
        const char *name;
        QString prv;
        QByteArray password;
        QVector<QByteArray> keys;
        P problem;
        int position;
    } cases[] = {
        {"last match wins", b.prv, kPassword, {xb, xa, xb, xa}, P::None, 2},
        {"wrong password", b.prv, "not the password", {xb}, P::NotDecrypted, -1},
        {"no such file", dir.filePath("none.pem"), kPassword, {xb}, P::Unreadable, -1},
        {"other curve", brainpool.prv, kPassword, {xb}, P::WrongCurve, -1},
        {"no match", b.prv, kPassword, {xa}, P::NoMatch, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture quiet;
        imagelib::UnlockedKeyFile key = imagelib::unlockKeyFile(c.prv, c.password, kNidPrime256v1, c.keys);
        EXPECT_EQ(key.problem, c.problem);
        EXPECT_EQ(key.position, c.position);
        EXPECT_EQ(quiet.finish(), "");
        if (c.problem != P::None) {
            EXPECT_EQ(key.signer, nullptr);
            continue;
        }
        ASSERT_NE(key.signer, nullptr);
        // The signer signs with the private key: OpenSSL checks it with the public key file.
        key.signer->answerFor(kNidPrime256v1, {c.keys, key.position});
        const QByteArray digest = sha256(QByteArray("unlocked"));
        QByteArray rs;
        ASSERT_TRUE(key.signer->signDigest(digest, &rs));
        imagelib::CollectingSink quietKeys;
        Crypto reader(quietKeys);
        ossl::PKey pub;
        ASSERT_EQ(reader.ReadPubKey(b.pub, pub), 1);
        EXPECT_TRUE(verifiesRawSignature(pub.get(), QByteArray("unlocked"), rs));
    }
}

TEST(KeyFileSigner, AnswersForTheKeysItIsGivenOnTheirCurveOnly)
{
    ossl::PKey key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    QByteArray xy;
    imagelib::CollectingSink sink;
    EC_Crypto ec(sink, kNidPrime256v1);
    ASSERT_EQ(ec.GetPubKeyBin(key.get(), xy), 1);
    EVP_PKEY_up_ref(key.get());
    imagelib::KeyFileSigner signer{ossl::PKey(key.get())};
    EXPECT_EQ(signer.curve(), kNidPrime256v1);
    EXPECT_EQ(signer.positionIn({QByteArray(64, '\1'), xy, QByteArray(64, '\2'), xy}), 3);
    EXPECT_EQ(signer.positionIn({QByteArray(64, '\1')}), -1);
    imagelib::PublicKeySet given;
    given.keys = {QByteArray(64, '\1'), xy};
    given.active = 1;
    signer.answerFor(kNidPrime256v1, given);
    imagelib::PublicKeySet keys;
    ASSERT_TRUE(signer.publicKeys(kNidPrime256v1, &keys));
    EXPECT_EQ(keys.keys, given.keys);
    EXPECT_EQ(keys.active, 1);
    EXPECT_FALSE(signer.publicKeys(kNidBrainpoolP256t1, &keys));
    QByteArray rs;
    const QByteArray digest = sha256(QByteArray("x"));
    ASSERT_TRUE(signer.signDigest(digest, &rs));
    EXPECT_EQ(verifyDigestSignature(key.get(), digest, rs), 1);
    EXPECT_TRUE(sink.messages.empty()) << "a signer over a decrypted key prints nothing";
}

TEST(BnCopy, ReversesBytes)
{
    const unsigned char source[] = {1, 2, 3, 4, 5};
    unsigned char destination[5] = {};
    bn_Copy(destination, source, 5);
    const unsigned char expected[] = {5, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(destination, expected, 5));
}

} // namespace
