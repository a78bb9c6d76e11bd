#include "leftovers.h"

#include "filewriter.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cstdio>

namespace program {

void warnAboutStagingLeftovers(const QStringList &outputPaths)
{
    QSet<QString> folders;
    for (const QString &path : outputPaths) {
        if (path.isEmpty())
            continue;
        const QString folder = QFileInfo(path).absolutePath();
        if (folders.contains(folder))
            continue;
        folders.insert(folder);
        for (const QString &name : fileio::stagingLeftovers(folder)) {
            const QString line = QStringLiteral("Warning: %1 is a file an interrupted run was putting in place, or "
                                                "one another run is putting in place now; remove it once no run "
                                                "writes into %2\n")
                                     .arg(QDir(folder).filePath(name), folder);
            std::fputs(line.toLocal8Bit().constData(), stderr);
        }
    }
    std::fflush(stderr);
}

} // namespace program
