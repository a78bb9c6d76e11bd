/*
 * Serves public keys and signatures out of a token session, the keys being named by their key
 * indexes. chooseTokenKeys prepares the index list and active position for a signer; publicKeys
 * walks the whole list, while signDigest uses the one entry at the active position. Both run under
 * guardToken and write their output only on success.
 */
#include "token_signer.h"

#include <utility>

using imagelib::Status;

// With indexes 5, 7, 9 and position 1, version 2 gives all three and active 1; any other version
// gives just 7 and active 0. There, a position out of range leaves the list empty, which
// signDigest refuses.
TokenKeyChoice chooseTokenKeys(int headerVersion, const std::vector<unsigned long> &keyIndexes, int position)
{
    TokenKeyChoice choice;
    if (headerVersion == 2) {
        choice.keyIndexes = keyIndexes;
        choice.active = position;
    } else if (position >= 0 && static_cast<size_t>(position) < keyIndexes.size()) {
        choice.keyIndexes.push_back(keyIndexes[static_cast<size_t>(position)]);
    }
    return choice;
}

TokenSigner::TokenSigner(Pkcs11Session &token, std::vector<unsigned long> keyIndexes, int active,
                         std::function<void(unsigned long, const QByteArray &)> keyFound)
    : token_(token), keyIndexes_(std::move(keyIndexes)), active_(active), keyFound_(std::move(keyFound))
{
}

Status TokenSigner::publicKeys(int curveNid, imagelib::PublicKeySet *keys)
{
    return guardToken([&] {
        imagelib::PublicKeySet found;
        for (const unsigned long index : keyIndexes_) {
            QByteArray xy;
            // The callback is optional, and calling an empty std::function would throw.
            const auto announce = [&](const QByteArray &key) {
                if (keyFound_)
                    keyFound_(index, key);
            };
            const Status extracted = token_.extractPublicKey(index, curveNid, &xy, announce);
            if (!extracted)
                return pkcs11::causedBy(QStringLiteral("Cannot extract public key from pkcs11 module !"), extracted);
            found.keys.append(xy);
        }
        found.active = active_;
        *keys = found;
        return Status::success();
    });
}

Status TokenSigner::signDigest(const QByteArray &digest, QByteArray *signature)
{
    return guardToken([&] {
        // A version 2 position arrives unchecked from chooseTokenKeys, so the range is tested
        // before indexing.
        if (active_ < 0 || static_cast<size_t>(active_) >= keyIndexes_.size())
            return Status::fail(imagelib::FailureKind::Usage, QStringLiteral("Active key index value is out of range ! "));
        QByteArray produced;
        const Status signedIt = token_.generateSignature(digest, keyIndexes_[static_cast<size_t>(active_)], &produced);
        if (!signedIt)
            return pkcs11::causedBy(QStringLiteral("Error occured while generating signature."), signedIt);
        *signature = produced;
        return Status::success();
    });
}
