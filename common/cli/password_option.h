// The passwords image_signer and key_generator take besides -pwd: from a
// file (--password-file PATH, one password a line) or from an environment
// variable (--password-env NAME), so that they never stand in the command
// line. Each front end words the refusals and applies the password rule.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

namespace program {

enum class PasswordFrom { File, Environment };

// The option names, as the help and the refusals give them.
extern const char kPasswordFileOption[];
extern const char kPasswordEnvOption[];

// The passwords of the source: the file's lines (read by the secret-file
// rule: the user's own file, no permission bit for the group or others; a
// final line break ends the last line, CRLF counts as one) or the variable's
// value, which is blanked out of the process's environment once read. Each
// password is a buffer of its own, to be wiped by the caller. False with why
// (a sentence without "Error: ") when nothing could be read; nothing is held
// then.
bool readPasswords(PasswordFrom from, const QString &source, QVector<QByteArray> *passwords, QString *why);

// Blanks the value of the environment variable name in the process's own
// environment block and removes the variable: once a secret it held has
// been read, no copy of it stays there.
void clearEnvironmentVariable(const QString &name);

} // namespace program
