// The table of key sources: one row per kind, each defined beside its signer.
#include "key_source.h"

namespace keysource {

extern const KeySource kKeyFile;
extern const KeySource kToken;
extern const KeySource kCommand;

const std::vector<const KeySource *> &all()
{
    static const std::vector<const KeySource *> rows = {&kToken, &kCommand, &kKeyFile};
    return rows;
}

const KeySource &defaultSource()
{
    return kKeyFile;
}

const KeySource *byManifestKey(const QString &key)
{
    for (const KeySource *row : all()) {
        if (key == QLatin1String(row->manifestKey))
            return row;
    }
    return nullptr;
}

const KeySource *chosenBy(const QStringList &givenOptions)
{
    for (const KeySource *row : all()) {
        for (const char *option : row->choosingOptions) {
            if (option != nullptr && givenOptions.contains(QLatin1String(option), Qt::CaseInsensitive))
                return row;
        }
    }
    return nullptr;
}

} // namespace keysource
