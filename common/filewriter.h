// Writing output files so that a failed or interrupted run never leaves a
// truncated file under the final name, never destroys the previous file, and
// never lets group or others write the file, not even for a moment.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace fileio {

// Writes data to a new temporary file (mode 0600) in the folder of path,
// flushes it to disk, gives it finalMode and renames it over path. A read-only
// file left at path by an earlier run is replaced; it is untouched on failure.
// On failure the temporary file is removed, false is returned and, when error
// is given, it receives the reason (the system's error text).
bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t finalMode,
                         QString *error = nullptr);

constexpr mode_t kPrivateKeyMode = 0400;
constexpr mode_t kPublicFileMode = 0444;

} // namespace fileio
