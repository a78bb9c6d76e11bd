// A kind of key source added the way the table means it to be added: one
// file with its signer and its row, and one line in a table of rows. This
// one signs with a plain PEM key named by an option of its own
// (--trial-key), which reaches it through Values::ownOptions; the table's
// rules choose it by that option, in any order of the rows.
#include "crypto.h"
#include "ec_crypto.h"
#include "key_source.h"
#include "openssl_verify.h"
#include "signature_forms.h"

#include <QTemporaryDir>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using keysource::KeySource;

// Signs with one P-256 key held in memory. The public coordinates are passed in beside the key, so
// publicKeys() needs no access to the key.
class PlainKeySigner : public imagelib::DigestSigner {
public:
    PlainKeySigner(ossl::PKey key, QByteArray xy) : key_(std::move(key)), xy_(std::move(xy)) {}
    // Another curve is refused before the output is touched. Otherwise the set holds a single key,
    // and active is the index of that key, 0.
    imagelib::Status publicKeys(int curveNid, imagelib::PublicKeySet *keys) override
    {
        if (curveNid != kNidPrime256v1)
            return imagelib::Status::fail(imagelib::FailureKind::Key, QStringLiteral("the trial key is a P-256 key"));
        keys->keys = {xy_};
        keys->active = 0;
        return imagelib::Status::success();
    }
    // Expects a finished digest: EVP_PKEY_sign does not hash its input. OpenSSL returns a DER
    // signature, which derToRaw turns into the fixed-size raw form. The output is written only
    // after all steps succeed.
    imagelib::Status signDigest(const QByteArray &digest, QByteArray *signature) override
    {
        ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        // A P-256 signature in DER takes at most 72 bytes: two integers of up to 33 bytes with 2
        // bytes of header each, and 2 for the sequence. length goes in as the room and comes back
        // as the size used.
        unsigned char der[80];
        size_t length = sizeof der;
        sigforms::RawSignature raw{};
        std::string why;
        // The order matters: the null check guards the calls after it, and derToRaw reads der and
        // length, which are valid once signing has succeeded.
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), der, &length, reinterpret_cast<const unsigned char *>(digest.constData()),
                          static_cast<size_t>(digest.size())) != 1 ||
            !sigforms::derToRaw(der, length, raw, why))
            return imagelib::Status::fail(imagelib::FailureKind::Signature, QStringLiteral("the trial key did not sign"));
        *signature = QByteArray(reinterpret_cast<const char *>(raw.data()), static_cast<int>(raw.size()));
        return imagelib::Status::success();
    }
    // Declines and gives the reason, in the same words as nonceReason in the row below, so the
    // signer and its row agree.
    bool signDeterministically(QString *why) override
    {
        *why = QStringLiteral("the trial key chooses its own nonce");
        return false;
    }

private:
    ossl::PKey key_;
    QByteArray xy_;
};

