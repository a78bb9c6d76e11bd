// Provider keys without a TPM: the default provider opens a plain PEM key
// through its store, which is the same road a TPM key takes through the tpm2
// provider. The registry's choice of the provider row, its signer and its
// refusals.
#include "status_text.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "key_source.h"
#include "openssl_verify.h"
#include "provider_keys.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/pem.h>

namespace {

using keysource::KeySource;

const KeySource *providerRow()
{
    for (const KeySource *row : keysource::all()) {
        if (row->ownsKeyName != nullptr && QLatin1String(row->id) == QLatin1String("provider"))
            return row;
    }
    return nullptr;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(data), data.size());
}

// A P-256 key, its plain PEM private key and its public key PEM in folder.
struct PlainKey {
    ossl::PKey key;
    QString privatePath;
    QString publicPath;
};

PlainKey plainKey(const QTemporaryDir &folder, const QString &stem, const char *curve = "P-256")
{
    PlainKey out;
    out.key.reset(EVP_EC_gen(curve));
    EXPECT_TRUE(out.key);
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    out.privatePath = folder.filePath(stem + "_prv.pem");
    writeFile(out.privatePath, QByteArray(data, static_cast<int>(size)));
    out.publicPath = folder.filePath(stem + "_pub.pem");
    writeFile(out.publicPath, publicKeyPem(out.key.get()));
    return out;
}

TEST(ProviderKeys, TheValueOfThePrivateKeyChoosesTheProviderRow)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const PlainKey plain = plainKey(folder, "plain");
    const QString encrypted = folder.filePath("enc.pem");
    QByteArray password("abcd");
    writeFile(encrypted, encryptedPrivateKeyPem(plain.key.get(), password, EVP_aes_256_cbc()));
    const QString traditional = folder.filePath("traditional.pem");
    writeFile(traditional, "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                           "DEK-Info: AES-256-CBC,00\n\nAAAA\n-----END EC PRIVATE KEY-----\n");

    const KeySource *provider = providerRow();
    ASSERT_NE(provider, nullptr);
    const KeySource *keyFile = &keysource::defaultSource();
    const QStringList options = {"-bin", "-pubk", "-prvk"};
    const struct {
        const char *what;
        QString name;
        QStringList providers;
        const KeySource *chosen;
    } cases[] = {
        {"a handle with tpm2", "handle:0x81000001", {"tpm2"}, provider},
        {"a plain PEM with a provider", plain.privatePath, {"default"}, provider},
        {"a missing file with a provider", folder.filePath("missing.pem"), {"tpm2"}, provider},
        {"no provider", "handle:0x81000001", {}, keyFile},
        {"an encrypted PKCS#8 PEM", encrypted, {"tpm2"}, keyFile},
        {"a traditional encrypted PEM", traditional, {"tpm2"}, keyFile},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keysource::chosenBy(options, c.name, c.providers), c.chosen);
        EXPECT_EQ(keysource::forKeySet("private_key", c.name, c.providers), c.chosen);
    }
    // Another source's manifest key is not a private key name.
    EXPECT_EQ(keysource::forKeySet("module", "handle:0x81000001", {"tpm2"}), keysource::byManifestKey("module"));
}

TEST(ProviderKeys, AProviderThatCannotBeLoadedIsRefusedWithOpenSslsReason)
{
    imagelib::Status why;
    EXPECT_EQ(imagelib::ProviderSet::load({"no-such-provider"}, &why), nullptr);
    EXPECT_FALSE(why.ok);
    EXPECT_TRUE(cli::errorText(why).startsWith("Error: cannot load the OpenSSL provider no-such-provider: error:"))
        << cli::errorText(why).toStdString();
    EXPECT_TRUE(cli::errorText(why).endsWith("\n"));
}

