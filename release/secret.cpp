/*
 * Fetches a password or PIN from an environment variable or a file, checks its length and moves it
 * into a holder that wipes its bytes. The plain bytes stay in one local buffer until take() copies
 * them into the holder and wipes that buffer; the holder is written only on success, so a failed
 * read leaves its old content.
 */
#include "secret.h"

#include "crypto.h"
#include "input_file.h"

#include <cstdlib>

#include <sys/stat.h>

namespace release {

namespace {

constexpr qint64 kMaxSecretFile = 4096;

} // namespace

Secret &Secret::operator=(Secret &&other) noexcept
{
    // Without this test a self-assignment would wipe the very secret it is meant to keep.
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.clear();
    }
    return *this;
}

void Secret::take(QByteArray &bytes)
{
    clear();
    bytes_ = bytes;
    bytes_.detach(); // a copy of its own, so that wiping the caller's leaves this one
    wipe(bytes);
}

void Secret::clear()
{
    wipe(bytes_);
}

bool environmentUnset(const SecretSource &source)
{
    // Only an environment source can be unset in this sense; a file or the terminal gives false,
    // whatever its state.
    if (source.kind != SecretSource::Kind::Environment)
        return false;
    const char *value = std::getenv(source.variable.toLocal8Bit().constData());
    return value == nullptr || *value == '\0';
}

bool readSecret(const SecretSource &source, Secret *out, QString *error)
{
    QByteArray bytes;
    switch (source.kind) {
    case SecretSource::Kind::Terminal:
        *error = QStringLiteral("it is asked on the terminal");
        return false;
    case SecretSource::Kind::Environment: {
        const QByteArray name = source.variable.toLocal8Bit();
        // Null means not set. A variable set to an empty string goes on to the length check,
        // though environmentUnset() counts both as unset.
        const char *value = std::getenv(name.constData());
        if (value == nullptr) {
            *error = QStringLiteral("the environment variable %1 is not set").arg(source.variable);
            return false;
        }
        bytes = QByteArray(value);
        break;
    }
    case SecretSource::Kind::File: {
        // As ssh with a private key: a secret others may read is no secret.
        const fileio::SecretFile read =
            fileio::readSecretFile(source.file.path, S_IRGRP | S_IROTH, kMaxSecretFile, &bytes);
        using Problem = fileio::SecretFile::Problem;
        switch (read.problem) {
        case Problem::None:
            break;
        case Problem::Unreadable:
            *error = QStringLiteral("cannot read %1: %2").arg(source.file.path, read.reason);
            return false;
        case Problem::OtherOwner:
            *error = QStringLiteral("%1 belongs to another user (uid %2): it must be your own")
                         .arg(source.file.path)
                         .arg(read.owner);
            return false;
        case Problem::OpenMode:
            *error = QStringLiteral("%1 is readable by others: chmod 600 %1").arg(source.file.path);
            return false;
        case Problem::TooLarge:
            *error = QStringLiteral("%1 is too large for a password or PIN file").arg(source.file.path);
            return false;
        }
        break;
    }
    }
    // Both sources meet here, so one length rule holds for a variable and for a file.
    const int length = passwordLength(bytes);
    if (!passwordLengthOk(length)) {
        // The rejected text is still a secret, so it is wiped before the return; the error names
        // only the limit.
        wipe(bytes);
        *error = length < kMinPasswordLength
                     ? QStringLiteral("it must be at least %1 characters").arg(kMinPasswordLength)
                     : QStringLiteral("it must be at most %1 characters").arg(kMaxPasswordLength);
        return false;
    }
    out->take(bytes);
    return true;
}

} // namespace release
