// The key source registry: how a run's options and a manifest's key set
// choose a source, what each source tells the front ends, and the signers
// its rows make.
#include "status_text.h"
#include "command_source.h"
#include "crypto.h"
#include "key_source.h"
#include "pkcs11_uri.h"
#include "status_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using keysource::KeySource;

TEST(KeySources, OptionsAndManifestKeysChooseOneSource)
{
    const KeySource *token = keysource::byManifestKey("module");
    const KeySource *command = keysource::byManifestKey("sign_command");
    const KeySource *keyFile = keysource::byManifestKey("private_key");
    ASSERT_NE(token, nullptr);
    ASSERT_NE(command, nullptr);
    ASSERT_NE(keyFile, nullptr);
    EXPECT_EQ(keyFile, &keysource::defaultSource());
    EXPECT_EQ(keysource::byManifestKey("public_key"), nullptr);

    const struct {
        QStringList options;
        const KeySource *chosen;
    } cases[] = {
        {{"-bin", "-pubk", "-prvk", "-pwd"}, keyFile},
        {{"-bin", "-KI", "-pwd"}, token}, // names compare without letter case
        {{"-bin", "--module", "-ki"}, token},
        {{"-bin", "-pubk", "--Sign-Command"}, command},
        {{"-bin", "-pubk", "-dgst"}, nullptr}, // a prepared image has no signer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        EXPECT_EQ(keysource::chosenBy(c.options), c.chosen);
    }
    // Every row names itself where a manifest would; a row that owns key
    // names is found by the name, and a plain file name stays a key file's.
    for (const KeySource *row : keysource::all()) {
        if (row->ownsKeyName == nullptr) {
            EXPECT_EQ(keysource::byManifestKey(row->manifestKey), row);
        }
    }
    EXPECT_EQ(keysource::forKeySet("private_key", "keys/privateKey.pem"), keyFile);
    EXPECT_EQ(keysource::chosenBy({"-bin", "-pubk", "-prvk", "-pwd"}, "keys/privateKey.pem"), keyFile);
}

// What the front ends ask of a source instead of asking which kind it is.
TEST(KeySources, EachSourceSaysWhatTheRunMustDoForIt)
{
    const KeySource *token = keysource::byManifestKey("module");
    const KeySource *keyFile = keysource::byManifestKey("private_key");
    const KeySource *command = keysource::byManifestKey("sign_command");
    // A token names its own keys, signs a set of fewer than eight, one image at a time.
    EXPECT_TRUE(token->namesOwnKeys && !token->needsEightKeys && token->signsOneAtATime);
    EXPECT_FALSE(keyFile->namesOwnKeys || command->namesOwnKeys);
    EXPECT_FALSE(keyFile->signsOneAtATime || command->signsOneAtATime);
    // Only a command is handed each image's staged file.
    EXPECT_TRUE(command->signerPerImage);
    EXPECT_FALSE(keyFile->signerPerImage || token->signerPerImage);
    // Only a private key can find its position in a set of eight.
    EXPECT_TRUE(keyFile->findsOwnPosition);
    EXPECT_FALSE(token->findsOwnPosition || command->findsOwnPosition);
    // Only a key file's signatures can be made again byte for byte.
    EXPECT_FALSE(keyFile->choosesOwnNonce);
    EXPECT_TRUE(token->choosesOwnNonce && command->choosesOwnNonce);
    EXPECT_STREQ(keyFile->secretName, "password");
    EXPECT_STREQ(token->secretName, "PIN");
    EXPECT_EQ(command->secretName, nullptr);
}

// A manifest key a source takes but cannot read would be dropped without a
// word: every key of its own has a reader, and so has a manifest key that
// names no file.
TEST(KeySources, EveryManifestValueOfASourceHasItsReader)
{
    for (const KeySource *row : keysource::all()) {
        SCOPED_TRACE(row->name);
        if (row->fileWhat == nullptr) {
            EXPECT_NE(row->setValue(row->manifestKey), nullptr);
        }
        for (const char *key : row->setKeys) {
            if (key == nullptr || qstrcmp(key, "public_key") == 0)
                continue;
            const bool secret = (row->secretKeys[0] && qstrcmp(key, row->secretKeys[0]) == 0) ||
                                (row->secretKeys[1] && qstrcmp(key, row->secretKeys[1]) == 0);
            EXPECT_EQ(row->setValue(key) != nullptr, !secret) << key;
        }
    }
}

TEST(KeySources, AMissingValueIsRefusedWithTheWholeReason)
{
    keysource::Values none;
    for (const char *key : {"private_key", "module", "sign_command"}) {
        SCOPED_TRACE(key);
        imagelib::Status why;
        EXPECT_EQ(keysource::byManifestKey(key)->make(none, &why), nullptr);
        EXPECT_FALSE(why.ok);
        EXPECT_TRUE(cli::errorText(why).startsWith("Error: ")) << cli::errorText(why).toStdString();
    }
}

