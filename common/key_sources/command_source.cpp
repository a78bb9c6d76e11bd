// The signing command source: a command line that reads the digest and
// prints the signature (imagelib::CommandSigner), with the public keys of
// PEM files.
#include "command_source.h"

#include "external_command.h"
#include "key_source.h"

namespace keysource {

imagelib::CommandSignerSettings commandSignerSettings(const Values &v)
{
    imagelib::CommandSignerSettings settings;
    settings.command = v.command;
    settings.curveNid = v.curveNid;
    settings.keyIndex = static_cast<uint32_t>(v.position);
    settings.keySet = v.publicKeys;
    settings.keySet.active = v.position;
    if (v.position >= 0 && v.position < v.publicKeys.keys.size())
        settings.publicKey = v.publicKeys.keys[v.position];
    settings.workingFolder = v.workingFolder;
    for (const QString &name : v.withheldVariables)
        settings.withheld.push_back(name.toLocal8Bit());
    if (v.timeoutSeconds >= 0)
        settings.timeoutSeconds = v.timeoutSeconds;
    return settings;
}

namespace {

std::unique_ptr<imagelib::DigestSigner> makeCommandSigner(const Values &v, imagelib::Status *why)
{
    if (v.command.isEmpty()) {
        *why = imagelib::Status::fail(imagelib::FailureKind::Usage, QStringLiteral("the signing command is empty"));
        return nullptr;
    }
    return std::make_unique<imagelib::CommandSigner>(commandSignerSettings(v));
}

} // namespace

const SetKey kCommandValues[] = {
    setKey("sign_command", &Values::command),
    setKey("sign_timeout", &Values::timeoutSeconds),
    {},
};

extern const KeySource kCommand;
constexpr KeySource kCommand = [] {
    KeySource row;
    row.name = "signing command";
    row.id = "command";
    row.manifestKey = "sign_command";
    row.choosingOptions = {"-sc", "--sign-command"};
    row.takesOptions = {"-st"};
    // Its run's checks are those of every run whose signature is made outside:
    // no optionChecks of its own.
    row.needsEightKeys = true;
    row.signerPerImage = true;
    row.choosesOwnNonce = true;
    row.nonceReason = "a signing command chooses its own nonce";
    row.attestedKind = "sign_command";
    row.setKeys = {"public_key", "sign_timeout"};
    row.takenBy = "a key set with a sign_command";
    row.make = makeCommandSigner;
    row.setValues = kCommandValues;
    return row;
}();

} // namespace keysource
