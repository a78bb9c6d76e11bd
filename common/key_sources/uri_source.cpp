// The PKCS#11 URI source: a private key in a token named by a PKCS#11 URI
// (RFC 7512) where a key file's path would stand (-prvk, a key set's
// private_key), signing in the token. The public keys are PEM files, as for
// a key file; the signing key's position is the one holding the token key's
// public half. The URI names the token and the key, and may name the module
// and the PIN's file; the PIN may also be given or asked for by the caller.
#include "crypto.h"
#include "ec_crypto.h"
#include "key_source.h"
#include "pkcs11_uri.h"
#include "token_keygen.h"
#include "token_session.h"
#include "uri_token.h"


namespace keysource {

namespace {

// A token key found by its URI, signing in the token. Every operation runs
// a session cycle of its own; the token's transcript stays in its sink.
class UriSigner : public imagelib::DigestSigner {
public:
    explicit UriSigner(const QString &module) : token(moduleOptions(module)) { token.setSink(transcript); }
    ~UriSigner() override = default;
    UriSigner(const UriSigner &) = delete;
    UriSigner &operator=(const UriSigner &) = delete;

    imagelib::Status publicKeys(int curveNid, imagelib::PublicKeySet *out) override
    {
        if (curveNid != curve)
            return imagelib::Status::fail(
                imagelib::FailureKind::Key,
                QStringLiteral("the image asks for curve %1, the token key was read on curve %2").arg(curveNid).arg(curve));
        *out = keys;
        return imagelib::Status::success();
    }
    imagelib::Status signDigest(const QByteArray &digest, QByteArray *signature) override
    {
        return guardToken([&] {
            QByteArray produced;
            const imagelib::Status signedIt = token.signNamed(digest, key, &produced);
            if (!signedIt)
                return imagelib::Status::fail(signedIt.kind, QStringLiteral("the token key %1 did not sign: %2")
                                                                 .arg(described, pkcs11::reasonOf(signedIt)));
            *signature = produced;
            return imagelib::Status::success();
        });
    }
    bool signDeterministically(QString *why) override
    {
        *why = QStringLiteral("a token chooses its own nonce");
        return false;
    }

    static imagelib::TokenOptions moduleOptions(const QString &module)
    {
        imagelib::TokenOptions options;
        options.hasModule = true;
        options.modulePath = module;
        return options;
    }

