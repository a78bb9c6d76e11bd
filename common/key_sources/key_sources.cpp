// The table of key sources: one row per kind, each defined beside its signer.
#include "key_source.h"

#include "provider_keys.h"

namespace keysource {

// The table, one line a kind, in the order image_signer looks for their
// choosing options (which row owns a key name does not depend on it); each
// row is defined in the file of its kind.
#define FST_KEY_SOURCE_ROWS(ROW) \
    ROW(kToken)                  \
    ROW(kUri)                    \
    ROW(kCommand)                \
    ROW(kProvider)               \
    ROW(kKeyFile)

// Expands the row list into one extern declaration per row, so a row added to the list needs no
// other edit in this file.
#define FST_DECLARE_ROW(row) extern const KeySource row;
FST_KEY_SOURCE_ROWS(FST_DECLARE_ROW)
#undef FST_DECLARE_ROW

const SetKey *KeySource::setValue(const char *key) const
{
    // The list ends at the entry without a name, the empty {} that closes each table. A row
    // without setValues, such as the key file's, skips the loop and yields null.
    for (const SetKey *reader = setValues; reader != nullptr && reader->name != nullptr; ++reader) {
        if (qstrcmp(reader->name, key) == 0)
            return reader;
    }
    return nullptr;
}

const std::vector<const KeySource *> &all()
{
#define FST_ROW_ADDRESS(row) &row,
    // Built on the first call and shared by all later ones. It holds only addresses of rows, in
    // list order, and that order settles ties in the searches below.
    static const std::vector<const KeySource *> rows = {FST_KEY_SOURCE_ROWS(FST_ROW_ADDRESS)};
#undef FST_ROW_ADDRESS
    return rows;
}

const KeySource &defaultSource()
{
    return kKeyFile;
}

// For "private_key" the provider row comes earlier in the table but is passed over for its
// ownsKeyName, so the key file row is returned. An unknown key gives null.
const KeySource *byManifestKey(const QString &key)
{
    for (const KeySource *row : all()) {
        // A source that owns key names shares the key file's manifest key.
        if (key == QLatin1String(row->manifestKey) && row->ownsKeyName == nullptr)
            return row;
    }
    return nullptr;
}

const KeySource *owningKeyName(const QString &name, const QStringList &providers)
{
    return owningKeyName(name, providers, all());
}

const KeySource *owningKeyName(const QString &name, const QStringList &providers,
                               const std::vector<const KeySource *> &rows)
{
    // An empty name belongs to no row. Without this test a row's ownsKeyName could claim a key
    // that was never named.
    if (name.isEmpty())
        return nullptr;
    const QString scheme = imagelib::uriScheme(name);
    // A scheme that a row declares is decisive, so this pass over all rows comes before any
    // ownsKeyName is asked.
    if (!scheme.isEmpty()) {
        for (const KeySource *row : rows) {
            if (row->keyNameScheme != nullptr && scheme.compare(QLatin1String(row->keyNameScheme), Qt::CaseInsensitive) == 0)
                return row;
        }
    }
    // Rows that declare a scheme are left out here, as they own names by that scheme alone. A URI
    // whose scheme no row declares still gets this far, and the provider row claims it if
    // providers are loaded and the scheme is not "file".
    for (const KeySource *row : rows) {
        if (row->keyNameScheme == nullptr && row->ownsKeyName != nullptr && row->ownsKeyName(name, providers))
            return row;
    }
    return nullptr;
}

const KeySource *makingKeyPairs(const QStringList &givenOptions, const QString &tokenName)
{
    return makingKeyPairs(givenOptions, tokenName, all());
}

// A token name with a scheme is settled by that scheme alone, and the options count only when it
// has none. Rows without makeKeyPairs are never returned.
const KeySource *makingKeyPairs(const QStringList &givenOptions, const QString &tokenName,
                                const std::vector<const KeySource *> &rows)
{
    const QString scheme = imagelib::uriScheme(tokenName);
    for (const KeySource *row : rows) {
        if (row->makeKeyPairs != nullptr && !scheme.isEmpty() && row->keyNameScheme != nullptr &&
            scheme.compare(QLatin1String(row->keyNameScheme), Qt::CaseInsensitive) == 0)
            return row;
    }
    // A scheme that no row can make keys for ends the search, so that an option such as --provider
    // cannot redirect a named token to another source.
    if (!scheme.isEmpty())
        return nullptr;
    // The order of the rows decides, not the order of the options on the command line.
    for (const KeySource *row : rows) {
        for (const char *option : row->keyPairOptions) {
            if (row->makeKeyPairs != nullptr && option != nullptr &&
                givenOptions.contains(QLatin1String(option), Qt::CaseInsensitive))
                return row;
        }
    }
    return nullptr;
}

// Only the manifest key shared by several sources needs the key's name to decide. A "private_key"
// that no row owns falls through to byManifestKey and becomes a key file; other manifest keys
// ignore the name.
const KeySource *forKeySet(const QString &manifestKey, const QString &privateKeyName, const QStringList &providers)
{
    if (manifestKey == QLatin1String(defaultSource().manifestKey)) {
        if (const KeySource *owner = owningKeyName(privateKeyName, providers))
            return owner;
    }
    return byManifestKey(manifestKey);
}

const KeySource *chosenBy(const QStringList &givenOptions, const QString &privateKeyName, const QStringList &providers)
{
    return chosenBy(givenOptions, privateKeyName, providers, all());
}

// The owner of the private key's name wins over any option, so -prvk with a provider's key name
// gives the provider row and not the key file row, whose choosing option it is. Otherwise the
// first row with a given option wins, its choosing and own options both being tried before the
// next row. Null means that nothing chose a source.
const KeySource *chosenBy(const QStringList &givenOptions, const QString &privateKeyName, const QStringList &providers,
                          const std::vector<const KeySource *> &rows)
{
    if (const KeySource *owner = owningKeyName(privateKeyName, providers, rows))
        return owner;
    for (const KeySource *row : rows) {
        for (const char *option : row->choosingOptions) {
            if (option != nullptr && givenOptions.contains(QLatin1String(option), Qt::CaseInsensitive))
                return row;
        }
        for (const char *option : row->ownOptions) {
            if (option != nullptr && givenOptions.contains(QLatin1String(option), Qt::CaseInsensitive))
                return row;
        }
    }
    return nullptr;
}

// Matches without regard to case but returns the spelling in the table, so callers get one form of
// each option. A null string means that no row has it as its own.
QString ownOption(const QString &name, const std::vector<const KeySource *> &rows)
{
    for (const KeySource *row : rows) {
        for (const char *option : row->ownOptions) {
            if (option != nullptr && name.compare(QLatin1String(option), Qt::CaseInsensitive) == 0)
                return QLatin1String(option);
        }
    }
    return QString();
}

// Names come in row order and are not made unique: an option listed by two rows appears twice.
QStringList ownOptionNames(const std::vector<const KeySource *> &rows)
{
    QStringList names;
    for (const KeySource *row : rows) {
        for (const char *option : row->ownOptions) {
            if (option != nullptr)
                names << QLatin1String(option);
        }
    }
    return names;
}

} // namespace keysource
