// The one interface every signing backend implements (key file, PKCS#11
// token, external command): it answers for a set of public keys and signs the
// SHA-256 digest of an image's signed region. The image library hashes the
// bytes once and hands the digest over; it never learns which backend answered.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <utility>

namespace imagelib {

// The outcome of a library call: success, or the message the front end shows
// (an "Error: ..." text, line break included) before it decides what to do.
struct Status {
    bool ok = true;
    QString message;

    static Status success() { return {}; }
    static Status failure(QString text) { return {false, std::move(text)}; }
    explicit operator bool() const { return ok; }
};

class DigestSigner {
public:
    virtual ~DigestSigner() = default;

    // Signs the 32-byte SHA-256 digest; on success signature holds the 64-byte
    // r || s form (32 big-endian bytes each).
    virtual Status signDigest(const QByteArray &digest, QByteArray *signature) = 0;
};

} // namespace imagelib
