/*
 * Boils the output paths down to their distinct folders and asks fileio::stagingLeftovers for the
 * names in each one. Every name becomes one warning, which goes to standard error and into the
 * returned list.
 */
#include "leftovers.h"

#include "filewriter.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cstdio>

namespace program {

QStringList warnAboutStagingLeftovers(const QStringList &outputPaths)
{
    QStringList warnings;
    QSet<QString> folders;
    for (const QString &path : outputPaths) {
        if (path.isEmpty())
            continue;
        // Run in /work, "a.bin" and "/work/b.bin" both give "/work", so relative and absolute
        // paths share one entry of the set.
        const QString folder = QFileInfo(path).absolutePath();
        if (folders.contains(folder))
            continue;
        folders.insert(folder);
        for (const QString &name : fileio::stagingLeftovers(folder)) {
            warnings << QStringLiteral("%1 is a file an interrupted run was putting in place, or one another run "
                                       "is putting in place now; remove it once no run writes into %2")
                            .arg(QDir(folder).filePath(name), folder);
            const QString line = QStringLiteral("Warning: ") + warnings.last() + QLatin1Char('\n');
            std::fputs(line.toLocal8Bit().constData(), stderr);
        }
    }
    std::fflush(stderr);
    return warnings;
}

} // namespace program
