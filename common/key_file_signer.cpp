#include "key_file_signer.h"

#include "ec_crypto.h"

#include <utility>

namespace imagelib {

KeyFileSigner::KeyFileSigner(QString privateKeyPath, QByteArray password, QStringList publicKeyPaths,
                             MessageSink &sink, std::function<bool(const QString &)> checkKeyFile)
    : privateKeyPath_(std::move(privateKeyPath)),
      password_(password.constData(), password.size()), // a copy of its own, wiped with the signer
      publicKeyPaths_(std::move(publicKeyPaths)),
      sink_(sink),
      checkKeyFile_(std::move(checkKeyFile))
{
}

KeyFileSigner::~KeyFileSigner()
{
    wipe(password_);
}

Status KeyFileSigner::publicKeys(int curveNid, PublicKeySet *keys)
{
    EC_Crypto ec(sink_);
    if (ec.SetCurveNID(curveNid) != 1)
        return Status::failure(QString());
    curveNid_ = curveNid;
    PublicKeySet found;
    for (int i = 0; i < publicKeyPaths_.size(); ++i) {
        const QString &path = publicKeyPaths_[i];
        if (checkKeyFile_ && !checkKeyFile_(path))
            return Status::failure(QString());
        QByteArray key;
        if (ec.GetPubKeyBin(path, key) != 1)
            return Status::failure(QString());
        found.keys.append(key);
        if (ec.verifyKeyPair(privateKeyPath_, password_, path) == 1)
            found.active = i;
    }
    if (found.active < 0)
        return Status::failure(QStringLiteral("Error: Private key does not match any public key !\n"));
    *keys = found;
    return Status::success();
}

Status KeyFileSigner::signDigest(const QByteArray &digest, QByteArray *signature)
{
    EC_Crypto ec(sink_, curveNid_);
    QByteArray produced;
    if (ec.SignDigest(digest, privateKeyPath_, password_, produced) != 1)
        return Status::failure(QStringLiteral("Error: Error occured while generating signature. Please make sure "
                                              "that the password is correct\n"));
    *signature = produced;
    return Status::success();
}

} // namespace imagelib