// Builds the signer from the option's value. Each failure (no option, no readable file, no usable
// key) ends in the one check below, which returns null and sets why.
std::unique_ptr<imagelib::DigestSigner> makePlainKeySigner(const keysource::Values &v, imagelib::Status *why)
{
    // Both value() calls fall back to a default, so a missing option gives an empty path instead
    // of an access out of range.
    const QString path = v.ownOptions.value(QStringLiteral("--trial-key")).value(0);
    ossl::Bio file(BIO_new_file(path.toLocal8Bit().constData(), "r"));
    ossl::PKey key(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    imagelib::CollectingSink quiet;
    EC_Crypto curve(quiet, kNidPrime256v1);
    QByteArray xy;
    // The null check must come first, since GetPubKeyBin is given the raw pointer. It also fills
    // xy, which the signer later reports as its public key.
    if (!key || curve.GetPubKeyBin(key.get(), xy) != 1) {
        *why = imagelib::Status::fail(imagelib::FailureKind::Key,
                                      QStringLiteral("--trial-key %1 is no P-256 private key").arg(path), path);
        return nullptr;
    }
    return std::make_unique<PlainKeySigner>(std::move(key), xy);
}

// A constexpr object with static storage: the row is built at compile time, and its address stays
// valid in the pointer tables below. The tests also compare that address to see which row was
// chosen.
constexpr KeySource kTrial = [] {
    KeySource row;
    row.name = "trial key";
    row.id = "trial";
    row.ownOptions = {"--trial-key"};
    row.optionChecks = {{
        {keysource::OptionCheck::Needs, "-bin", "Image file path is mandatory\n"},
        {keysource::OptionCheck::Needs, "--trial-key", "The trial key is mandatory\n"},
    }};
    row.namesOwnKeys = true;
    row.choosesOwnNonce = true;
    row.nonceReason = "the trial key chooses its own nonce";
    row.make = makePlainKeySigner;
    return row;
}();

// The table with the trial's line.
std::vector<const KeySource *> rowsWithTrial()
{
    // Works on a copy, so adding the trial's line does not change the table the programs use. The
    // last check of the first test relies on this.
    std::vector<const KeySource *> rows = keysource::all();
    rows.push_back(&kTrial);
    return rows;
}

// Makes a new key, hands it to the caller and writes it as unencrypted PEM. The file BIO is closed
// on return, so the contents are on disk before makePlainKeySigner opens the path. EXPECT is used
// because ASSERT needs a function returning void.
QString writePlainKey(const QTemporaryDir &dir, ossl::PKey *key)
{
    imagelib::CollectingSink quiet;
    EC_Crypto curve(quiet, kNidPrime256v1);
    EXPECT_TRUE(curve.KeyGen(*key).ok);
    const QString path = dir.filePath(QStringLiteral("trial.pem"));
    ossl::Bio out(BIO_new_file(path.toLocal8Bit().constData(), "w"));
    EXPECT_EQ(PEM_write_bio_PrivateKey(out.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    return path;
}

TEST(TrialKeySource, ItsOwnOptionChoosesItInEveryOrderOfTheRows)
{
    std::vector<const KeySource *> rows = rowsWithTrial();
    // next_permutation goes through the orders upwards and returns false after the last, so only a
    // sorted start covers them all. The sort is by address; three rows, for example, give six
    // rounds.
    std::sort(rows.begin(), rows.end());
    do {
        // The option is given in capitals, so this also checks that case does not matter. -bin
        // beside it has no say in the choice: alone, two checks further down, it chooses no row.
        EXPECT_EQ(keysource::chosenBy({"-bin", "--TRIAL-KEY"}, QString(), {}, rows), &kTrial);
        // The options of the table's own rows still choose theirs.
        EXPECT_EQ(keysource::chosenBy({"-m"}, QString(), {}, rows)->id, std::string("token"));
        EXPECT_EQ(keysource::chosenBy({"-bin"}, QString(), {}, rows), nullptr);
    } while (std::next_permutation(rows.begin(), rows.end()));
    // The answer is the table's own spelling, whatever case was typed. The next line shows that a
    // mere beginning of the name is not accepted.
    EXPECT_EQ(keysource::ownOption(QStringLiteral("--Trial-Key"), rowsWithTrial()), "--trial-key");
    EXPECT_TRUE(keysource::ownOption(QStringLiteral("--trial"), rowsWithTrial()).isEmpty());
    EXPECT_EQ(keysource::ownOptionNames(rowsWithTrial()), QStringList{"--trial-key"});
    // The table of the programs has no trial line.
    EXPECT_TRUE(keysource::ownOptionNames().isEmpty());
}

TEST(TrialKeySource, ItSignsWithTheKeyItsOptionNames)
{
    QTemporaryDir dir;
    ossl::PKey key;
    keysource::Values v;
    // writePlainKey also fills key, which the test keeps to check the signature independently of
    // the signer.
    v.ownOptions[QStringLiteral("--trial-key")] = QStringList{writePlainKey(dir, &key)};
    imagelib::Status why;
    const std::unique_ptr<imagelib::DigestSigner> signer = kTrial.make(v, &why);
    ASSERT_NE(signer, nullptr) << why.sentence.toStdString();
    imagelib::PublicKeySet keys;
    ASSERT_TRUE(signer->publicKeys(kNidPrime256v1, &keys).ok);
    ASSERT_EQ(keys.keys.size(), 1);
    const QByteArray data("an image's signed region");
    QByteArray signature;
    // The signer gets the digest while the verifier below gets the data and hashes it itself, so a
    // wrong digest would show as a failed verification.
    ASSERT_TRUE(signer->signDigest(sha256(data), &signature).ok);
    // Checked by OpenSSL with the key itself, not through the project's code.
    EXPECT_TRUE(verifiesRawSignature(key.get(), data, signature));
    QString error;
    // Rebuilds the key from the coordinates the signer published. This second verification shows
    // that the published key belongs to the signature, which the first cannot show.
    const ossl::PKey named = publicKeyFromXY(kNidPrime256v1, keys.keys.front(), error);
    ASSERT_TRUE(named) << error.toStdString();
    EXPECT_TRUE(verifiesRawSignature(named.get(), data, signature));

    // Without the option the path is empty and no key can be read: the factory must return null
    // with a failure of kind Key.
    keysource::Values none;
    EXPECT_EQ(kTrial.make(none, &why), nullptr);
    EXPECT_EQ(why.kind, imagelib::FailureKind::Key);
}

} // namespace
