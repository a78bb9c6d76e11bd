/*
 * Reduces paths to a form in which two spellings of one output can be compared even before the
 * file exists. sameFile asks the file system first and falls back on outputIdentity, which
 * resolves the folder's links part by part and leaves the last name alone. Nothing is created, and
 * a missing folder is no error.
 */
#include "file_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace fileio {

namespace {

QString resolvedFolder(const QString &folder)
{
    QStringList pending = QDir::cleanPath(QDir(folder).absolutePath()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString resolved;
    // pending holds the parts still to walk, resolved the path walked so far. With l linking to
    // ../b, "/a/l/c" takes resolved from "/a" to "", "/b" and "/b/c".
    for (int links = 0; !pending.isEmpty();) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // At the root lastIndexOf gives -1, which qMax turns into 0, so ".." stays at the
            // root.
            resolved = resolved.left(qMax(0, resolved.lastIndexOf(QLatin1Char('/'))));
            continue;
        }
        const QString next = resolved + QLatin1Char('/') + part;
        const QFileInfo info(next);
        // A missing part is no link and is kept as written. After 40 followed links the next one
        // is kept as a plain name, which ends a loop of links.
        if (!info.isSymLink() || ++links > 40) {
            resolved = next;
            continue;
        }
        // The link's text takes the link's place: a relative one continues
        // from the link's folder, an absolute one from the root.
        char buffer[4096];
        const ssize_t n = ::readlink(QFile::encodeName(next).constData(), buffer, sizeof buffer - 1);
        if (n <= 0) {
            resolved = next;
            continue;
        }
        const QString link = QFile::decodeName(QByteArray(buffer, static_cast<int>(n)));
        if (link.startsWith(QLatin1Char('/')))
            resolved.clear();
        pending = link.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    return resolved.isEmpty() ? QStringLiteral("/") : resolved;
}

} // namespace

QString outputIdentity(const QString &path)
{
    const QFileInfo info(path);
    return resolvedFolder(info.path()) + QLatin1Char('/') + info.fileName();
}

bool sameFile(const QString &a, const QString &b)
{
    struct stat sa {};
    struct stat sb {};
    const bool aExists = ::stat(QFile::encodeName(a).constData(), &sa) == 0;
    const bool bExists = ::stat(QFile::encodeName(b).constData(), &sb) == 0;
    if (aExists && bExists)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (aExists || bExists)
        return false;
    return outputIdentity(a) == outputIdentity(b);
}

} // namespace fileio