// The command row makes its signer from the one construction of the
// command's settings, which image_release uses for each image too.
TEST(KeySources, TheCommandSignerAnswersForTheKeysAtItsPosition)
{
    keysource::Values v;
    v.command = "false";
    v.curveNid = kNidBrainpoolP256t1;
    v.position = 5;
    for (int i = 0; i < 8; ++i)
        v.publicKeys.keys.append(QByteArray(64, char('a' + i)));
    const imagelib::CommandSignerSettings settings = keysource::commandSignerSettings(v);
    EXPECT_EQ(settings.command, "false");
    EXPECT_EQ(settings.keyIndex, 5u);
    EXPECT_EQ(settings.curveNid, kNidBrainpoolP256t1);

    imagelib::Status why;
    const auto signer = keysource::byManifestKey("sign_command")->make(v, &why);
    ASSERT_NE(signer, nullptr) << cli::errorText(why).toStdString();
    imagelib::PublicKeySet keys;
    ASSERT_TRUE(signer->publicKeys(kNidBrainpoolP256t1, &keys));
    EXPECT_EQ(keys.keys, v.publicKeys.keys);
    EXPECT_EQ(keys.active, 5);
    // The signature would be checked with the key at the position, which
    // here is no point on the curve: refused before the command runs.
    QByteArray signature;
    const imagelib::Status signed_ = signer->signDigest(QByteArray(32, '\x01'), &signature);
    EXPECT_FALSE(signed_.ok);
    EXPECT_TRUE(cli::errorText(signed_).startsWith("Error: public key 5 ")) << cli::errorText(signed_).toStdString();
}

// A PKCS#11 URI where a key file's path stands chooses the token key it
// names; any other value stays a key file's, whatever options come with it.
TEST(KeySources, APkcs11UriNamesATokenKeyWhereAKeyFileWouldStand)
{
    const KeySource *keyFile = keysource::byManifestKey("private_key");
    const KeySource *uri = keysource::forKeySet("private_key", "pkcs11:token=t;object=k");
    ASSERT_NE(uri, nullptr);
    ASSERT_NE(uri, keyFile);
    EXPECT_EQ(keysource::chosenBy({"-bin", "-pubk", "-prvk"}, "PKCS11:object=k"), uri);
    EXPECT_EQ(keysource::chosenBy({"-bin", "-pubk", "-prvk", "-m"}, "pkcs11:object=k"), uri); // -m: only its module
    EXPECT_EQ(keysource::chosenBy({"-bin", "-pubk", "-prvk"}, "pkcs11.pem"), keyFile);
    EXPECT_EQ(keysource::forKeySet("private_key", "keys/pkcs11:k.pem"), keyFile);
    // Its public keys are files; the token key's position is found among them.
    EXPECT_FALSE(uri->namesOwnKeys);
    EXPECT_TRUE(uri->findsOwnPosition && uri->needsEightKeys && uri->signsOneAtATime && uri->choosesOwnNonce);
    EXPECT_STREQ(uri->secretName, "PIN");

    const keysource::KeyNameFacts withFile = uri->readKeyName("pkcs11:object=k?pin-source=file:/run/pin");
    EXPECT_TRUE(withFile.problem.isEmpty()) << withFile.problem.toStdString();
    EXPECT_EQ(withFile.secretFile, "/run/pin");
    const keysource::KeyNameFacts withPin = uri->readKeyName("pkcs11:object=k?pin-value=4321");
    EXPECT_EQ(withPin.problem, QString::fromUtf8(pkcs11uri::kPinValueRefusal));
    EXPECT_TRUE(withPin.secretFile.isEmpty());
}

