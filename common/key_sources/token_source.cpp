// The PKCS#11 token source: keys named by their key indexes, signing in the
// token (TokenSigner), and key pairs made in it for key_generator. The row
// opens the token itself from the options' plain values, for image_signer's
// run and image_release's alike.
#include "crypto.h"
#include "key_source.h"
#include "token_keygen.h"
#include "token_signer.h"

namespace keysource {

namespace {

// Which step of opening a token failed.
enum class TokenStep {
    Load,     // the module library
    Describe, // what the library, the slot and the token are
    Login,    // the login on its own
};

// Opens a set-up token: loads its module, then either says what it is on the
// token's sink (image_signer's transcript) or logs in and out, so that a
// refused PIN is told apart from a key the token lacks (image_release).
imagelib::Status openToken(Pkcs11Session &token, bool describe, TokenStep *failed)
{
    *failed = TokenStep::Load;
    const imagelib::Status loaded = loadTokenModule(token);
    if (!loaded)
        return loaded;
    *failed = describe ? TokenStep::Describe : TokenStep::Login;
    return describe ? describeToken(token) : checkTokenLogin(token);
}

// A token session and the signer over it: every key index of a version 2
// image, the one at position of a version 1 image. Its transcript goes to
// the run's sink, or nowhere (a release prints none of it).
class OwnedToken : public imagelib::DigestSigner {
public:
    explicit OwnedToken(const Values &v) : token(v)
    {
        token.setSink(v.sink != nullptr ? *v.sink : quiet);
        token.pin().copy(v.password);
    }
    imagelib::Status publicKeys(int curveNid, imagelib::PublicKeySet *out) override
    {
        if (answersFor) {
            *out = keys;
            return imagelib::Status::success();
        }
        return signer->publicKeys(curveNid, out);
    }
    imagelib::Status signDigest(const QByteArray &digest, QByteArray *signature) override
    {
        return signer->signDigest(digest, signature);
    }
    bool signDeterministically(QString *why) override { return signer->signDeterministically(why); }

    // The signer over the open token; false with why when the position names no key.
    bool choose(const Values &v, imagelib::Status *why)
    {
        const TokenKeyChoice chosen = chooseTokenKeys(v.headerVersion, v.keyIndexes, v.position < 0 ? 0 : v.position);
        if (chosen.keyIndexes.empty()) {
            *why = imagelib::Status::fail(imagelib::FailureKind::Usage,
                                          QStringLiteral("Active key index value is out of range ! "));
            return false;
        }
        signer = std::make_unique<TokenSigner>(token, chosen.keyIndexes, chosen.active, v.keyFound);
        return true;
    }

