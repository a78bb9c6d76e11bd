#include "password_option.h"

#include "crypto.h"
#include "input_file.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace program {

const char kPasswordFileOption[] = "--password-file";
const char kPasswordEnvOption[] = "--password-env";

namespace {

// Eight passwords of the longest kind, in UTF-8, with their line breaks.
constexpr int kMaxPasswordFile = 8 * (3 * kMaxPasswordLength + 2);

} // namespace

void clearEnvironmentVariable(const QString &name)
{
    // As the values of -pwd in the arguments: the environment block is the
    // process's memory, readable in /proc until it is cleared.
    const QByteArray variable = name.toLocal8Bit();
    if (char *value = std::getenv(variable.constData()))
        OPENSSL_cleanse(value, std::strlen(value));
    ::unsetenv(variable.constData());
}

bool readPasswords(PasswordFrom from, const QString &source, QVector<QByteArray> *passwords, QString *why)
{
    QByteArray text;
    if (from == PasswordFrom::Environment) {
        const QByteArray name = source.toLocal8Bit();
        char *value = std::getenv(name.constData());
        if (value == nullptr) {
            *why = QStringLiteral("the environment variable %1 is not set").arg(source);
            return false;
        }
        passwords->append(QByteArray(value));
        clearEnvironmentVariable(source);
        return true;
    }
    const fileio::SecretFile read = fileio::readSecretFile(source, kMaxPasswordFile, &text);
    if (read.problem != fileio::SecretFile::Problem::None) {
        *why = read.sentence(source);
        return false;
    }
    // Each line into a buffer of its own; the file's bytes are wiped after.
    int start = 0;
    while (start <= text.size()) {
        int end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        int length = end - start;
        if (length > 0 && text.at(end - 1) == '\r')
            --length;
        passwords->append(QByteArray(text.constData() + start, length));
        start = end + 1;
    }
    wipe(text);
    return true;
}

} // namespace program
