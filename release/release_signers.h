// The signers of a release, one per key set, over the image library's
// DigestSigner interface:
//   - a key file set signs with the library's imagelib::KeyFileSigner over
//     the private key decrypted once for the whole release (key_unlock.h);
//     it holds no state that a signing changes, so the images of the set
//     are signed side by side;
//   - a token set asks the token for its public keys once, then signs in the
//     token, one image at a time (runRelease keeps them in one lane);
//   - a set whose source signs the staged file of each image (a command,
//     as image_signer's -sc) gets a signer of its own per image from its
//     row's make();
//   - a set in a two-phase run answers for its public keys only: the
//     signature is made elsewhere.
#pragma once

#include "digest_signer.h"
#include "key_source.h"
#include "ossl.h"
#include "release_plan.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace release {

// Answers for keys named once beforehand, and signs through another signer
// (a token's, whose keys are read once for the whole release), or not at
// all (null: a two-phase run, where the signature is made elsewhere).
class KnownKeysSigner : public imagelib::DigestSigner {
public:
    KnownKeysSigner(imagelib::PublicKeySet keys, imagelib::DigestSigner *signing)
        : keys_(std::move(keys)), signing_(signing)
    {
    }
    imagelib::Status publicKeys(int curveNid, imagelib::PublicKeySet *keys) override;
    imagelib::Status signDigest(const QByteArray &digest, QByteArray *signature) override;
    // The signer it signs through answers (no signer: the signature is made
    // elsewhere, and only the prepared image is deterministic).
    bool signDeterministically(QString *why) override
    {
        if (signing_ == nullptr) {
            why->clear();
            return true;
        }
        return signing_->signDeterministically(why);
    }
    const imagelib::PublicKeySet &keys() const { return keys_; }

private:
    imagelib::PublicKeySet keys_;
    imagelib::DigestSigner *signing_;
};

// The public keys of a set whose keys are files, with the signing key's
// position (unset: -1).
imagelib::PublicKeySet fileKeysOf(const KeySetPlan &set);

// What the manifest says of the set, as its key source reads it (no secret).
keysource::Values setValues(const KeySetPlan &set);

} // namespace release
