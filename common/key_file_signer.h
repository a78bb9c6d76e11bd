// The key-file signing backend of image_signer and image_release: an
// encrypted PEM private key, decrypted once per run, and the public keys it
// answers for. The signing key's position is that of the last public key
// equal to the public half of the decrypted key.
#pragma once

#include "digest_signer.h"
#include "message_sink.h"
#include "crypto.h"
#include "ossl.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

namespace imagelib {

class KeyFileSigner : public DigestSigner {
public:
    // Public keys that are PEM files, read when publicKeys is asked; the
    // private key is decrypted when the first of them is matched, and only
    // then. Every message goes to sink, as image_signer gives them: a private
    // key that cannot be read is reported again for each public key it was
    // to be matched with. checkKeyFile, when given, vets each public key file
    // before it is read (the front end's own checks and words); its failure
    // refuses the run.
    KeyFileSigner(QString privateKeyPath, QByteArray password, QStringList publicKeyPaths, MessageSink &sink,
                  std::function<Status(const QString &)> checkKeyFile = {});

    // A private key decrypted already (decryptPrivateKeyFile). The signer
    // answers for the keys given to answerFor, prints nothing, and may sign
    // from several threads at once.
    explicit KeyFileSigner(ossl::PKey key);

    ~KeyFileSigner() override;
    KeyFileSigner(const KeyFileSigner &) = delete;
    KeyFileSigner &operator=(const KeyFileSigner &) = delete;

    // The decrypted key's curve NID; 0 before decryption or when it is not a
    // named-curve EC key.
    int curve() const { return keyCurve_; }
    // The last position in keys (64-byte X || Y forms) that holds the public
    // half of the decrypted key; -1 when none does.
    int positionIn(const QVector<QByteArray> &keys) const;
    // The keys the signer answers for, on curveNid.
    void answerFor(int curveNid, PublicKeySet keys);

    Status publicKeys(int curveNid, PublicKeySet *keys) override;
    Status signDigest(const QByteArray &digest, QByteArray *signature) override;
    // A key file signs with RFC 6979 nonces when asked: always possible.
    bool signDeterministically(QString *why) override;

private:
    Status readKeyFiles(int curveNid, PublicKeySet *keys);
    // Decrypts the private key at the first call; false when it cannot be,
    // after the messages of that failure (said to out at every call).
    bool decryptOnce(MessageSink &out);
    void adopt(ossl::PKey key);

    QString privateKeyPath_;
    QByteArray password_;
    QStringList publicKeyPaths_;
    MessageSink *sink_ = nullptr;
    std::function<Status(const QString &)> checkKeyFile_;

    bool tried_ = false;
    std::vector<Message> decryptFailure_;
    PrivateKeyFile::Failure decryptProblem_ = PrivateKeyFile::Ok;
    ossl::PKey key_;
    int keyCurve_ = 0;
    QByteArray keyXY_;

    int curveNid_ = 0;
    PublicKeySet keys_;
    bool deterministic_ = false;
};

// A private key file decrypted once and matched to its position in a key set
// (the last public key equal to its public half), for a caller that has
// read the public keys already. Nothing is printed; each program words the
// problem its own way.
struct UnlockedKeyFile {
    enum class Problem {
        None,
        Unreadable,   // why: the reason in words
        TooLarge,     // larger than a key file can be
        NotDecrypted, // wrong password, or no encrypted PEM private key
        WrongCurve,   // not a key on the key set's curve
        NoMatch,      // none of the public keys is its public half
    };
    Problem problem = Problem::None;
    QString why;
    std::unique_ptr<KeyFileSigner> signer; // answers for nothing yet: see answerFor
    int position = -1;
};
UnlockedKeyFile unlockKeyFile(const QString &path, const QByteArray &password, int curveNid,
                              const QVector<QByteArray> &publicKeys);

} // namespace imagelib