// The row's signer matches the key's public half against the key files,
// signs in the provider and hands back r || s that OpenSSL verifies.
TEST(ProviderKeys, TheSignerFindsItsPositionAndSignsInTheProvider)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    std::vector<PlainKey> keys;
    keysource::Values v;
    for (int i = 0; i < 8; ++i) {
        keys.push_back(plainKey(folder, QStringLiteral("k%1").arg(i)));
        v.publicKeyFiles << keys.back().publicPath;
    }
    imagelib::CollectingSink sink;
    v.sink = &sink;
    v.providers = QStringList{"default"};
    v.privateKeyFile = keys[6].privatePath;
    v.curveNid = kNidPrime256v1;
    imagelib::Status why;
    const auto signer = providerRow()->make(v, &why);
    ASSERT_NE(signer, nullptr) << cli::errorText(why).toStdString();
    imagelib::PublicKeySet set;
    ASSERT_TRUE(signer->publicKeys(kNidPrime256v1, &set));
    EXPECT_EQ(set.active, 6);
    ASSERT_EQ(set.keys.size(), 8);

    const QByteArray data("the signed region of an image");
    QByteArray signature;
    const imagelib::Status made = signer->signDigest(sha256(data), &signature);
    ASSERT_TRUE(made) << cli::errorText(made).toStdString();
    EXPECT_TRUE(verifiesRawSignature(keys[6].key.get(), data, signature));
    EXPECT_FALSE(verifiesRawSignature(keys[5].key.get(), data, signature));
    QString whyNot;
    EXPECT_FALSE(signer->signDeterministically(&whyNot));
    EXPECT_EQ(whyNot, "a provider key chooses its own nonce");
}

TEST(ProviderKeys, TheRowRefusesWhatItCannotSignWithTheWholeReason)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const PlainKey signing = plainKey(folder, "signing");
    const PlainKey other = plainKey(folder, "other");

    keysource::Values v;
    imagelib::CollectingSink sink;
    v.sink = &sink;
    v.providers = QStringList{"default"};
    v.curveNid = kNidPrime256v1;
    const auto refusal = [&](const keysource::Values &values) {
        imagelib::Status why;
        const auto signer = providerRow()->make(values, &why);
        if (signer) {
            imagelib::PublicKeySet set;
            why = signer->publicKeys(values.curveNid, &set);
        }
        return cli::errorText(why);
    };
    {
        SCOPED_TRACE("a public key file is no private key");
        v.privateKeyFile = signing.publicPath;
        EXPECT_EQ(refusal(v), "Error: no loaded provider (default) opens the private key " + signing.publicPath +
                                  ": it holds a public key only\n");
    }
    {
        SCOPED_TRACE("the image's curve is another");
        v.privateKeyFile = signing.privatePath;
        v.curveNid = kNidBrainpoolP256t1;
        EXPECT_EQ(refusal(v), "Error: the private key " + signing.privatePath +
                                  " of the provider default is not a key on brainpoolP256t1\n");
        v.curveNid = kNidPrime256v1;
    }
    {
        SCOPED_TRACE("no public key is its half");
        v.publicKeyFiles = QStringList{other.publicPath};
        EXPECT_EQ(refusal(v), "Error: the private key " + signing.privatePath + " matches none of the public keys\n");
    }

    // A release's key set: its public keys read already, its position told.
    keysource::Values run;
    run.keySetName = "rom";
    run.providers = QStringList{"default"};
    run.curveNid = kNidPrime256v1;
    run.privateKeyFile = signing.privatePath;
    QString error;
    QByteArray xy;
    imagelib::CollectingSink quiet;
    EC_Crypto ec(quiet, kNidPrime256v1);
    ASSERT_EQ(ec.GetPubKeyBin(other.key.get(), xy), 1);
    run.publicKeys.keys = {xy};
    ASSERT_EQ(ec.GetPubKeyBin(signing.key.get(), xy), 1);
    run.publicKeys.keys.append(xy);
    run.position = 0;
    keysource::RunSigner opened = providerRow()->openForRun(run);
    EXPECT_EQ(opened.signer, nullptr);
    EXPECT_EQ(opened.status.oneLine(),
              "the private key of key set \"rom\" matches public key 1, but active_keyindex is 0");
    run.position = -1;
    opened = providerRow()->openForRun(run);
    ASSERT_NE(opened.signer, nullptr) << opened.status.oneLine().toStdString();
    EXPECT_EQ(opened.keys.active, 1);
    run.providers = QStringList{"no-such-provider"};
    opened = providerRow()->openForRun(run);
    EXPECT_TRUE(opened.status.oneLine().startsWith("key set \"rom\": cannot load the OpenSSL provider no-such-provider: "))
        << opened.status.oneLine().toStdString();
}

} // namespace
