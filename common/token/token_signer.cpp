#include "token_signer.h"

#include <exception>
#include <utility>

using imagelib::Status;

Status guardToken(const std::function<Status()> &operation)
{
    try {
        return operation();
    } catch (const std::exception &e) {
        return Status::failure(QStringLiteral("Error: the PKCS#11 token code failed: %1\n").arg(QString::fromLocal8Bit(e.what())));
    }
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
        for (const unsigned long index : keyIndexes_) {
            QByteArray xy;
            const auto announce = [&](const QByteArray &key) {
                if (keyFound_)
                    keyFound_(index, key);
            };
            if (token_.extractPublicKey(index, xy, curveNid, announce) != 0)
                return Status::failure(QStringLiteral("Error: Cannot extract public key from pkcs11 module !\n"));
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
        if (token_.GenerateSignature(digest, keyIndexes_[static_cast<size_t>(active_)], produced) != 1)
            return Status::failure(QStringLiteral("Error: Error occured while generating signature.\n"));
        *signature = produced;
        return Status::success();
    });
}
