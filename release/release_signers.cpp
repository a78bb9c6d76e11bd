/*
 * Turns a key set's plan into what its signers and key source work with: the public keys with the
 * signing key's position, and the set's values. The signer here hands out keys it was given and
 * passes each digest to another signer, if it has one.
 */
#include "release_signers.h"

#include "crypto.h"

namespace release {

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
        return imagelib::Status::fail(imagelib::FailureKind::Signature,
                                      QStringLiteral("this key set signs in a second phase (--import-signatures), not here"));
    return signing_->signDigest(digest, signature);
}

keysource::Values setValues(const KeySetPlan &set)
{
    // The copy comes first, so that the plan's own name, header version, curve, position and keys
    // replace whatever set.values held.
    keysource::Values values = set.values;
    values.keySetName = set.name;
    values.headerVersion = set.headerVersion();
    values.curveNid = set.curveNid();
    values.position = set.position.value_or(-1);
    values.publicKeys = fileKeysOf(set);
    // Without a file, both paths keep what set.values holds.
    if (set.file.given()) { // else the source read its key's name itself
        values.privateKeyFile = set.file.path;
        values.modulePath = set.file.path;
    }
    return values;
}

} // namespace release