// A row claims key names by a rule of its own, so the table's order decides
// nothing: a kind with a URI scheme of its own (a trial row here) owns its
// names wherever it stands, after the provider row too, which takes every
// other name once a provider is loaded.
TEST(KeySources, KeyNamesAreClaimedWhateverTheOrderOfTheRows)
{
    KeySource trial;
    trial.name = "trial key";
    trial.id = "trial";
    trial.manifestKey = "private_key";
    trial.keyNameScheme = "trial";
    trial.ownsKeyName = [](const QString &name, const QStringList &) {
        return name.startsWith(QLatin1String("trial:"), Qt::CaseInsensitive);
    };
    std::vector<const KeySource *> rows = keysource::all();
    rows.push_back(&trial);
    const KeySource *uri = keysource::forKeySet("private_key", "pkcs11:object=k");
    const auto provider = std::find_if(rows.begin(), rows.end(), [](const KeySource *row) {
        return QLatin1String(row->id) == QLatin1String("provider");
    });
    ASSERT_NE(provider, rows.end());
    const struct {
        const char *name;
        QStringList providers;
        const KeySource *owner;
    } cases[] = {
        {"pkcs11:object=k", {"tpm2"}, uri},
        {"PKCS11:object=k", {}, uri},
        {"trial:k", {"tpm2"}, &trial},
        {"Trial:k", {}, &trial},
        {"handle:0x81000001", {"tpm2"}, *provider},
        {"handle:0x81000001", {}, nullptr},
        {"keys/k.pem", {}, nullptr},
    };
    std::sort(rows.begin(), rows.end());
    do {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + c.providers.join(',').toStdString() + ", rows from " +
                         rows.front()->id);
            ASSERT_EQ(keysource::owningKeyName(c.name, c.providers, rows), c.owner);
        }
    } while (std::next_permutation(rows.begin(), rows.end()));
}

// key_generator asks the table which row makes its key pairs: by its
// options, or by the scheme of the token's name, whatever the row order.
TEST(KeySources, KeyPairsAreMadeByTheRowTheOptionsOrTheTokenNameChoose)
{
    const KeySource *token = keysource::byManifestKey("module");
    const KeySource *uri = keysource::forKeySet("private_key", "pkcs11:");
    const KeySource *provider = keysource::forKeySet("private_key", "handle:0x81000001", {"tpm2"});
    ASSERT_NE(provider, nullptr);
    std::vector<const KeySource *> rows = keysource::all();
    std::sort(rows.begin(), rows.end());
    do {
        EXPECT_EQ(keysource::makingKeyPairs({"-m", "-ki"}, QString(), rows), token);
        EXPECT_EQ(keysource::makingKeyPairs({"--Module"}, QString(), rows), token);
        EXPECT_EQ(keysource::makingKeyPairs({"-m"}, "PKCS11:token=fst;module-path=/m.so", rows), uri);
        EXPECT_EQ(keysource::makingKeyPairs({"--provider", "-n"}, QString(), rows), provider);
        EXPECT_EQ(keysource::makingKeyPairs({"-n", "-pwd"}, QString(), rows), nullptr); // key files
    } while (std::next_permutation(rows.begin(), rows.end()));
    // What key_generator does with the pairs follows the row, not its kind.
    EXPECT_TRUE(token->keepsPrivateKeys);
    EXPECT_TRUE(uri->keepsPrivateKeys);
    EXPECT_FALSE(provider->keepsPrivateKeys);

    // A module that does not load is refused with its reason, nothing made.
    keysource::KeyPairRequest request;
    request.token.modulePath = "/nonexistent/libnone.so";
    request.token.keyIndexes = {1};
    request.count = 1;
    imagelib::Status why;
    EXPECT_EQ(token->makeKeyPairs(request, &why), nullptr);
    EXPECT_EQ(why.kind, imagelib::FailureKind::Token);
    EXPECT_EQ(cli::errorText(why).toStdString(),
              "Error: cannot load the PKCS#11 module /nonexistent/libnone.so: cannot load the module "
              "/nonexistent/libnone.so: /nonexistent/libnone.so: cannot open shared object file: No such file or "
              "directory\n");
    // A provider row with no provider loaded makes nothing.
    EXPECT_EQ(provider->makeKeyPairs(request, &why), nullptr);
    EXPECT_EQ(why.kind, imagelib::FailureKind::Provider);
}

TEST(KeySources, AUriKeyIsRefusedBeforeAnyModuleIsLoaded)
{
    const KeySource *uri = keysource::forKeySet("private_key", "pkcs11:");
    const struct {
        const char *name;
        const char *refusal;
    } cases[] = {
        {"pkcs11:object=k;bogus=1", "Error: the key name has an unknown attribute \"bogus\"\n"},
        {"pkcs11:object=k", "Error: the key name names no module: add module-path=PATH to it, or give the module "
                            "(-m, a key set's module)\n"},
        {"pkcs11:object=k?module-path=/nonexistent/libnone.so",
         "Error: cannot load the PKCS#11 module /nonexistent/libnone.so: cannot load the module "
         "/nonexistent/libnone.so: /nonexistent/libnone.so: cannot open shared object file: No such file or "
         "directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        keysource::Values v;
        v.privateKeyFile = c.name;
        v.curveNid = kNidPrime256v1;
        imagelib::Status why;
        EXPECT_EQ(uri->make(v, &why), nullptr);
        EXPECT_EQ(cli::errorText(why).toStdString(), c.refusal);
    }
}

} // namespace
