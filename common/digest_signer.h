// The one interface every signing backend implements (key file, PKCS#11
// token, external command): it answers for a set of public keys and signs the
// SHA-256 digest of an image's signed region. The image library hashes the
// bytes once and hands the digest over; it never learns which backend answered.
#pragma once

#include "message_sink.h"
#include "status.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <utility>
#include <vector>

namespace imagelib {

// Error messages kept apart from the progress of an operation: progress goes
// on to the sink at once, the error messages wait to become the Status of the
// failure (failure()). For the library's own crypto objects, which say both.
class ErrorsApart : public MessageSink {
public:
    explicit ErrorsApart(MessageSink &progress) : progress_(progress) {}
    void write(const Message &message) override
    {
        if (message.kind == MSG_ERROR)
            errors_.push_back(message);
        else
            progress_.write(message);
    }
    bool hasErrors() const { return !errors_.empty(); }
    // The errors said so far, then the error sentence last when given, as
    // one failure of kind.
    Status failure(FailureKind kind = FailureKind::Internal, const QString &last = QString())
    {
        std::vector<Message> told = std::move(errors_);
        errors_.clear();
        if (!last.isEmpty())
            told.push_back({MSG_ERROR, false, last, QByteArray(), true});
        return Status::toldIn(kind, std::move(told));
    }

private:
    MessageSink &progress_;
    std::vector<Message> errors_;
};

// The public keys a backend answers for, as 64-byte X || Y forms in index
// order (1 for header version 1, up to 8 for version 2), and the position of
// the key whose private half signs.
struct PublicKeySet {
    QVector<QByteArray> keys;
    int active = -1;
};

class DigestSigner {
public:
    virtual ~DigestSigner() = default;

    // Signs the 32-byte SHA-256 digest; on success signature holds the 64-byte
    // r || s form (32 big-endian bytes each).
    virtual Status signDigest(const QByteArray &digest, QByteArray *signature) = 0;

    // The keys this backend answers for, on the curve of the image (the
    // OpenSSL NID of a curve of curves.h). Asked once per image, before its header is laid out.
    // A backend that cannot name its keys leaves the default, and the caller
    // gives them in the image request instead.
    virtual Status publicKeys(int curveNid, PublicKeySet *keys)
    {
        (void)curveNid;
        (void)keys;
        return Status::fail(FailureKind::Internal, QStringLiteral("the signing backend names no public keys"));
    }

    // Called just before signDigest with the path of the staged file, which
    // then holds the complete image with a zero signature field (on its way
    // to disk meanwhile). For a backend that signs the file, not the digest
    // (a signing command is given a copy of it, not the path). True when the
    // backend hands the path itself on: the file may then have changed by the
    // time signDigest returns, and the library checks every byte of it again.
    virtual bool imageStaged(const QString &stagedPath)
    {
        (void)stagedPath;
        return false;
    }

    // Asks for deterministic signatures (RFC 6979 nonces): the same key and
    // digest give the same signature on every run. A backend whose signing
    // end picks its own nonce cannot promise that: it answers false and sets
    // why to the reason, worded to follow a colon ("a token chooses its own
    // nonce"), and signs as before.
    virtual bool signDeterministically(QString *why)
    {
        *why = QStringLiteral("the signing backend chooses its own nonce");
        return false;
    }
};

} // namespace imagelib
