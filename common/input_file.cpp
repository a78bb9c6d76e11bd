/*
 * Opens input files by descriptor and accepts only regular ones, keeping the reason for a refusal.
 * InputFile owns the descriptor until it is closed, moved or released; openInput uses that to pass
 * it to a QFile only once the QFile has opened. readSecretFile builds on openInput, checking owner
 * and permission bits on the open descriptor before it reads any content.
 */
#include "input_file.h"

#include "crypto.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace fileio {

// Leaving -1 in the source keeps its destructor from closing the descriptor that now belongs here.
InputFile::InputFile(InputFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_), problem_(other.problem_), error_(other.error_),
      kind_(other.kind_)
{
}

InputFile &InputFile::operator=(InputFile &&other) noexcept
{
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
        problem_ = other.problem_;
        error_ = other.error_;
        kind_ = other.kind_;
    }
    return *this;
}

// Earlier results are cleared first, so after a failure problem() and reason() describe this path
// and not the previous one.
bool InputFile::open(const QString &path)
{
    close();
    problem_ = Problem::None;
    error_ = 0;
    kind_ = 0;
    status_ = {};
    // O_NONBLOCK: opening a FIFO for reading returns at once instead of
    // waiting for a writer. O_NOCTTY: a terminal never becomes ours.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error_ = errno;
        // Opening a folder read-only normally succeeds on Linux, so folders are mostly caught by
        // the S_ISDIR test below.
        problem_ = error_ == ENOENT ? Problem::Missing : error_ == EISDIR ? Problem::Folder : Problem::Unreadable;
        return false;
    }
    struct stat st {};
    // Asks about the descriptor, not the path, so the file checked is the file read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        // errno is saved before ::close, which may change it.
        error_ = errno;
        problem_ = Problem::Unreadable;
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        kind_ = st.st_mode & S_IFMT;
        problem_ = S_ISDIR(st.st_mode) ? Problem::Folder : Problem::NotRegular;
        error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return false;
    }
    // A regular file never blocks, but reads are not meant to see EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    // Clears only O_NONBLOCK and keeps the other flags. If F_GETFL failed, the second call is
    // skipped.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error_ = errno;
        problem_ = Problem::Unreadable;
        ::close(fd);
        return false;
    }
    // Set only after every check has passed, so isOpen() implies a regular file with blocking
    // reads.
    fd_ = fd;
    status_ = st;
    return true;
}

// Can be called repeatedly, since fd_ becomes -1. The status and the problem are left as they
// were.
void InputFile::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int InputFile::release()
{
    return std::exchange(fd_, -1);
}

QString InputFile::reason() const
{
    // Comes before the errno text, which for EINVAL would only say that an argument is invalid.
    if (problem_ == Problem::NotRegular)
        return QStringLiteral("not a regular file (%1)").arg(kindOfFile(kind_));
    if (error_ == 0)
        return QString();
    return QString::fromLocal8Bit(std::strerror(error_));
}

QString kindOfFile(mode_t mode)
{
    // The mask lets callers pass either a full st_mode or just its type bits.
    switch (mode & S_IFMT) {
    case S_IFREG:
        return QStringLiteral("a regular file");
    case S_IFDIR:
        return QStringLiteral("a folder");
    case S_IFIFO:
        return QStringLiteral("a FIFO");
    case S_IFCHR:
        return QStringLiteral("a character device");
    case S_IFBLK:
        return QStringLiteral("a block device");
    case S_IFSOCK:
        return QStringLiteral("a socket");
    default:
        return QStringLiteral("not a file");
    }
}

bool openInput(QFile &file, QString *reason, InputFile::Problem *problem, QIODevice::OpenMode mode)
{
    InputFile input(file.fileName());
    if (problem != nullptr)
        *problem = input.problem();
    if (!input.isOpen()) {
        if (reason != nullptr)
            *reason = input.reason();
        return false;
    }
    if (!file.open(input.fd(), mode, QFileDevice::AutoCloseHandle)) {
        if (reason != nullptr)
            *reason = file.errorString();
        if (problem != nullptr)
            *problem = InputFile::Problem::Unreadable;
        return false;
    }
    // Released only after file.open() succeeded; on the failure path above, input still owns the
    // descriptor and closes it.
    input.release(); // file owns the descriptor now
    return true;
}

QString SecretFile::sentence(const QString &path) const
{
    switch (problem) {
    case Problem::None:
        break;
    case Problem::Unreadable:
        return QStringLiteral("cannot read %1: %2").arg(path, reason);
    case Problem::OtherOwner:
        return QStringLiteral("%1 belongs to another user (uid %2): it must be your own").arg(path).arg(owner);
    case Problem::OpenMode:
        // Read access is named first: 0640 is reported as readable by others, while 0620, which
        // grants only writing, falls through to the message showing the mode.
        if ((mode & (S_IRGRP | S_IROTH)) != 0)
            return QStringLiteral("%1 is readable by others: chmod 600 %1").arg(path);
        return QStringLiteral("%1 has mode %2, open to others: chmod 600 %1")
            .arg(path)
            .arg(mode & 0777, 4, 8, QLatin1Char('0'));
    case Problem::TooLarge:
        return QStringLiteral("%1 is too large for a password or PIN file").arg(path);
    }
    return QString();
}

// The caller's secret is replaced only on success; every refusal leaves it untouched.
SecretFile readSecretFile(const QString &path, int maxSize, QByteArray *secret)
{
    SecretFile out;
    QFile file(path);
    if (!openInput(file, &out.reason, nullptr, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        out.problem = SecretFile::Problem::Unreadable;
        return out;
    }
    struct stat info {};
    if (::fstat(file.handle(), &info) != 0) {
        out.problem = SecretFile::Problem::Unreadable;
        out.reason = QString::fromLocal8Bit(std::strerror(errno));
        return out;
    }
    out.owner = info.st_uid;
    out.mode = info.st_mode & 07777;
    if (info.st_uid != ::geteuid()) {
        out.problem = SecretFile::Problem::OtherOwner;
        return out;
    }
    // Mode 0600 passes, as 0600 & 077 is 0; 0640 leaves 040 and is refused.
    if ((info.st_mode & kSecretFileForbiddenBits) != 0) {
        out.problem = SecretFile::Problem::OpenMode;
        return out;
    }
    // The extra byte tells a file of exactly maxSize from a longer one. The line break counts too:
    // with maxSize 8, eight characters plus LF make 9 bytes and are refused.
    QByteArray bytes = file.read(maxSize + 1);
    if (bytes.size() > maxSize) {
        ::wipe(bytes);
        out.problem = SecretFile::Problem::TooLarge;
        return out;
    }
    // LF goes before CR so that CRLF is removed whole. Only one break is taken: "pw\n\n" keeps its
    // first LF.
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    secret->swap(bytes); // the one buffer: wiping a copy would wipe it too
    return out;
}

} // namespace fileio
