#include "secret.h"

#include "crypto.h"
#include "input_file.h"

#include <QFile>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace release {

namespace {

constexpr qint64 kMaxSecretFile = 4096;

} // namespace

Secret &Secret::operator=(Secret &&other) noexcept
{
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

bool readSecret(const SecretSource &source, Secret *out, QString *error)
{
    QByteArray bytes;
    switch (source.kind) {
    case SecretSource::Kind::Terminal:
        *error = QStringLiteral("it is asked on the terminal");
        return false;
    case SecretSource::Kind::Environment: {
        const QByteArray name = source.variable.toLocal8Bit();
        const char *value = std::getenv(name.constData());
        if (value == nullptr) {
            *error = QStringLiteral("the environment variable %1 is not set").arg(source.variable);
            return false;
        }
        bytes = QByteArray(value);
        break;
    }
    case SecretSource::Kind::File: {
        QFile file(source.file.path);
        QString reason;
        // Unbuffered: no read buffer of Qt's own keeps a copy of the secret.
        if (!fileio::openInput(file, &reason, nullptr, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            *error = QStringLiteral("cannot read %1: %2").arg(source.file.path, reason);
            return false;
        }
        // As ssh with a private key: a secret others may read is no secret.
        struct stat info {};
        if (::fstat(file.handle(), &info) == 0 && info.st_uid != ::geteuid()) {
            *error = QStringLiteral("%1 belongs to another user (uid %2): it must be your own")
                         .arg(source.file.path)
                         .arg(info.st_uid);
            return false;
        }
        if (::fstat(file.handle(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            *error = QStringLiteral("%1 is readable by others: chmod 600 %1").arg(source.file.path);
            return false;
        }
        bytes = file.read(kMaxSecretFile + 1);
        if (bytes.size() > kMaxSecretFile) {
            wipe(bytes);
            *error = QStringLiteral("%1 is too large for a password or PIN file").arg(source.file.path);
            return false;
        }
        if (bytes.endsWith('\n'))
            bytes.chop(1);
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        break;
    }
    }
    const int length = passwordLength(bytes);
    if (!passwordLengthOk(length)) {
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
