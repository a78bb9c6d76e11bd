// The provider key source: a private key that a loaded OpenSSL provider
// holds (a TPM key by its persistent handle, a TSS2 PEM file, a provider
// URI), opened through the providers' stores and signing inside the
// provider, with the public keys of PEM files it is matched against.
#include "crypto.h"
#include "ec_crypto.h"
#include "key_source.h"
#include "provider_keys.h"
#include "signature_forms.h"

#include <memory>
#include <utility>

namespace keysource {

namespace {

// The provider whose keys live in a TPM, whose ECC curves are NIST's (and
// BN, SM2): no brainpool.
const char kTpmProvider[] = "tpm2";

// A provider key with the set that holds it (the key is freed first).
class ProviderSigner : public imagelib::DigestSigner {
public:
    ProviderSigner(std::unique_ptr<imagelib::ProviderSet> set, imagelib::ProviderKey key, QString name)
        : set_(std::move(set)), key_(std::move(key)), name_(std::move(name))
    {
    }
    ~ProviderSigner() override
    {
        key_.key.reset(); // before the providers that hold it are unloaded
    }

    const QByteArray &publicXY() const { return key_.xy; }

    // The public key files of image_signer's run, matched against the key's
    // public half: the signing key's position is the last file equal to it.
    void readKeyFilesWith(QStringList paths, imagelib::MessageSink &sink,
                          std::function<imagelib::Status(const QString &)> check)
    {
        publicKeyPaths_ = std::move(paths);
        sink_ = &sink;
        checkKeyFile_ = std::move(check);
    }
    void answerFor(imagelib::PublicKeySet keys) { keys_ = std::move(keys); }

    imagelib::Status publicKeys(int curveNid, imagelib::PublicKeySet *keys) override
    {
        if (sink_ == nullptr) {
            *keys = keys_;
            return imagelib::Status::success();
        }
        imagelib::ErrorsApart out(*sink_);
        EC_Crypto ec(out);
        if (ec.SetCurveNID(curveNid) != 1)
            return out.failure(imagelib::FailureKind::Key);
        imagelib::PublicKeySet found;
        for (const QString &path : publicKeyPaths_) {
            if (checkKeyFile_) {
                const imagelib::Status checked = checkKeyFile_(path);
                if (!checked)
                    return checked;
            }
            QByteArray xy;
            if (ec.GetPubKeyBin(path, xy) != 1)
                return out.failure(imagelib::FailureKind::Key);
            found.keys.append(xy);
            if (xy == key_.xy)
                found.active = found.keys.size() - 1;
        }
        if (found.active < 0)
            return out.failure(imagelib::FailureKind::Key,
                               QStringLiteral("the private key %1 matches none of the public keys").arg(name_));
        keys_ = found;
        *keys = found;
        return imagelib::Status::success();
    }

    imagelib::Status signDigest(const QByteArray &digest, QByteArray *signature) override
    {
        if (sink_ != nullptr)
            sink_->say(QStringLiteral("Signing in the provider %1 with %2... \n").arg(key_.provider, name_), MSG_INFO);
        QByteArray der;
        const imagelib::Status signedIt = imagelib::signWithProviderKey(*set_, key_.key.get(), digest, &der);
        if (!signedIt)
            return signedIt;
        sigforms::RawSignature raw{};
        std::string why;
        if (!sigforms::derToRaw(reinterpret_cast<const uint8_t *>(der.constData()), static_cast<size_t>(der.size()),
                                raw, why))
            return imagelib::Status::fail(imagelib::FailureKind::Signature,
                                          QStringLiteral("the provider %1 returned no ECDSA signature: %2")
                                              .arg(key_.provider, QString::fromStdString(why)));
        const QByteArray rs(reinterpret_cast<const char *>(raw.data()), static_cast<int>(raw.size()));
        // Checked against the public half, outside the provider.
        QString error;
        const ossl::PKey pub = publicKeyFromXY(key_.curveNid, key_.xy, error);
        if (!pub)
            return imagelib::Status::fail(imagelib::FailureKind::Key,
                                          QStringLiteral("the public half of %1: %2").arg(name_, error));
        if (verifyDigestSignature(pub.get(), digest, rs) != 1)
            return imagelib::Status::fail(
                imagelib::FailureKind::Signature,
                QStringLiteral("the signature the provider %1 made does not verify with the key's public half")
                    .arg(key_.provider));
        if (sink_ != nullptr) {
            sink_->say("ECDSA signature generated.\n", MSG_INFO);
            sink_->say("Signature verification: ", MSG_INFO);
            sink_->say("SUCCESS \n", MSG_SUCCESS);
        }
        *signature = rs;
        return imagelib::Status::success();
    }

