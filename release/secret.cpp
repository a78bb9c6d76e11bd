#include "secret.h"

#include "crypto.h"
#include "input_file.h"

#include <cstdlib>

#include <sys/stat.h>

namespace release {

namespace {

constexpr qint64 kMaxSecretFile = 4096;

} // namespace

bool environmentUnset(const SecretSource &source)
{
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
        const fileio::SecretFile read = fileio::readSecretFile(source.file.path, kMaxSecretFile, &bytes);
        if (read.problem != fileio::SecretFile::Problem::None) {
            *error = read.sentence(source.file.path);
            return false;
        }
        break;
    }
    }
    const PasswordProblem problem = passwordProblem(bytes);
    if (problem != PasswordProblem::None) {
        wipe(bytes);
        *error = problem == PasswordProblem::TooLong
                     ? QStringLiteral("it must be at most %1 characters").arg(kMaxPasswordLength)
                     : QStringLiteral("it must be at least %1 characters").arg(kMinPasswordLength);
        return false;
    }
    out->take(bytes);
    return true;
}

} // namespace release
