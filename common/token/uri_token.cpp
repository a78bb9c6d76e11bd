/*
 * Turns a PKCS#11 URI into a token that is ready for use with its PIN. moduleOfUri settles which
 * library to load; once the caller has loaded it, openUriToken lists that module's tokens through
 * findUriToken, lets chooseUriToken narrow them to exactly one, keeps that one on the session and
 * then settles the PIN. The token comes before the PIN because the prompt and the reasons name it.
 * Failures come back as a status, and openUriToken also records the step that failed.
 */
#include "uri_token.h"

#include "crypto.h"
#include "input_file.h"
#include "token_session.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

namespace pkcs11uri {

namespace {

constexpr qint64 kMaxPinFile = 4096;

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating null, so
// the size must be passed and the padding trimmed: a 32-byte label holding "fst" and 29 blanks
// gives "fst".
QString field(const unsigned char *text, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(text), static_cast<int>(size)).trimmed();
}

// Takes the width from the array type, so a call cannot pass a size that differs from the field.
template <size_t N>
QString field(const unsigned char (&text)[N])
{
    return field(text, N);
}

QString namesOf(const std::vector<Pkcs11Session::TokenSlot> &tokens)
{
    QStringList seen;
    for (const Pkcs11Session::TokenSlot &t : tokens)
        seen << tokenNamed(t);
    return seen.join(QStringLiteral(", "));
}

} // namespace

imagelib::Status moduleOfUri(const KeyUri &uri, QString *module)
{
    // Cleared first, so an empty result with success means that the URI names no module, whatever
    // the caller's string held before.
    module->clear();
    // The path wins when the URI has both attributes; the name is then not looked up.
    if (!uri.modulePath().isEmpty()) {
        *module = uri.modulePath();
        return imagelib::Status::success();
    }
    if (uri.moduleName().isEmpty())
        return imagelib::Status::success();
    QString why;
    *module = modulePathOfName(uri.moduleName(), &why);
    if (module->isEmpty())
        return imagelib::Status::fail(
            imagelib::FailureKind::Token,
            QStringLiteral("cannot find the module-name \"%1\" of the key name: %2").arg(uri.moduleName(), why),
            uri.moduleName());
    return imagelib::Status::success();
}

QString tokenNamed(const Pkcs11Session::TokenSlot &t)
{
    // Both texts go into one arg call, which substitutes in a single pass: a label containing "%2"
    // stays as it is and does not swallow the serial number.
    return QStringLiteral("\"%1\" (serial %2)").arg(field(t.token.label), field(t.token.serialNumber));
}

imagelib::Status chooseUriToken(const KeyUri &uri, const QString &module, const CK_INFO &library,
                                std::vector<Pkcs11Session::TokenSlot> tokens, Pkcs11Session::TokenSlot *found)
{
    // A token not initialized yet (SoftHSM2's free slot) holds no key.
    const auto uninitialized = [](const Pkcs11Session::TokenSlot &t) { return (t.token.flags & CKF_TOKEN_INITIALIZED) == 0; };
    // Works on the by-value copy of the list. Dropping these before matching also keeps them out
    // of the token names in the reasons below.
    tokens.erase(std::remove_if(tokens.begin(), tokens.end(), uninitialized), tokens.end());
    std::vector<Pkcs11Session::TokenSlot> matching;
    for (const Pkcs11Session::TokenSlot &t : tokens) {
        // All three tests must hold for the same token; the library record is common to the whole
        // list, so a mismatch there rules out every token.
        if (uri.matchesLibrary(library) && uri.matchesSlot(t.slotId, t.slot) && uri.matchesToken(t.token))
            matching.push_back(t);
    }
    const QString tried = uri.tokenAttributes().isEmpty() ? QStringLiteral("no token attribute")
                                                          : uri.tokenAttributes();
    if (matching.empty())
        return imagelib::Status::fail(imagelib::FailureKind::Token, QStringLiteral("no token of module %1 matches %2: its tokens are %3")
                                             .arg(module, tried,
                                                  tokens.empty() ? QStringLiteral("none") : namesOf(tokens)));
    // Several matches are refused, not settled by list order. The count fills %1 first, then the
    // three texts fill %2 to %4 in one pass, so a percent sequence inside them is not taken for a
    // place marker.
    if (matching.size() > 1)
        return imagelib::Status::fail(imagelib::FailureKind::Token, QStringLiteral("%1 tokens of module %2 match %3: %4; name one with token= "
                                                        "or serial=")
                                             .arg(matching.size())
                                             .arg(module, tried, namesOf(matching)));
    *found = matching.front();
    return imagelib::Status::success();
}

