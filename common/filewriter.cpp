#include "filewriter.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace fileio {

namespace {

bool fail(QString *error, int err)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(err));
    return false;
}

bool writeAllAt(int fd, const char *data, size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

} // namespace

bool StagedFile::begin(const QString &path, QString *error)
{
    discard();
    const QFileInfo info(path);
    if (path.isEmpty() || info.fileName().isEmpty())
        return fail(error, EINVAL);
    if (info.isDir())
        return fail(error, EISDIR);

    QByteArray tmpl = QFile::encodeName(info.path() + QLatin1String("/.") + info.fileName() +
                                        QLatin1String(".tmp-XXXXXX"));
    fd_ = ::mkstemp(tmpl.data()); // created with mode 0600
    if (fd_ < 0)
        return fail(error, errno);
    path_ = QFile::encodeName(path);
    temporary_ = tmpl;
    return true;
}

bool StagedFile::writeAt(size_t offset, const char *data, size_t size, QString *error)
{
    if (fd_ < 0)
        return fail(error, EBADF);
    if (!writeAllAt(fd_, data, size, static_cast<off_t>(offset))) {
        const int err = errno;
        discard();
        return fail(error, err);
    }
    return true;
}

bool StagedFile::flush(QString *error)
{
    if (fd_ < 0)
        return fail(error, EBADF);
    if (::fsync(fd_) != 0) {
        const int err = errno;
        discard();
        return fail(error, err);
    }
    return true;
}

bool StagedFile::finish(mode_t finalMode, QString *error)
{
    if (fd_ < 0)
        return fail(error, EBADF);
    int err = 0;
    if (::fsync(fd_) != 0 || ::fchmod(fd_, finalMode) != 0)
        err = errno;
    if (::close(fd_) != 0 && err == 0)
        err = errno;
    fd_ = -1;
    if (err != 0) {
        discard();
        return fail(error, err);
    }
    return true;
}

bool StagedFile::stage(const QString &path, const QByteArray &data, mode_t finalMode, QString *error)
{
    return begin(path, error) && writeAt(0, data.constData(), static_cast<size_t>(data.size()), error) &&
           finish(finalMode, error);
}

bool StagedFile::commit(QString *error)
{
    if (temporary_.isEmpty() || fd_ >= 0)
        return fail(error, temporary_.isEmpty() ? ENOENT : EBUSY);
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
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.isEmpty()) {
        ::unlink(temporary_.constData());
        temporary_.clear();
    }
}

bool StagedFile::copyFrom(int input, uint64_t inputOffset, uint64_t length, uint64_t offset, QString *error,
                          const std::function<void(uint64_t)> &copied)
{
    if (fd_ < 0)
        return fail(error, EBADF);
    auto in = static_cast<off_t>(inputOffset);
    auto out = static_cast<off_t>(offset);
    uint64_t left = length;
    bool kernelCopy = true;
    while (left > 0 && kernelCopy) {
        // In steps, each handed to writeback at once: the flush that follows
        // the copy then finds most of the file on its way to disk already.
        const size_t step = static_cast<size_t>(std::min<uint64_t>(left, 8u << 20));
        const off_t stepStart = out;
        const ssize_t n = ::copy_file_range(input, &in, fd_, &out, step, 0);
        if (n > 0)
            (void)::sync_file_range(fd_, stepStart, n, SYNC_FILE_RANGE_WRITE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)) {
            kernelCopy = false; // not between these files: copy through a buffer
            break;
        }
        if (n <= 0)
            return fail(error, n < 0 ? errno : EIO); // 0: the input ended early
        left -= static_cast<uint64_t>(n);
        if (copied)
            copied(length - left);
    }
    std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(left, 1u << 20)));
    while (left > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        const ssize_t n = ::pread(input, buffer.data(), step, in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !writeAllAt(fd_, buffer.data(), static_cast<size_t>(n), out))
            return fail(error, n <= 0 ? (n < 0 ? errno : EIO) : errno);
        in += n;
        out += n;
        left -= static_cast<uint64_t>(n);
        if (copied)
            copied(length - left);
    }
    return true;
}

bool StagedFile::readAt(uint64_t offset, char *data, size_t size, QString *error) const
{
    if (fd_ < 0)
        return fail(error, EBADF);
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
        const ssize_t n = ::pread(fd_, data, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(error, n < 0 ? errno : EIO);
        data += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool StagedFile::sync(QString *error) const
{
    if (fd_ < 0)
        return fail(error, EBADF);
    if (::fsync(fd_) != 0)
        return fail(error, errno);
    return true;
}

QString StagedFile::stagedPath() const
{
    return QFile::decodeName(temporary_);
}

bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t finalMode, QString *error)
{
    StagedFile file;
    return file.stage(path, data, finalMode, error) && file.commit(error);
}

} // namespace fileio
