// The key-file signing backend: an encrypted PEM private key and the PEM
// public keys it answers for, through EC_Crypto.
#pragma once

#include "digest_signer.h"
#include "message_sink.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace imagelib {

class KeyFileSigner : public DigestSigner {
public:
    // checkKeyFile, when given, vets each public key file before it is read
    // (the front end's own checks and messages); false refuses the run.
    KeyFileSigner(QString privateKeyPath, QByteArray password, QStringList publicKeyPaths, MessageSink &sink,
                  std::function<bool(const QString &)> checkKeyFile = {});
    ~KeyFileSigner() override;
    KeyFileSigner(const KeyFileSigner &) = delete;
    KeyFileSigner &operator=(const KeyFileSigner &) = delete;

    // The public keys in the given order; the active one is the key whose
    // file holds the public half of the private key.
    Status publicKeys(int curveNid, PublicKeySet *keys) override;
    Status signDigest(const QByteArray &digest, QByteArray *signature) override;

private:
    QString privateKeyPath_;
    QByteArray password_;
    QStringList publicKeyPaths_;
    MessageSink &sink_;
    std::function<bool(const QString &)> checkKeyFile_;
    int curveNid_ = 0;
};

} // namespace imagelib