imagelib::Status findUriToken(Pkcs11Session &token, const KeyUri &uri, Pkcs11Session::TokenSlot *found, bool *listed)
{
    CK_INFO library{};
    std::vector<Pkcs11Session::TokenSlot> tokens;
    const imagelib::Status read = guardToken([&] { return token.listTokens(library, tokens); });
    // Set before either failure can return, so the caller can tell a failed listing from a failed
    // choice.
    if (listed != nullptr)
        *listed = static_cast<bool>(read);
    const QString &module = token.options().modulePath;
    if (!read)
        return imagelib::Status::fail(read.kind, QStringLiteral("cannot list the tokens of module %1: %2")
                                                     .arg(module, pkcs11::reasonOf(read)), module);
    return chooseUriToken(uri, module, library, std::move(tokens), found);
}

imagelib::Status readPinFile(const QString &path, QByteArray *pin)
{
    QByteArray bytes;
    // The size limit and the file checks are applied by the reader; the switch below turns each
    // problem into its own sentence, and None goes on to the test for an empty file.
    const fileio::SecretFile read = fileio::readSecretFile(path, kMaxPinFile, &bytes);
    using Problem = fileio::SecretFile::Problem;
    switch (read.problem) {
    case Problem::None:
        break;
    case Problem::Unreadable:
        return imagelib::Status::fail(imagelib::FailureKind::Input, QStringLiteral("cannot read the PIN file %1: %2").arg(path, read.reason), path);
    case Problem::OtherOwner:
        return imagelib::Status::fail(imagelib::FailureKind::Input, 
            QStringLiteral("the PIN file %1 belongs to another user (uid %2): it must be your own").arg(path).arg(read.owner),
            path);
    case Problem::OpenMode:
        // Only the permission bits are shown, as four octal digits: a group- and world-readable
        // file appears as 0644.
        return imagelib::Status::fail(imagelib::FailureKind::Input, 
            QStringLiteral("the PIN file %1 has mode %2: it must be 0600 or stricter (chmod 600 %1)")
                .arg(path)
                .arg(read.mode & 0777, 4, 8, QLatin1Char('0')),
            path);
    case Problem::TooLarge:
        return imagelib::Status::fail(imagelib::FailureKind::Input, QStringLiteral("the PIN file %1 is too large for a PIN").arg(path), path);
    }
    if (bytes.isEmpty())
        return imagelib::Status::fail(imagelib::FailureKind::Input, QStringLiteral("the PIN file %1 is empty").arg(path), path);
    // The caller's array is touched only here, so on every failure above it keeps what it held.
    pin->swap(bytes);
    return imagelib::Status::success();
}

// On success the failed member is not written, so pass a fresh OpenedUriToken whose value is still
// None.
imagelib::Status openUriToken(Pkcs11Session &token, const KeyUri &uri, const UriPin &pin, OpenedUriToken *opened)
{
    Pkcs11Session::TokenSlot chosen;
    bool listed = false;
    const imagelib::Status found = findUriToken(token, uri, &chosen, &listed);
    if (!found) {
        opened->failed = listed ? UriTokenStep::Choosing : UriTokenStep::Listing;
        return found;
    }
    opened->named = tokenNamed(chosen);
    token.keepToken(chosen);

    QByteArray bytes;
    imagelib::Status settled = imagelib::Status::success();
    if (!uri.pinFile().isEmpty()) {
        // absoluteFilePath leaves an absolute path alone: with folder /etc/keys, "pin.txt" becomes
        // /etc/keys/pin.txt, while /run/pin.txt stays.
        const QString file = pin.folder.isEmpty() ? uri.pinFile() : QDir(pin.folder).absoluteFilePath(uri.pinFile());
        settled = readPinFile(file, &bytes);
    } else if (!token.pin().isEmpty()) {
        // Returns early because bytes is empty here and the take below would hand that over in
        // place of the PIN already held.
        return imagelib::Status::success();
    } else if (pin.ask) {
        settled = pin.ask(opened->named, &bytes);
    } else {
        settled = imagelib::Status::fail(imagelib::FailureKind::Usage,
                                         QStringLiteral("the PIN of token %1 is not given").arg(opened->named));
    }
    if (!settled) {
        // The asking may have filled bytes before it failed, so they are wiped before the status
        // is returned.
        wipe(bytes);
        opened->failed = UriTokenStep::Pin;
        return settled;
    }
    token.pin().take(bytes);
    return imagelib::Status::success();
}

} // namespace pkcs11uri
