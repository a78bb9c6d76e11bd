// Keys named by PKCS#11 URIs (RFC 7512), read with p11-kit: the module, the
// token, the key object and where the PIN comes from. p11-kit parses; this
// wrapper adds the checks it leaves out (an attribute it does not know, a
// query attribute at all, a PIN written into the name) and owns its P11KitUri.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

struct p11_kit_uri; // P11KitUri, p11-kit's parsed URI

namespace pkcs11uri {

// The refusal of a PIN written into a key name (pin-value), in every front end.
extern const char kPinValueRefusal[];

// Whether text is a PKCS#11 URI rather than a file name: it begins with the
// scheme "pkcs11:" (letter case ignored, as for every URI scheme).
bool isUri(const QString &text);

class KeyUri {
public:
    KeyUri();
    ~KeyUri();
    KeyUri(KeyUri &&) noexcept;
    KeyUri &operator=(KeyUri &&) noexcept;
    KeyUri(const KeyUri &) = delete;
    KeyUri &operator=(const KeyUri &) = delete;

    // Reads a key name. Returns what is wrong with it, whole, as one
    // sentence (p11-kit's reason for a URI it cannot parse, the attribute
    // it does not know, a PIN in it); empty when it names a private key.
    QString read(const QString &text);

    // The token: every token-side attribute the URI gives must match.
    bool matchesLibrary(const CK_INFO &info) const;
    bool matchesSlot(CK_SLOT_ID id, const CK_SLOT_INFO &info) const;
    bool matchesToken(const CK_TOKEN_INFO &info) const;
    // The token-side attributes as written, percent-decoded, for a reason
    // ("token=fst signing; serial=42"); empty: the URI names no token.
    QString tokenAttributes() const { return tokenAttributes_.join(QStringLiteral("; ")); }
    // The key's attributes the same way ("object=release; id=%01").
    QString keyAttributes() const { return keyAttributes_.join(QStringLiteral("; ")); }

    // The key object: CKA_LABEL (object) and CKA_ID (id), each when given.
    bool hasLabel() const { return hasLabel_; }
    const QByteArray &label() const { return label_; }
    bool hasId() const { return hasId_; }
    const QByteArray &id() const { return id_; }

    // module-path and module-name, empty when not given.
    const QString &modulePath() const { return modulePath_; }
    const QString &moduleName() const { return moduleName_; }
    // The PIN file of pin-source=file:PATH, as written; empty when not given.
    const QString &pinFile() const { return pinFile_; }

private:
    struct Free {
        void operator()(p11_kit_uri *uri) const;
    };
    std::unique_ptr<p11_kit_uri, Free> uri_;
    QStringList tokenAttributes_;
    QStringList keyAttributes_;
    bool hasLabel_ = false;
    QByteArray label_;
    bool hasId_ = false;
    QByteArray id_;
    QString modulePath_;
    QString moduleName_;
    QString pinFile_;
};

// The library file of the module p11-kit's configuration calls name (its
// .module file's name, "softhsm2"), or an empty text with why saying so.
QString modulePathOfName(const QString &name, QString *why);

} // namespace pkcs11uri
