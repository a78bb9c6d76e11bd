// Passwords and PINs of a release: read from an environment variable or a
// file when a signer needs them, held in memory that is wiped when the
// holder goes, and never printed.
#pragma once

#include "release_plan.h"

#include <QByteArray>
#include <QString>

namespace release {

class Secret {
public:
    Secret() = default;
    ~Secret() { clear(); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
    Secret &operator=(Secret &&other) noexcept;

    const QByteArray &bytes() const { return bytes_; }
    bool isEmpty() const { return bytes_.isEmpty(); }
    // Takes the bytes over and wipes the caller's copy.
    void take(QByteArray &bytes);
    void clear();

private:
    QByteArray bytes_;
};

// Reads a secret from the environment or a file (a file's final line break,
// "\n" or "\r\n", is not part of it). A terminal source is the front end's
// business: false, with error saying so. The secret must be 4 to 1023
// characters, as image_signer's passwords and PINs. On failure error says
// why, without the secret.
bool readSecret(const SecretSource &source, Secret *out, QString *error);

// Whether the source is an environment variable that is not set or empty:
// a secret a pipeline has not provided yet.
bool environmentUnset(const SecretSource &source);

} // namespace release
