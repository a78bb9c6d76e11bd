#include "token_signer.h"

#include <utility>

using imagelib::Status;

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

TokenSigner::TokenSigner(sPKCS11 &token, std::vector<unsigned long> keyIndexes, int active,
                         std::function<void(unsigned long, const QByteArray &)> keyFound)
    : token_(token), keyIndexes_(std::move(keyIndexes)), active_(active), keyFound_(std::move(keyFound))
{
}

Status TokenSigner::publicKeys(int curveNid, imagelib::PublicKeySet *keys)
{
    return guardToken([&] {
        imagelib::PublicKeySet found;
        token_.clearFailure();
        for (const unsigned long index : keyIndexes_) {
            QByteArray xy;
            const auto announce = [&](const QByteArray &key) {
                if (keyFound_)
                    keyFound_(index, key);
            };
            if (token_.extractPublicKey(index, xy, curveNid, announce) != 0)
                return Status::failure(QStringLiteral("Error: Cannot extract public key from pkcs11 module !\n"))
                    .withCause(token_.failure());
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
        if (active_ < 0 || static_cast<size_t>(active_) >= keyIndexes_.size())
            return Status::failure(QStringLiteral("Error: Active key index value is out of range ! \n"));
        QByteArray produced;
        token_.clearFailure();
        if (token_.GenerateSignature(digest, keyIndexes_[static_cast<size_t>(active_)], produced) != 1)
            return Status::failure(QStringLiteral("Error: Error occured while generating signature.\n"))
                .withCause(token_.failure());
        *signature = produced;
        return Status::success();
    });
}
