#include "filewriter.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileio {

namespace {

bool fail(QString *error, int err)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(err));
    return false;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool StagedFile::stage(const QString &path, const QByteArray &data, mode_t finalMode, QString *error)
{
    discard();
    const QFileInfo info(path);
    if (path.isEmpty() || info.fileName().isEmpty())
        return fail(error, EINVAL);
    if (info.isDir())
        return fail(error, EISDIR);

    QByteArray tmpl = QFile::encodeName(info.path() + QLatin1String("/.") + info.fileName() +
                                        QLatin1String(".tmp-XXXXXX"));
    const int fd = ::mkstemp(tmpl.data()); // created with mode 0600
    if (fd < 0)
        return fail(error, errno);

    int err = 0;
    if (!writeAll(fd, data.constData(), static_cast<size_t>(data.size())) || ::fsync(fd) != 0 ||
        ::fchmod(fd, finalMode) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmpl.constData());
        return fail(error, err);
    }
    path_ = QFile::encodeName(path);
    temporary_ = tmpl;
    return true;
}

bool StagedFile::commit(QString *error)
{
    if (temporary_.isEmpty())
        return fail(error, ENOENT);
    if (::rename(temporary_.constData(), path_.constData()) != 0) {
        const int err = errno;
        discard();
        return fail(error, err);
    }
    temporary_.clear();
    return true;
}

void StagedFile::discard()
{
    if (!temporary_.isEmpty()) {
        ::unlink(temporary_.constData());
        temporary_.clear();
    }
}

bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t finalMode, QString *error)
{
    StagedFile file;
    return file.stage(path, data, finalMode, error) && file.commit(error);
}

} // namespace fileio
