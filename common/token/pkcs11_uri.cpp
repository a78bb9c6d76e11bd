/*
 * Turns a key name written as a PKCS#11 URI into checked fields, and looks up a module's library
 * file in p11-kit's configuration. read() splits the text itself first, because the names as
 * written are needed to refuse a PIN, an encoded name or a repeated attribute; p11-kit then parses
 * the same text and its result fills the fields. The parsed URI stays in the object, and the match
 * methods pass it to p11-kit together with the record of a library, slot or token. They answer
 * false while no URI is held, so read() has to come first.
 */
#include "pkcs11_uri.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <cstdlib>
#include <cstring>

namespace pkcs11uri {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// level would otherwise be private to this source. The text holds a non-ASCII ellipsis, so read()
// converts it with fromUtf8.
const char kPinValueRefusal[] = "a PIN does not belong in a key name: use pin-source=file:\u2026 or the prompt";

namespace {

const char kScheme[] = "pkcs11:";

// The attributes of RFC 7512 that pick the library, the slot or the token,
// those that pick the object, and those of the query.
const char *const kTokenSide[] = {"token",          "manufacturer",     "serial",
                                  "model",          "library-manufacturer", "library-description",
                                  "library-version", "slot-description", "slot-manufacturer",
                                  "slot-id"};
const char *const kKeySide[] = {"object", "id", "type"};
// The query has a table of its own because an attribute belongs to one side of the '?': token
// written after it is not found here and counts as unknown. pin-value is listed although read()
// returns on it before consulting the table.
const char *const kQuery[] = {"module-name", "module-path", "pin-source", "pin-value"};

template <size_t N>
bool listed(const char *const (&names)[N], const QString &name)
{
    // The comparison is exact, letter case included: "Token" does not match "token".
    for (const char *known : names) {
        if (name == QLatin1String(known))
            return true;
    }
    return false;
}

struct Written {
    QString name;
    QString value; // as written, still percent-encoded
    bool inQuery = false;
};

// The attributes as written: the path's, separated by ';', then the query's,
// separated by '&'. p11-kit checks the syntax; this only finds the names.
QVector<Written> writtenAttributes(const QString &afterScheme)
{
    // For token=a%20b;object=k?pin-source=file:/p the result is token with a%20b and object with
    // k, both from the path, then pin-source with file:/p from the query. The first '?' ends the
    // path; a later one stays in a query value.
    QVector<Written> attributes;
    const int query = afterScheme.indexOf(QLatin1Char('?'));
    const auto add = [&](const QString &part, bool inQuery) {
        if (part.isEmpty())
            return;
        // The first '=' separates, so further ones stay in the value. A part without one becomes a
        // name with an empty value, which lets read() still check that name.
        const int equals = part.indexOf(QLatin1Char('='));
        attributes.append({equals < 0 ? part : part.left(equals), equals < 0 ? QString() : part.mid(equals + 1),
                           inQuery});
    };
    for (const QString &part : afterScheme.left(query < 0 ? afterScheme.size() : query).split(QLatin1Char(';')))
        add(part, false);
    if (query >= 0) {
        for (const QString &part : afterScheme.mid(query + 1).split(QLatin1Char('&')))
            add(part, true);
    }
    return attributes;
}

QByteArray attributeBytes(P11KitUri *uri, CK_ATTRIBUTE_TYPE type, bool *given)
{
    // The attribute belongs to uri, so its bytes are copied. The flag given tells an attribute
    // with an empty value from one that is absent, since both return an empty array.
    const CK_ATTRIBUTE *attribute = p11_kit_uri_get_attribute(uri, type);
    *given = attribute != nullptr;
    if (attribute == nullptr || attribute->pValue == nullptr)
        return QByteArray();
    return QByteArray(static_cast<const char *>(attribute->pValue), static_cast<int>(attribute->ulValueLen));
}

// A name of the written attribute for a reason: percent-decoded, except
// for an id, whose bytes are shown as written.
QString shown(const Written &w)
{
    // Decoded id bytes need not be readable text: id=%01 stays like that, while token=my%20token
    // becomes token=my token.
    if (w.name == QLatin1String("id"))
        return w.name + QLatin1Char('=') + w.value;
    return w.name + QLatin1Char('=') + QString::fromUtf8(QByteArray::fromPercentEncoding(w.value.toUtf8()));
}

} // namespace

bool isUri(const QString &text)
{
    // The colon is part of the test: PKCS11:object=a passes, a file called pkcs11.pem does not.
    return text.startsWith(QLatin1String(kScheme), Qt::CaseInsensitive);
}

void KeyUri::Free::operator()(p11_kit_uri *uri) const
{
    p11_kit_uri_free(uri);
}

KeyUri::KeyUri() = default;
KeyUri::~KeyUri() = default;
// Moving hands over the parsed URI, so the match methods of the object moved from answer false.
KeyUri::KeyUri(KeyUri &&) noexcept = default;
KeyUri &KeyUri::operator=(KeyUri &&) noexcept = default;

QString KeyUri::read(const QString &text)
{
    *this = KeyUri();
    // A refusal from here on returns with the fields filled so far, so the getters are to be used
    // after an empty result.
    if (!isUri(text))
        return QStringLiteral("a PKCS#11 key name begins with pkcs11:");
    const QString afterScheme = text.mid(static_cast<int>(std::strlen(kScheme)));
    const QVector<Written> written = writtenAttributes(afterScheme);
    // Before anything else: a reason must never show a PIN.
    for (const Written &w : written) {
        if (w.name == QLatin1String("pin-value"))
            return QString::fromUtf8(kPinValueRefusal);
    }
    // RFC 7512 percent-encodes values only; p11-kit takes an encoded name for
    // an internal error of its own, which tells the user nothing.
    for (const Written &w : written) {
        if (w.name.contains(QLatin1Char('%')))
            return QStringLiteral("the key name is a malformed PKCS#11 URI: the attribute name \"%1\" is "
                                  "percent-encoded, and only values may be")
                .arg(w.name);
    }

    // Characters a URI never holds as they are (RFC 3986: spaces, controls,
    // anything beyond ASCII, and "#<>\^`{}): p11-kit would drop some and keep
    // others, reading a name other than the one written.
    for (const QChar c : afterScheme) {
        const ushort u = c.unicode();
        // The range tests guard what follows: strchr would match a zero character against the
        // string's own terminator, and the cast to char keeps the value because it is below 0x7f.
        // The code is shown as four upper-case hex digits, so a space gives U+0020.
        if (u <= 0x20 || u >= 0x7f || std::strchr("\"#<>\\^`{}", static_cast<char>(u)) != nullptr)
            return QStringLiteral("the key name holds the character U+%1, which a PKCS#11 URI gives "
                                  "percent-encoded")
                .arg(QStringLiteral("%1").arg(u, 4, 16, QLatin1Char('0')).toUpper());
    }

    uri_.reset(p11_kit_uri_new());
    if (!uri_)
        return QStringLiteral("no memory for the key name");
    // The scheme in the letter case p11-kit expects.
    const QByteArray utf8 = (QLatin1String(kScheme) + afterScheme).toUtf8();
    // P11_KIT_URI_FOR_ANY lets library, slot, token and object attributes appear in one name.
    const int parsed = p11_kit_uri_parse(utf8.constData(), P11_KIT_URI_FOR_ANY, uri_.get());
    if (parsed == P11_KIT_URI_UNEXPECTED)
        return QStringLiteral("the key name is a malformed PKCS#11 URI");
    if (parsed != P11_KIT_URI_OK)
        return QStringLiteral("the key name is not a valid PKCS#11 URI: %1")
            .arg(QString::fromUtf8(p11_kit_uri_message(parsed)));

    // One list serves path and query, and it is compared by name alone, so a repeated attribute is
    // refused even when both values agree.
    QStringList seen;
    for (const Written &w : written) {
        const bool known = w.inQuery ? listed(kQuery, w.name) : listed(kTokenSide, w.name) || listed(kKeySide, w.name);
        if (!known)
            return QStringLiteral("the key name has an unknown attribute \"%1\"%2")
                .arg(w.name, w.inQuery ? QStringLiteral(" in its query") : QString());
        if (seen.contains(w.name))
            return QStringLiteral("the key name gives the attribute \"%1\" twice").arg(w.name);
        seen << w.name;
        // Query attributes are in neither table, so they stay out of the two texts made for
        // reasons.
        if (listed(kTokenSide, w.name))
            tokenAttributes_ << shown(w);
        else if (listed(kKeySide, w.name))
            keyAttributes_ << shown(w);
    }
    // Whatever p11-kit itself did not take.
    if (p11_kit_uri_any_unrecognized(uri_.get()))
        return QStringLiteral("the key name has an attribute p11-kit does not know");

    bool typeGiven = false;
    const QByteArray type = attributeBytes(uri_.get(), CKA_CLASS, &typeGiven);
    if (typeGiven) {
        // Starting from CKO_DATA makes a value of the wrong size fail the test for a private key
        // below. A name without type skips this block and is accepted.
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        if (type.size() == static_cast<int>(sizeof objectClass))
            std::memcpy(&objectClass, type.constData(), sizeof objectClass);
        if (objectClass != CKO_PRIVATE_KEY) {
            QString as;
            for (const Written &w : written) {
                if (w.name == QLatin1String("type"))
                    as = w.value;
            }
            return QStringLiteral("the key name names type=%1: a signing key is type=private").arg(as);
        }
    }
    label_ = attributeBytes(uri_.get(), CKA_LABEL, &hasLabel_);
    id_ = attributeBytes(uri_.get(), CKA_ID, &hasId_);

    if (const char *path = p11_kit_uri_get_module_path(uri_.get()))
        modulePath_ = QString::fromUtf8(path);
    if (const char *name = p11_kit_uri_get_module_name(uri_.get()))
        moduleName_ = QString::fromUtf8(name);
    if (const char *source = p11_kit_uri_get_pin_source(uri_.get())) {
        // file:PATH, or a file URI with an empty host (file:///PATH).
        QString file = QString::fromUtf8(source);
        if (!file.startsWith(QLatin1String("file:")))
            return QStringLiteral("pin-source takes file:PATH, the file that holds the PIN");
        file.remove(0, 5);
        if (file.startsWith(QLatin1String("//localhost/")))
            file.remove(0, 11); // RFC 8089: localhost is this machine
        else if (file.startsWith(QLatin1String("//"))) {
            if (!file.startsWith(QLatin1String("///")))
                return QStringLiteral("pin-source takes file:PATH on this machine, not on another host");
            file.remove(0, 2);
        }
        if (file.isEmpty())
            return QStringLiteral("pin-source takes file:PATH, the file that holds the PIN");
        pinFile_ = file;
    }
    return QString();
}

bool KeyUri::matchesLibrary(const CK_INFO &info) const
{
    // Attributes the URI leaves out do not restrict the match, so a name without library
    // attributes fits any library.
    return uri_ && p11_kit_uri_match_module_info(uri_.get(), &info) == 1;
}

bool KeyUri::matchesSlot(CK_SLOT_ID id, const CK_SLOT_INFO &info) const
{
    if (!uri_ || p11_kit_uri_match_slot_info(uri_.get(), &info) != 1)
        return false;
    // The slot record carries no ID, so slot-id is compared separately. p11-kit returns the
    // largest CK_SLOT_ID, written here as -1, when the URI gives none.
    const CK_SLOT_ID wanted = p11_kit_uri_get_slot_id(uri_.get());
    return wanted == static_cast<CK_SLOT_ID>(-1) || wanted == id;
}

bool KeyUri::matchesToken(const CK_TOKEN_INFO &info) const
{
    return uri_ && p11_kit_uri_match_token_info(uri_.get(), &info) == 1;
}

namespace {

struct ReleaseModules {
    void operator()(CK_FUNCTION_LIST **modules) const { p11_kit_modules_release(modules); }
};
struct FreeText {
    // p11-kit returns module names and file names as allocated strings that the caller releases
    // with free().
    void operator()(char *text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

} // namespace

QString modulePathOfName(const QString &name, QString *why)
{
    // Loaded, not initialized: only the configuration's names and files are read.
    const std::unique_ptr<CK_FUNCTION_LIST *, ReleaseModules> modules(
        p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED));
    if (!modules) {
        *why = QStringLiteral("p11-kit cannot load its module configuration: %1")
                   .arg(QString::fromUtf8(p11_kit_message()));
        return QString();
    }
    QString path;
    QStringList names;
    // The list ends with a null pointer. The loop runs on after a match because names collects the
    // configured modules for the failure text; the first matching module with a file decides the
    // path.
    for (CK_FUNCTION_LIST **module = modules.get(); *module != nullptr; ++module) {
        const Text moduleName(p11_kit_module_get_name(*module));
        const Text file(p11_kit_module_get_filename(*module));
        const QString current = QString::fromUtf8(moduleName ? moduleName.get() : "");
        if (!current.isEmpty())
            names << current;
        if (current == name && file && path.isEmpty())
            path = QString::fromUtf8(file.get());
    }
    if (path.isEmpty()) {
        names.sort();
        *why = QStringLiteral("p11-kit's configuration has no module \"%1\" (it has: %2)")
                   .arg(name, names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", ")));
    }
    return path;
}

} // namespace pkcs11uri
