// The token a PKCS#11 URI (RFC 7512) names, for every program that takes one:
// the module it names (module-path, or module-name through p11-kit's
// configuration), the one token of that module whose attributes match, and
// the PIN of its pin-source file. Each failure's sentence is the reason,
// whole: the caller says where it stands.
#pragma once

#include "digest_signer.h"
#include "pkcs11_uri.h"
#include "pkcs11_session.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

namespace pkcs11uri {

// The module library the URI names: module-path as written, else the file
// of module-name. Empty (and success) when it names neither, so that a
// caller with a module of its own may use that one.
imagelib::Status moduleOfUri(const KeyUri &uri, QString *module);

// A token for a reason: "\"fst signing\" (serial 42)".
QString tokenNamed(const Pkcs11Session::TokenSlot &t);

// The one initialized token among those a module listed (its record
// library; module names it in reasons) that matches every token-side
// attribute of the URI: library, slot and token. No match names the
// attributes tried and every token seen; several matches name those that
// matched.
imagelib::Status chooseUriToken(const KeyUri &uri, const QString &module, const CK_INFO &library,
                                std::vector<Pkcs11Session::TokenSlot> tokens, Pkcs11Session::TokenSlot *found);

// Lists the tokens of the loaded module (the session's module path) and chooses the
// URI's among them. listed, when given, tells whether the listing itself
// worked, so that its failure is told apart from a token not found.
imagelib::Status findUriToken(Pkcs11Session &token, const KeyUri &uri, Pkcs11Session::TokenSlot *found, bool *listed = nullptr);

// The PIN of pin-source=file:PATH: a file only its owner may read or write
// (0600 or stricter), its final line break not part of the PIN. The PIN is
// handed over in pin; nothing of it stays anywhere else.
imagelib::Status readPinFile(const QString &path, QByteArray *pin);

// Where the PIN of a token opened by its URI comes from, first to last: the
// URI's pin-source file (a relative one in folder, when folder is given),
// the PIN the token holds already (the caller's), the answer of ask, which is
// given the token's name (tokenNamed).
struct UriPin {
    QString folder;
    std::function<imagelib::Status(const QString &token, QByteArray *pin)> ask;
};

// The step of openUriToken that failed.
enum class UriTokenStep {
    None,
    Listing,  // the module's tokens could not be listed
    Choosing, // no token, or several, match the URI
    Pin,      // the PIN file, the asking, or no PIN at all
};

// What opening a token by its URI gave: the token's name for reasons and
// prompts, and on failure which step failed.
struct OpenedUriToken {
    QString named;
    UriTokenStep failed = UriTokenStep::None;
};

// Opens the token the URI names on the module token has loaded: finds it
// among the module's tokens (findUriToken), keeps it for the sessions that
// follow, and sets the session's PIN as pin says. A token left without a PIN is
// refused. The failure's sentence is the reason, as findUriToken and
// readPinFile give it, or the asking's status as it came.
imagelib::Status openUriToken(Pkcs11Session &token, const KeyUri &uri, const UriPin &pin, OpenedUriToken *opened);

} // namespace pkcs11uri