    bool signDeterministically(QString *why) override
    {
        *why = QStringLiteral("a provider key chooses its own nonce");
        return false;
    }

private:
    std::unique_ptr<imagelib::ProviderSet> set_;
    imagelib::ProviderKey key_;
    QString name_;
    QStringList publicKeyPaths_;
    imagelib::MessageSink *sink_ = nullptr;
    std::function<imagelib::Status(const QString &)> checkKeyFile_;
    imagelib::PublicKeySet keys_;
};

// Loads the providers and opens the private key, on the curve of the image:
// a TPM key is refused for brainpool before anything else.
std::unique_ptr<ProviderSigner> openSigner(const Values &v, imagelib::Status *why)
{
    std::unique_ptr<imagelib::ProviderSet> set = imagelib::ProviderSet::load(v.providers, why);
    if (!set)
        return nullptr;
    imagelib::ProviderKey key = imagelib::openProviderKey(*set, v.privateKeyFile, true, why);
    if (!key.key)
        return nullptr;
    const char *wanted = curveGroupName(v.curveNid);
    if (v.curveNid == kNidBrainpoolP256t1 && key.provider == QLatin1String(kTpmProvider)) {
        *why = imagelib::Status::fail(
            imagelib::FailureKind::Key,
            QStringLiteral("the TPM has no brainpool curve: the TPM key %1 signs P-256 images only "
                           "(algorithm 1), not brainpoolP256t1")
                .arg(v.privateKeyFile));
        return nullptr;
    }
    if (key.curveNid != v.curveNid || key.xy.isEmpty()) {
        *why = imagelib::Status::fail(
            imagelib::FailureKind::Key,
            QStringLiteral("the private key %1 of the provider %2 is not a key on %3")
                .arg(v.privateKeyFile, key.provider, QLatin1String(wanted ? wanted : "the image's curve")));
        return nullptr;
    }
    return std::make_unique<ProviderSigner>(std::move(set), std::move(key), v.privateKeyFile);
}

std::unique_ptr<imagelib::DigestSigner> makeProviderSigner(const Values &v, imagelib::Status *why)
{
    if (v.sink == nullptr) {
        *why = imagelib::Status::fail(imagelib::FailureKind::Internal,
                                      QStringLiteral("a provider key signer needs a sink for its messages"));
        return nullptr;
    }
    std::unique_ptr<ProviderSigner> signer = openSigner(v, why);
    if (!signer)
        return nullptr;
    signer->readKeyFilesWith(v.publicKeyFiles, *v.sink, v.checkKeyFile);
    return signer;
}

// Opens the key once for a release and settles its position among the key
// set's public keys.
RunSigner openProviderForRun(const Values &v)
{
    RunSigner run;
    run.at = RunSigner::At::File;
    imagelib::Status why;
    std::unique_ptr<ProviderSigner> signer = openSigner(v, &why);
    if (!signer) {
        run.status = imagelib::Status::fail(
            why.kind, QStringLiteral("key set \"%1\": %2").arg(v.keySetName, why.oneLine()), v.keySetName);
        return run;
    }
    int position = -1;
    for (int i = 0; i < v.publicKeys.keys.size(); ++i) {
        if (v.publicKeys.keys[i] == signer->publicXY())
            position = i;
    }
    QString error;
    if (position < 0)
        error = QStringLiteral("the private key %1 of key set \"%2\" matches none of its public keys")
                    .arg(v.privateKeyFile, v.keySetName);
    else if (v.position >= 0 && v.position != position)
        error = QStringLiteral("the private key of key set \"%1\" matches public key %2, but active_keyindex is %3")
                    .arg(v.keySetName)
                    .arg(position)
                    .arg(v.position);
    if (!error.isEmpty()) {
        run.status = imagelib::Status::fail(imagelib::FailureKind::Key, error, v.keySetName);
        return run;
    }
    run.keys.keys = v.publicKeys.keys;
    run.keys.active = position;
    signer->answerFor(run.keys);
    run.signer = std::move(signer);
    return run;
}

// With providers loaded, every private key name is a provider's but a PEM
// file under a password, which stays a key file's. A store URI
// ("handle:0x81000001") is the provider's whatever file of that name lies
// in the working folder: the store refuses such a look-alike, so that it is
// never signed with in the key's place.
bool ownsProviderKeyName(const QString &name, const QStringList &providers)
{
    if (providers.isEmpty())
        return false;
    const QString scheme = imagelib::uriScheme(name);
    if (!scheme.isEmpty() && scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return true;
    return !imagelib::isPasswordPemFile(name);
}

// key_generator's key pairs made inside the first provider loaded (P-256:
// a TPM has no brainpool curve), each private key in its provider's form.
class ProviderKeyPairs : public KeyPairMaker {
public:
    ProviderKeyPairs(const imagelib::ProviderSet &set, int count) : set_(set), count_(count) {}
    imagelib::Status make(const std::function<void()> &ready) override
    {
        if (ready)
            ready();
        for (int i = 0; i < count_; ++i) {
            imagelib::ProviderKey key;
            const imagelib::Status generated = imagelib::generateProviderEcKey(set_, set_.names().first(), &key);
            if (!generated)
                return generated;
            MadeKeyPair pair;
            pair.xy = key.xy;
            pair.privatePem = imagelib::providerPrivateKeyPem(set_, key.key.get());
            QString why;
            pair.publicKey = publicKeyFromXY(kNidPrime256v1, key.xy, why);
            pairs_.push_back(std::move(pair));
        }
        return imagelib::Status::success();
    }

private:
    const imagelib::ProviderSet &set_;
    int count_;
};

std::unique_ptr<KeyPairMaker> makeProviderKeyPairs(KeyPairRequest &request, imagelib::Status *why)
{
    if (request.providers == nullptr || request.providers->names().isEmpty()) {
        *why = imagelib::Status::fail(imagelib::FailureKind::Provider, QStringLiteral("no provider is loaded to make the keys in"));
        return nullptr;
    }
    return std::make_unique<ProviderKeyPairs>(*request.providers, request.count);
}

} // namespace

const SetKey kProviderValues[] = {
    textKey("private_key", SetKey::KeyName, &Values::privateKeyFile),
    setKey("providers", &Values::providers),
    {},
};

extern const KeySource kProvider;
constexpr KeySource kProvider = [] {
    KeySource row;
    row.name = "provider key";
    row.id = "provider";
    row.manifestKey = "private_key";
    row.optionChecks = {{
        {OptionCheck::Needs, "-bin", "Image file path is mandatory\n"},
        {OptionCheck::Needs, "-pubk", "Public key file path input is mandatory\n"},
        {OptionCheck::Needs, "-prvk", "Private key file path input is mandatory\n"},
        {OptionCheck::Refuses, "-pwd", "Password input is not useful for a provider key: its provider protects it\n"},
        {OptionCheck::HeaderFields, nullptr, nullptr},
    }};
    row.headsMissingOptions = true;
    row.needsEightKeys = true;
    row.signsOneAtATime = true;
    row.findsOwnPosition = true;
    row.choosesOwnNonce = true;
    row.nonceReason = "a provider key chooses its own nonce";
    row.attestedKind = "provider";
    row.setKeys = {"public_key", "providers"};
    row.takenBy = "a key set with a provider's private_key (providers)";
    row.make = makeProviderSigner;
    row.openForRun = openProviderForRun;
    row.ownsKeyName = ownsProviderKeyName;
    row.setValues = kProviderValues;
    row.keyPairOptions = {"--provider"};
    row.makeKeyPairs = makeProviderKeyPairs;
    return row;
}();

} // namespace keysource
