#include "release_signers.h"

#include "command_source.h"

#include "crypto.h"
#include "external_command.h"

namespace release {

namespace {

imagelib::Status wrongCurve(int asked, int own)
{
    return imagelib::Status::failure(
        QStringLiteral("Error: the image asks for curve %1, the key set's keys are on curve %2\n").arg(asked).arg(own));
}

} // namespace

imagelib::PublicKeySet fileKeysOf(const KeySetPlan &set)
{
    imagelib::PublicKeySet keys;
    keys.keys = set.publicKeyXY;
    keys.active = set.position.value_or(-1);
    return keys;
}

imagelib::Status KnownKeysSigner::publicKeys(int curveNid, imagelib::PublicKeySet *keys)
{
    (void)curveNid; // the keys were read on the set's curve
    *keys = keys_;
    return imagelib::Status::success();
}

imagelib::Status KnownKeysSigner::signDigest(const QByteArray &digest, QByteArray *signature)
{
    if (signing_ == nullptr)
        return imagelib::Status::failure(
            QStringLiteral("Error: this key set signs in a second phase (--import-signatures), not here\n"));
    return signing_->signDigest(digest, signature);
}

CommandImageSigner::CommandImageSigner(const KeySetPlan &set, imagelib::PublicKeySet keys) : keys_(std::move(keys))
{
    values_.command = set.signCommand;
    values_.curveNid = set.curveNid();
    values_.workingFolder = set.commandFolder;
    values_.timeoutSeconds = set.signTimeout;
    values_.withheldVariables = set.withheldVariables;
}

imagelib::Status CommandImageSigner::publicKeys(int curveNid, imagelib::PublicKeySet *keys)
{
    if (curveNid != values_.curveNid)
        return wrongCurve(curveNid, values_.curveNid);
    *keys = keys_;
    return imagelib::Status::success();
}

imagelib::Status CommandImageSigner::signDigest(const QByteArray &digest, QByteArray *signature)
{
    if (keys_.active < 0 || keys_.active >= keys_.keys.size())
        return imagelib::Status::failure(QStringLiteral("Error: the signing key's position is not known\n"));
    keysource::Values values = values_;
    values.position = keys_.active;
    values.publicKeys = keys_;
    imagelib::CommandSignerSettings settings = keysource::commandSignerSettings(values);
    settings.imageFile = stagedPath_;
    imagelib::CommandSigner signer(settings);
    return signer.signDigest(digest, signature);
}

} // namespace release