    imagelib::CollectingSink transcript;
    Pkcs11Session token;
    Pkcs11Session::KeyName key;     // as found: its CKA_ID and CKA_LABEL
    QString described;        // the key as a reason names it
    int curve = 0;
    imagelib::PublicKeySet keys;
};

// What opening a URI key gave: the signer, or the reason and where it points.
struct Opened {
    std::unique_ptr<UriSigner> signer;
    QString error;
    RunSigner::At at = RunSigner::At::KeySet;
    imagelib::FailureKind kind = imagelib::FailureKind::Token;
};

Opened refused(const QString &error, RunSigner::At at = RunSigner::At::KeySet,
               imagelib::FailureKind kind = imagelib::FailureKind::Token)
{
    Opened o;
    o.error = error;
    o.at = at;
    o.kind = kind;
    return o;
}

// The module of the URI: its module-path, its module-name's library, else the
// caller's (-m, a key set's module).
imagelib::Status uriModule(const pkcs11uri::KeyUri &uri, const QString &fallback, QString *module)
{
    const imagelib::Status named = pkcs11uri::moduleOfUri(uri, module);
    if (!named)
        return named;
    if (module->isEmpty())
        *module = fallback;
    if (module->isEmpty())
        return imagelib::Status::fail(imagelib::FailureKind::Usage,
                                      QStringLiteral("the key name names no module: add module-path=PATH to it, or "
                                                     "give the module (-m, a key set's module)"));
    return imagelib::Status::success();
}

// The PIN asked by the caller, its refusal as a reason of this source.
pkcs11uri::UriPin askedPin(const QString &folder,
                           const std::function<imagelib::Status(const QString &, QByteArray *)> &ask,
                           const QString &prompt)
{
    pkcs11uri::UriPin pin;
    pin.folder = folder;
    if (ask)
        pin.ask = [ask, prompt](const QString &named, QByteArray *answer) {
            const imagelib::Status asked = ask(prompt.isEmpty() ? named : prompt.arg(named), answer);
            if (asked)
                return asked;
            return imagelib::Status::fail(imagelib::FailureKind::Usage, asked.oneLine());
        };
    return pin;
}

// Finds the token and the key the URI names, logs in with the PIN, and
// settles the key's position among publicKeys (X || Y forms on the curve).
Opened openUriKey(const Values &v, const QVector<QByteArray> &publicKeys)
{
    pkcs11uri::KeyUri uri;
    const QString problem = uri.read(v.privateKeyFile);
    if (!problem.isEmpty())
        return refused(problem, RunSigner::At::File);

    QString module;
    const imagelib::Status named = uriModule(uri, v.modulePath, &module);
    if (!named)
        return refused(named.sentence, RunSigner::At::File, named.kind);

    auto opened = std::make_unique<UriSigner>(module);
    Pkcs11Session &token = opened->token;
    const imagelib::Status loaded = loadTokenModule(token);
    if (!loaded)
        return refused(QStringLiteral("cannot load the PKCS#11 module %1: %2").arg(module, pkcs11::reasonOf(loaded)),
                       RunSigner::At::File);

    // The PIN: the key name's file (a relative one is the caller's folder's,
    // a manifest's for a release), the caller's, or asked.
    token.pin().copy(v.password);
    const pkcs11uri::UriPin pin = askedPin(v.workingFolder, v.askSecret, QStringLiteral("Enter the PIN of token %1: "));
    pkcs11uri::OpenedUriToken chosen;
    const imagelib::Status found = pkcs11uri::openUriToken(token, uri, pin, &chosen);
    if (!found)
        return refused(found.sentence,
                       chosen.failed == pkcs11uri::UriTokenStep::Pin        ? RunSigner::At::Secret
                       : chosen.failed == pkcs11uri::UriTokenStep::Choosing ? RunSigner::At::File
                                                                             : RunSigner::At::KeySet,
                       found.kind);
    const QString &tokenText = chosen.named;

    Pkcs11Session::KeyName name;
    name.hasId = uri.hasId();
    name.id = uri.id();
    name.hasLabel = uri.hasLabel();
    name.label = uri.label();
    int count = 0;
    QByteArray xy;
    const imagelib::Status searched =
        guardToken([&] { return token.findNamedKey(name, v.curveNid, &count, &opened->key, &xy); });
    if (!searched) {
        if (searched.kind == imagelib::FailureKind::Pin)
            return refused(QStringLiteral("cannot log in to token %1: %2").arg(tokenText, pkcs11::reasonOf(searched)),
                           RunSigner::At::Secret, imagelib::FailureKind::Pin);
        return refused(QStringLiteral("cannot read the key of token %1: %2").arg(tokenText, pkcs11::reasonOf(searched)));
    }
    const QString keyText = uri.keyAttributes().isEmpty() ? QStringLiteral("the key name") : uri.keyAttributes();
    if (count == 0)
        return refused(QStringLiteral("no private key of token %1 matches %2").arg(tokenText, keyText),
                       RunSigner::At::File);
    if (count > 1)
        return refused(QStringLiteral("%1 private keys of token %2 match %3: name one (object=, id=)")
                           .arg(count)
                           .arg(tokenText, keyText),
                       RunSigner::At::File);

    opened->described = QStringLiteral("\"%1\" (ID 0x%2) of token %3")
                            .arg(QString::fromUtf8(opened->key.label), QString::fromLatin1(opened->key.id.toHex()),
                                 tokenText);
    int position = -1;
    for (int i = 0; i < publicKeys.size(); ++i) {
        if (publicKeys[i] == xy)
            position = i;
    }
    if (position < 0)
        return refused(QStringLiteral("the token key %1 matches none of the %2 public key(s) given")
                           .arg(opened->described)
                           .arg(publicKeys.size()),
                       RunSigner::At::File);
    opened->curve = v.curveNid;
    opened->keys.keys = publicKeys;
    opened->keys.active = position;
    Opened o;
    o.signer = std::move(opened);
    return o;
}

// The public keys of the PEM files, on the run's curve, each vetted first
// by the caller's check.
imagelib::Status readPublicKeys(const Values &v, QVector<QByteArray> *keys)
{
    imagelib::CollectingSink quiet;
    imagelib::ErrorsApart out(v.sink ? *v.sink : quiet);
    EC_Crypto ec(out);
    if (ec.SetCurveNID(v.curveNid) != 1)
        return out.failure();
    for (const QString &path : v.publicKeyFiles) {
        if (v.checkKeyFile) {
            const imagelib::Status checked = v.checkKeyFile(path);
            if (!checked)
                return checked;
        }
        QByteArray key;
        if (ec.GetPubKeyBin(path, key) != 1)
            return out.failure();
        keys->append(key);
    }
    return imagelib::Status::success();
}

std::unique_ptr<imagelib::DigestSigner> makeUriSigner(const Values &v, imagelib::Status *why)
{
    QVector<QByteArray> keys;
    const imagelib::Status read = readPublicKeys(v, &keys);
    if (!read) {
        *why = read;
        return nullptr;
    }
    Opened o = openUriKey(v, keys);
    if (!o.signer) {
        *why = imagelib::Status::fail(o.kind, o.error);
        return nullptr;
    }
    if (v.sink != nullptr)
        v.sink->line(QStringLiteral("PKCS#11 key: %1, public key %2 of %3")
                         .arg(o.signer->described)
                         .arg(o.signer->keys.active)
                         .arg(o.signer->keys.keys.size()));
    return std::move(o.signer);
}

// A release's signer for the key set: the position found must be the one
// the manifest gives, when it gives one.
RunSigner openUriForRun(const Values &v)
{
    RunSigner run;
    Opened o = openUriKey(v, v.publicKeys.keys);
    if (o.signer && v.position >= 0 && v.position != o.signer->keys.active)
        o = refused(QStringLiteral("the token key %1 matches public key %2, but active_keyindex is %3")
                        .arg(o.signer->described)
                        .arg(o.signer->keys.active)
                        .arg(v.position));
    if (!o.signer) {
        run.status = imagelib::Status::fail(o.kind, QStringLiteral("key set \"%1\": %2").arg(v.keySetName, o.error),
                                            v.keySetName);
        run.at = o.at;
        return run;
    }
    run.keys = o.signer->keys;
    run.signer = std::move(o.signer);
    return run;
}

bool ownsUri(const QString &name, const QStringList &providers)
{
    (void)providers; // a URI is a token's whatever providers a run loads
    return pkcs11uri::isUri(name);
}

KeyNameFacts readUri(const QString &name)
{
    pkcs11uri::KeyUri uri;
    KeyNameFacts facts;
    facts.problem = uri.read(name);
    if (facts.problem.isEmpty()) {
        facts.secretFile = uri.pinFile();
        facts.module = uri.modulePath();
        facts.keyAttributes = uri.keyAttributes();
        const imagelib::Status named = pkcs11uri::moduleOfUri(uri, &facts.moduleFile);
        if (!named)
            facts.moduleProblem = named.sentence;
    }
    return facts;
}

// key_generator's key pairs in the token the URI names (its key attributes
// refused by the caller), its PIN from the URI's file, the request, or asked.
std::unique_ptr<KeyPairMaker> makeUriKeyPairs(KeyPairRequest &request, imagelib::Status *why)
{
    pkcs11uri::KeyUri uri;
    const QString problem = uri.read(request.tokenName);
    if (!problem.isEmpty()) {
        *why = imagelib::Status::fail(imagelib::FailureKind::Usage, problem);
        return nullptr;
    }
    QString module;
    *why = uriModule(uri, request.token.modulePath, &module);
    if (!*why)
        return nullptr;
    imagelib::TokenOptions options = request.token;
    options.modulePath = module;
    imagelib::CollectingSink quiet; // the reasons come back whole in each Status
    auto token = std::make_unique<Pkcs11Session>(options);
    token->setSink(quiet);
    const imagelib::Status loaded = loadTokenModule(*token);
    if (!loaded) {
        *why = imagelib::Status::fail(loaded.kind, QStringLiteral("cannot load the PKCS#11 module %1: %2")
                                                       .arg(module, pkcs11::reasonOf(loaded)),
                                      module);
        return nullptr;
    }
    token->pin().take(request.pin);
    pkcs11uri::OpenedUriToken chosen;
    *why = pkcs11uri::openUriToken(*token, uri, askedPin(QString(), request.askSecret, QString()), &chosen);
    if (!*why)
        return nullptr;
    *why = imagelib::Status::success();
    return tokenkeys::keyPairMaker(std::move(token), request);
}

} // namespace

// The key name, and a key set's module when the URI names none (a text:
// the module as written).
const SetKey kUriValues[] = {
    textKey("private_key", SetKey::KeyName, &Values::privateKeyFile),
    textKey("module", SetKey::Path, &Values::modulePath),
    {},
};

extern const KeySource kUri;
constexpr KeySource kUri = [] {
    KeySource row;
    row.name = "PKCS#11 URI key";
    row.id = "pkcs11_uri";
    row.manifestKey = "private_key";
    row.secretName = "PIN";
    row.takesOptions = {"-pwd", "-m"};
    row.optionChecks = {{
        {OptionCheck::Needs, "-bin", "Image file path is mandatory\n"},
        {OptionCheck::Needs, "-pubk", "Public key file path input is mandatory\n"},
        {OptionCheck::Refuses, "-ki", "Key index input is not useful with a pkcs11: key name: the URI names the key\n"},
        {OptionCheck::Refuses, "-si",
         "Slot index input is not useful with a pkcs11: key name: the URI names the token (token=, serial=, "
         "slot-id=)\n"},
        {OptionCheck::HeaderFields, nullptr, nullptr},
    }};
    row.headsMissingOptions = true;
    row.needsEightKeys = true;
    row.signsOneAtATime = true;
    row.findsOwnPosition = true;
    row.choosesOwnNonce = true;
    row.nonceReason = "a token chooses its own nonce";
    row.attestedKind = "pkcs11_uri";
    row.setKeys = {"public_key", "module", "pin_env", "pin_file"};
    row.secretKeys = {"pin_env", "pin_file"};
    row.takenBy = "a key set with a pkcs11: private_key";
    row.make = makeUriSigner;
    row.openForRun = openUriForRun;
    row.ownsKeyName = ownsUri;
    row.keyNameScheme = "pkcs11";
    row.setValues = kUriValues;
    row.readKeyName = readUri;
    row.keepsPrivateKeys = true;
    row.makeKeyPairs = makeUriKeyPairs;
    return row;
}();

} // namespace keysource
