/*
 * Signs digests with one private key and reports which entry of a public key set that key matches.
 * The key arrives in one of two ways: encrypted in a file, with a sink for messages, or already
 * decrypted, with no sink. In the first case decryptOnce() opens it when publicKeys() or
 * signDigest() first needs it; in the second, answerFor() must supply the key set before
 * publicKeys() can succeed. Both ways meet in adopt(), which derives the curve and the public half
 * that positionIn() compares. unlockKeyFile() builds a signer of the second kind and hands it out
 * once curve and position are confirmed.
 */
#include "key_file_signer.h"

#include "deterministic_ecdsa.h"
#include "crypto.h"
#include "ec_crypto.h"

#include <utility>

namespace imagelib {

KeyFileSigner::KeyFileSigner(QString privateKeyPath, QByteArray password, QStringList publicKeyPaths,
                             MessageSink &sink, std::function<Status(const QString &)> checkKeyFile)
    : privateKeyPath_(std::move(privateKeyPath)),
      password_(password.constData(), password.size()), // a copy of its own, wiped once it has served
      publicKeyPaths_(std::move(publicKeyPaths)),
      sink_(&sink),
      checkKeyFile_(std::move(checkKeyFile))
{
}

// Starting with tried_ set keeps decryptOnce() from reading a file: this signer has no path and no
// password.
KeyFileSigner::KeyFileSigner(ossl::PKey key) : tried_(true)
{
    adopt(std::move(key));
}

KeyFileSigner::~KeyFileSigner()
{
    // Covers a signer destroyed before decryptOnce() ran, which would otherwise leave the password
    // in freed memory.
    wipe(password_);
}

// Sets the key and the two values derived from it together. keyXY_ stays empty when the curve has
// no group name or the public half cannot be extracted, and positionIn() then finds no match.
void KeyFileSigner::adopt(ossl::PKey key)
{
    key_ = std::move(key);
    keyCurve_ = curveOfKey(key_.get());
    keyXY_.clear();
    if (curveGroupName(keyCurve_) != nullptr) {
        CollectingSink quiet;
        EC_Crypto ec(quiet, keyCurve_);
        if (ec.GetPubKeyBin(key_.get(), keyXY_) != 1)
            keyXY_.clear();
    }
}

int KeyFileSigner::positionIn(const QVector<QByteArray> &keys) const
{
    int position = -1;
    for (int i = 0; i < keys.size(); ++i) {
        // The empty check keeps a key without a known public half from matching an empty entry.
        // The loop runs to the end so that the last duplicate wins: for keys A, B, A and a private
        // key of A the result is 2.
        if (!keyXY_.isEmpty() && keys[i] == keyXY_)
            position = i;
    }
    return position;
}

void KeyFileSigner::answerFor(int curveNid, PublicKeySet keys)
{
    curveNid_ = curveNid;
    keys_ = std::move(keys);
}

bool KeyFileSigner::decryptOnce(MessageSink &out)
{
    if (!tried_) {
        // Set before the attempt, so a failure also counts: the password is wiped below and a
        // second try could not succeed.
        tried_ = true;
        CollectingSink messages;
        EC_Crypto ec(messages);
        ossl::PKey key;
        if (ec.ReadEncPrvKey(privateKeyPath_, key, password_, &decryptProblem_) == 1) {
            adopt(std::move(key));
        } else {
            messages.error("reading private key file fails");
            // Kept for replay, since later calls skip the attempt: with three public key files the
            // same failure is said three times.
            decryptFailure_ = std::move(messages.messages);
        }
        wipe(password_);
    }
    if (!key_) {
        for (const Message &m : decryptFailure_)
            out.write(m);
    }
    return static_cast<bool>(key_);
}

Status KeyFileSigner::readKeyFiles(int curveNid, PublicKeySet *keys)
{
    // Progress reaches the sink as it is said; the errors become the failure.
    ErrorsApart out(*sink_);
    EC_Crypto ec(out);
    if (ec.SetCurveNID(curveNid) != 1)
        return out.failure(FailureKind::Key);
    PublicKeySet found;
    for (int i = 0; i < publicKeyPaths_.size(); ++i) {
        const QString &path = publicKeyPaths_[i];
        if (checkKeyFile_) {
            const Status checked = checkKeyFile_(path);
            if (!checked) {
                // Errors gathered so far, such as a failed decryption told for an earlier public
                // key, come first, then the check's own.
                std::vector<Message> told = out.failure(checked.kind).messages;
                for (const Message &m : checked.told())
                    told.push_back(m);
                return Status::toldIn(checked.kind, std::move(told));
            }
        }
        QByteArray key;
        if (ec.GetPubKeyBin(path, key) != 1)
            return out.failure(FailureKind::Key);
        found.keys.append(key);
        decryptOnce(out); // a key that cannot be decrypted is told of once per public key
    }
    // The files' keys are on curveNid: a private key on another curve is no match.
    if (key_ && keyCurve_ == curveNid)
        found.active = positionIn(found.keys);
    // A key that was never decrypted matches nothing, for a reason of its own.
    if (!key_ && decryptProblem_ == PrivateKeyFile::NotDecrypted)
        return out.failure(FailureKind::Password,
                           QStringLiteral("cannot decrypt the private key %1: wrong password or not an "
                                          "encrypted PEM private key")
                               .arg(privateKeyPath_));
    // A private key file that could not be read ends here too, its own messages having gone to out
    // in decryptOnce().
    if (found.active < 0)
        return out.failure(FailureKind::Key, QStringLiteral("Private key does not match any public key !"));
    // Reached on success alone, so a failed call leaves both the stored set and the caller's *keys
    // as they were.
    answerFor(curveNid, found);
    *keys = found;
    return Status::success();
}

Status KeyFileSigner::publicKeys(int curveNid, PublicKeySet *keys)
{
    if (!publicKeyPaths_.isEmpty())
        return readKeyFiles(curveNid, keys);
    // curveNid_ is 0 until answerFor() is called, so a request for a real curve is refused before
    // then.
    if (curveNid != curveNid_)
        return Status::fail(FailureKind::Key,
                            QStringLiteral("the image asks for curve %1, the key set's keys are on curve %2")
                                .arg(curveNid)
                                .arg(curveNid_));
    *keys = keys_;
    return Status::success();
}

Status KeyFileSigner::signDigest(const QByteArray &digest, QByteArray *signature)
{
    // Without a sink of its own the signer may sign from several threads: a
    // sink per call keeps each signing's messages apart. The errors of a
    // failure become its Status either way.
    CollectingSink collected;
    ErrorsApart out(sink_ ? *sink_ : collected);
    const QString wrongPassword = QStringLiteral("Error occured while generating signature. Please make sure "
                                                 "that the password is correct");
    if (sink_)
        out.say("Reading Private Key File... \n", MSG_INFO);
    // decryptOnce() changes members, so it is kept to the signer with a sink; without one,
    // concurrent calls only read the key.
    if (!key_ && sink_)
        decryptOnce(out);
    if (!key_)
        return out.failure(FailureKind::Password, wrongPassword);
    // The signature is built here and copied out at the end, so *signature is untouched when
    // signing fails.
    QByteArray produced;
    if (deterministic_) {
        const Status made = signDigestDeterministically(key_.get(), digest, &produced);
        if (!made)
            return made;
        if (sink_) {
            out.say("ECDSA signature generated.\n", MSG_INFO);
            out.say("Signature verification: ", MSG_INFO);
            out.say("SUCCESS \n", MSG_SUCCESS);
        }
        *signature = produced;
        return Status::success();
    }
    EC_Crypto ec(out, keyCurve_);
    if (ec.sign(digest, produced, key_.get()) != 1) {
        if (sink_) {
            out.error("signing fails ");
            return out.failure(FailureKind::Password, wrongPassword);
        }
        // The last error the signing said is its reason.
        const std::vector<Message> errors = out.failure(FailureKind::Signature).messages;
        // Trimmed because message texts may end in a line break; when nothing is left, the
        // sentence below ends without a colon.
        const QString why = errors.empty() ? QString() : errors.back().text.trimmed();
        return Status::fail(
            FailureKind::Signature,
            QStringLiteral("signing with the private key fails%1").arg(why.isEmpty() ? QString() : ": " + why));
    }
    *signature = produced;
    return Status::success();
}

bool KeyFileSigner::signDeterministically(QString *why)
{
    why->clear();
    // A plain flag read by signDigest() without a lock: set it before several threads start
    // signing.
    deterministic_ = true;
    return true;
}

UnlockedKeyFile unlockKeyFile(const QString &path, const QByteArray &password, int curveNid,
                              const QVector<QByteArray> &publicKeys)
{
    UnlockedKeyFile out;
    PrivateKeyFile file = decryptPrivateKeyFile(path, password);
    switch (file.failure) {
    case PrivateKeyFile::Ok:
        break;
    case PrivateKeyFile::Unreadable:
    case PrivateKeyFile::NotRegular:
        out.problem = UnlockedKeyFile::Problem::Unreadable;
        out.why = file.why;
        return out;
    case PrivateKeyFile::TooLarge:
        out.problem = UnlockedKeyFile::Problem::TooLarge;
        return out;
    case PrivateKeyFile::NotDecrypted:
        out.problem = UnlockedKeyFile::Problem::NotDecrypted;
        return out;
    }
    auto signer = std::make_unique<KeyFileSigner>(std::move(file.key));
    // Compared before the position, since X || Y bytes do not tell their curve. A key that is not
    // on a named curve has curve 0 and is refused here as well.
    if (signer->curve() != curveNid) {
        out.problem = UnlockedKeyFile::Problem::WrongCurve;
        return out;
    }
    out.position = signer->positionIn(publicKeys);
    if (out.position < 0) {
        out.problem = UnlockedKeyFile::Problem::NoMatch;
        return out;
    }
    // Handed over last: on every earlier return out.signer is null and the local signer, if made,
    // is destroyed with its key. The caller still has to call answerFor().
    out.signer = std::move(signer);
    return out;
}

} // namespace imagelib