    imagelib::CollectingSink quiet;
    Pkcs11Session token;
    std::unique_ptr<TokenSigner> signer;
    bool answersFor = false; // the keys were read once: answered from keys
    imagelib::PublicKeySet keys;
};

std::unique_ptr<imagelib::DigestSigner> makeTokenSigner(const Values &v, imagelib::Status *why)
{
    if (v.modulePath.isEmpty()) {
        *why = imagelib::Status::fail(imagelib::FailureKind::Usage, QStringLiteral("the PKCS#11 key source has no module"));
        return nullptr;
    }
    auto opened = std::make_unique<OwnedToken>(v);
    TokenStep failed;
    const imagelib::Status session = openToken(opened->token, true, &failed);
    if (!session) {
        *why = session;
        return nullptr;
    }
    if (!opened->choose(v, why))
        return nullptr;
    return opened;
}

// Logs in to the token and reads the public key of every key index. A PIN
// the token refuses points at the PIN; anything else at the key set.
RunSigner openTokenForRun(const Values &v)
{
    RunSigner run;
    Values quiet = v;
    quiet.sink = nullptr;
    quiet.hasSlotIndex = true;
    auto opened = std::make_unique<OwnedToken>(quiet);
    TokenStep failed;
    const imagelib::Status session = openToken(opened->token, false, &failed);
    if (!session && failed == TokenStep::Load) {
        run.status = imagelib::Status::fail(session.kind,
                                            QStringLiteral("key set \"%1\": cannot load the PKCS#11 module %2: %3")
                                                .arg(v.keySetName, v.modulePath, pkcs11::reasonOf(session)),
                                            v.keySetName);
        return run;
    }
    if (!session) {
        if (session.kind == imagelib::FailureKind::Pin)
            run.at = RunSigner::At::Secret;
        run.status = imagelib::Status::fail(session.kind,
                                            QStringLiteral("key set \"%1\": cannot log in to the token: %2")
                                                .arg(v.keySetName, session.cause.isEmpty() ? session.sentence
                                                                                           : session.cause),
                                            v.keySetName);
        return run;
    }
    if (!opened->choose(quiet, &run.status))
        return run;
    const imagelib::Status named = opened->signer->publicKeys(v.curveNid, &opened->keys);
    if (!named) {
        // The token's reason names the key index it lacks.
        run.status = imagelib::Status::fail(named.kind,
                                            QStringLiteral("key set \"%1\": cannot read its public keys from the token: %2")
                                                .arg(v.keySetName, named.cause.isEmpty() ? named.sentence : named.cause),
                                            v.keySetName);
        return run;
    }
    opened->answersFor = true;
    run.keys = opened->keys;
    run.signer = std::move(opened);
    return run;
}

// key_generator's key pairs in the token of the module named.
std::unique_ptr<KeyPairMaker> makeTokenKeyPairs(KeyPairRequest &request, imagelib::Status *why)
{
    imagelib::CollectingSink quiet; // the reasons come back whole in each Status
    auto token = std::make_unique<Pkcs11Session>(request.token);
    token->setSink(quiet);
    const imagelib::Status loaded = loadTokenModule(*token);
    if (!loaded) {
        *why = imagelib::Status::fail(loaded.kind, QStringLiteral("cannot load the PKCS#11 module %1: %2")
                                                       .arg(request.token.modulePath, pkcs11::reasonOf(loaded)),
                                      request.token.modulePath);
        return nullptr;
    }
    token->pin().take(request.pin);
    return tokenkeys::keyPairMaker(std::move(token), request);
}

} // namespace

const SetKey kTokenValues[] = {
    setKey("key_index", &Values::keyIndexes),
    setKey("slot_index", &Values::slotIndex),
    {},
};

extern const KeySource kToken;
constexpr KeySource kToken = [] {
    KeySource row;
    row.name = "PKCS#11 token";
    row.id = "token";
    row.manifestKey = "module";
    row.choosingOptions = {"-m", "--module", "-ki", "--key-index"};
    row.secretName = "PIN";
    row.takesOptions = {"-si", "-pwd"};
    row.optionChecks = {{
        {OptionCheck::Needs, "-bin", "Image file path is mandatory\n"},
        {OptionCheck::Refuses, "-pubk", "Public key file input is not useful for PKCS#11 interface.\n"},
        {OptionCheck::Refuses, "-prvk", "Private key file input is not useful for PKCS#11 interface\n"},
        {OptionCheck::Needs, "-pwd", "Password option is mandatory for PKCS#11 interface login.\n"},
        {OptionCheck::HeaderFields, nullptr, nullptr},
        {OptionCheck::Needs, "-ki", "Key Index option is mandatory for PKCS#11 interface.\n"},
        {OptionCheck::Needs, "-m", "Module option is mandatory for PKCS#11 interface login.\n"},
    }};
    row.namesOwnKeys = true;
    row.signsOneAtATime = true;
    row.choosesOwnNonce = true;
    row.nonceReason = "a token chooses its own nonce";
    row.attestedKind = "token";
    row.setKeys = {"key_index", "slot_index", "pin_env", "pin_file"};
    row.secretKeys = {"pin_env", "pin_file"};
    row.takenBy = "a token key set (module)";
    row.noPublicKeyFiles = "a token key set takes its public keys from the token";
    row.fileWhat = "the module of key set \"%1\"";
    row.fileEndings = {".so", ".dll", ".dylib"};
    row.make = makeTokenSigner;
    row.openForRun = openTokenForRun;
    row.setValues = kTokenValues;
    row.keyPairOptions = {"-m", "--module"};
    row.keepsPrivateKeys = true;
    row.makeKeyPairs = makeTokenKeyPairs;
    return row;
}();

} // namespace keysource
