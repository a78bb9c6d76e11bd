// The PKCS#11 token source: keys named by their key indexes, signing in the
// token (TokenSigner). The caller sets the token up (its module, slot and
// PIN); the row opens it, for image_signer's run and image_release's alike.
#include "crypto.h"
#include "key_source.h"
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
imagelib::Status openToken(sPKCS11 &token, bool describe, TokenStep *failed)
{
    *failed = TokenStep::Load;
    const imagelib::Status loaded = loadTokenModule(token);
    if (!loaded)
        return loaded;
    *failed = describe ? TokenStep::Describe : TokenStep::Login;
    return describe ? describeToken(token) : checkTokenLogin(token);
}

// The signer over an open token: every key index of a version 2 image, the
// one at position of a version 1 image.
std::unique_ptr<TokenSigner> signerOver(sPKCS11 &token, const Values &v, imagelib::Status *why)
{
    const TokenKeyChoice keys = chooseTokenKeys(v.headerVersion, v.keyIndexes, v.position < 0 ? 0 : v.position);
    if (keys.keyIndexes.empty()) {
        *why = imagelib::Status::failure(QStringLiteral("Error: Active key index value is out of range ! \n"));
        return nullptr;
    }
    return std::make_unique<TokenSigner>(token, keys.keyIndexes, keys.active, v.keyFound);
}

std::unique_ptr<imagelib::DigestSigner> makeTokenSigner(const Values &v, imagelib::Status *why)
{
    if (v.token == nullptr) {
        *why = imagelib::Status::failure(QStringLiteral("Error: no token is open for the PKCS#11 key source\n"));
        return nullptr;
    }
    TokenStep failed;
    const imagelib::Status opened = openToken(*v.token, true, &failed);
    if (!opened) {
        *why = opened;
        return nullptr;
    }
    return signerOver(*v.token, v, why);
}

// A token opened for a whole release: logged in to once to read its keys,
// which it answers for from then on; it signs in the token.
class RunToken : public imagelib::DigestSigner {
public:
    RunToken() { token.setSink(sink); }
    ~RunToken() override { wipe(token.pin); }
    imagelib::Status publicKeys(int curveNid, imagelib::PublicKeySet *out) override
    {
        (void)curveNid; // the keys were read on the set's curve
        *out = keys;
        return imagelib::Status::success();
    }
    imagelib::Status signDigest(const QByteArray &digest, QByteArray *signature) override
    {
        return signer->signDigest(digest, signature);
    }
    bool signDeterministically(QString *why) override { return signer->signDeterministically(why); }

    imagelib::CollectingSink sink; // the token's transcript: a release prints none of it
    sPKCS11 token;
    std::unique_ptr<TokenSigner> signer;
    imagelib::PublicKeySet keys;
};

// Logs in to the token and reads the public key of every key index. A PIN
// the token refuses points at the PIN; anything else at the key set.
RunSigner openTokenForRun(const Values &v)
{
    RunSigner run;
    auto opened = std::make_unique<RunToken>();
    sPKCS11 &token = opened->token;
    token.modulePath = v.modulePath;
    token.hasModule = true;
    token.pin = QString::fromUtf8(v.password);
    token.slotIndex = v.slotIndex;
    token.hasSlotIndex = true;
    TokenStep failed;
    const imagelib::Status session = openToken(token, false, &failed);
    if (!session && failed == TokenStep::Load) {
        run.status = imagelib::Status::failure(QStringLiteral("key set \"%1\": cannot load the PKCS#11 module %2: %3")
                                                   .arg(v.keySetName, v.modulePath, session.oneLine()));
        return run;
    }
    if (!session) {
        if (token.failedCode().startsWith(QLatin1String("CKR_PIN")))
            run.at = RunSigner::At::Secret;
        run.status = imagelib::Status::failure(
            QStringLiteral("key set \"%1\": cannot log in to the token: %2")
                .arg(v.keySetName, token.failedCode().isEmpty() ? session.oneLine() : token.failedCode()));
        return run;
    }
    opened->signer = signerOver(token, v, &run.status);
    if (!opened->signer)
        return run;
    const imagelib::Status named = opened->signer->publicKeys(v.curveNid, &opened->keys);
    if (!named) {
        // The token's reason names the key index it lacks.
        run.status = imagelib::Status::failure(QStringLiteral("key set \"%1\": cannot read its public keys from the token: %2")
                                                   .arg(v.keySetName, named.cause.isEmpty() ? named.oneLine() : named.cause));
        return run;
    }
    run.keys = opened->keys;
    run.signer = std::move(opened);
    return run;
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
    return row;
}();

} // namespace keysource
