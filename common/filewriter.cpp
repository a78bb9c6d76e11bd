/*
 * Puts a file in place so that its final name shows either the old content or the complete new
 * one. A StagedFile goes through begin, writes or copies, finish and commit: the bytes gather in
 * an unnamed file, or in a hidden temporary one where the filesystem has no unnamed files, and a
 * rename gives them the final name. Each staging holds a slot in the program's interrupt handling,
 * under which a temporary name is registered before the file appears. discard is the common way
 * out, after success as after failure. The free functions do positioned reads and writes, find
 * temporary files left in a folder and create folders.
 */
#include "filewriter.h"

#include "interrupt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace fileio {

namespace {

// Takes the error number as an argument because the cleanup that callers run first can change
// errno. It returns false so that a caller can return its result directly; error may be null.
bool fail(QString *error, int err)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(err));
    return false;
}

// pwrite may write less than asked, so the loop goes on from where it stopped. On failure errno is
// left for the caller, and part of the data may already be in the file.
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

// Bounds the retries when a random name is already taken, both for creating a named file and for
// linking an unnamed one.
constexpr int kNameAttempts = 100;

// ".name.tmp-" and 16 random hex digits, in the folder of the path.
QByteArray temporaryName(const QByteArray &path)
{
    uint64_t random = 0;
    // GRND_NONBLOCK fails rather than waits while the kernel's random pool is not ready. The
    // fallback need not be unpredictable: the counter sets names of one process apart, and
    // creating or linking refuses a name that exists.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<uint64_t> counter {0};
        random = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(::time(nullptr)) ^
                 (++counter * 0x9E3779B97F4A7C15ull);
    }
    const int slash = path.lastIndexOf('/');
    // The padding keeps the digits at 16, as isStagingName expects: 0xab becomes 00000000000000ab.
    // For "out/a.bin" the name starts with "out/.a.bin.tmp-"; without a slash, slash + 1 is 0 and
    // the whole path is the name.
    const QByteArray suffix = ".tmp-" + QByteArray::number(static_cast<qulonglong>(random), 16).rightJustified(16, '0');
    return path.left(slash + 1) + QByteArray(".") + path.mid(slash + 1) + suffix;
}

} // namespace

bool StagedFile::begin(const QString &path, QString *error)
{
    // An object can be used again: whatever it still had staged is dropped first.
    discard();
    const QFileInfo info(path);
    if (path.isEmpty() || info.fileName().isEmpty())
        return fail(error, EINVAL);
    if (info.isDir())
        return fail(error, EISDIR);

    // From here on each failure has to pass through discard, which gives the slot back; the checks
    // above return before there is one.
    slot_ = program::beginWrite();
    path_ = QFile::encodeName(path);
#ifdef O_TMPFILE
    // The file is made in the target's folder because neither a link nor a rename can cross
    // filesystems. Having no name, it vanishes when its descriptor closes, and it stays private
    // (0600) until finish sets the final mode.
    fd_ = ::open(QFile::encodeName(info.path()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        staged_ = true;
        return true;
    }
    // Kernels without O_TMPFILE see a plain directory open (EISDIR); some
    // filesystems refuse it (EOPNOTSUPP). Anything else is the real reason.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        const int err = errno;
        discard();
        return fail(error, err);
    }
#endif
    // The name is registered before the file exists, so that an interrupt
    // in any thread from here on removes it.
    int err = EEXIST;
    // Only a name that is taken leads to another attempt; any other error ends the loop and is
    // reported.
    for (int attempt = 0; attempt < kNameAttempts && fd_ < 0 && err == EEXIST; ++attempt) {
        temporary_ = temporaryName(path_);
        program::nameTemporary(slot_, temporary_.constData());
        fd_ = ::open(temporary_.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            err = errno;
            // The name is withdrawn because this call did not create a file there: after EEXIST it
            // belongs to someone else, and an interrupt must not remove it.
            program::nameTemporary(slot_, nullptr);
            temporary_.clear();
        }
    }
    if (fd_ < 0) {
        discard();
        return fail(error, err);
    }
    staged_ = true;
    return true;
}

// A failed write drops the whole staging, so the caller has to start again with begin.
bool StagedFile::writeAt(size_t offset, const char *data, size_t size, QString *error)
{
    if (fd_ < 0 || finished_)
        return fail(error, EBADF);
    if (!writeAllAt(fd_, data, size, static_cast<off_t>(offset))) {
        const int err = errno;
        discard();
        return fail(error, err);
    }
    return true;
}

// Unlike writeAt, a failure here leaves the descriptor open and the members unchanged, so reads on
// the same descriptor can go on. Ending the staging is then up to the caller.
bool StagedFile::writeAtBesideReads(uint64_t offset, const char *data, size_t size, QString *error)
{
    if (fd_ < 0 || finished_)
        return fail(error, EBADF);
    return writeAllAt(fd_, data, size, static_cast<off_t>(offset)) || fail(error, errno);
}

bool StagedFile::flush(QString *error)
{
    if (fd_ < 0 || finished_)
        return fail(error, EBADF);
    if (::fsync(fd_) != 0) {
        const int err = errno;
        discard();
        return fail(error, err);
    }
    return true;
}

// Flushing before the rename in commit keeps a crash from leaving the final name on a file whose
// data never reached the disk. Afterwards the writing methods refuse with EBADF.
bool StagedFile::finish(mode_t finalMode, QString *error)
{
    if (fd_ < 0 || finished_)
        return fail(error, EBADF);
    int err = 0;
    if (::fsync(fd_) != 0 || ::fchmod(fd_, finalMode) != 0)
        err = errno;
    // An unnamed file is reached through its descriptor until it is linked.
    if (!temporary_.isEmpty()) {
        // A named file is closed here so that an error reported only by close still stops the
        // commit.
        if (::close(fd_) != 0 && err == 0)
            err = errno;
        fd_ = -1;
    }
    if (err != 0) {
        discard();
        return fail(error, err);
    }
    finished_ = true;
    return true;
}

// Stops at the first step that fails, and that step has already discarded the staging. On success
// only commit is left to do.
bool StagedFile::stage(const QString &path, const QByteArray &data, mode_t finalMode, QString *error)
{
    return begin(path, error) && writeAt(0, data.constData(), static_cast<size_t>(data.size()), error) &&
           finish(finalMode, error);
}

// Gives the finished unnamed file a unique hidden name beside the path: a
// link cannot replace an existing file, the rename that follows does.
bool StagedFile::linkUnnamed(QString *error)
{
    const QByteArray descriptor = "/proc/self/fd/" + QByteArray::number(fd_);
    int err = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
        temporary_ = temporaryName(path_);
        program::nameTemporary(slot_, temporary_.constData());
        // The entry in /proc is itself a symbolic link; AT_SYMLINK_FOLLOW makes the link go to the
        // open file instead of to that entry.
        if (::linkat(AT_FDCWD, descriptor.constData(), AT_FDCWD, temporary_.constData(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        err = errno;
        // Without /proc, linking by descriptor needs CAP_DAC_READ_SEARCH.
        if (err == ENOENT && ::linkat(fd_, "", AT_FDCWD, temporary_.constData(), AT_EMPTY_PATH) == 0)
            return true;
        program::nameTemporary(slot_, nullptr);
        temporary_.clear();
    }
    return fail(error, err);
}

bool StagedFile::commit(QString *error)
{
    // EBUSY means staged but not finished, ENOENT that nothing is staged. Neither case changes the
    // staging.
    if (!staged_ || !finished_)
        return fail(error, staged_ ? EBUSY : ENOENT);
    if (temporary_.isEmpty() && !linkUnnamed(error)) {
        discard();
        return false;
    }
    if (::rename(temporary_.constData(), path_.constData()) != 0) {
        const int err = errno;
        discard();
        return fail(error, err);
    }
    // The temporary name went away with the rename, so it is cleared before discard could unlink
    // it.
    temporary_.clear();
    discard(); // closes the descriptor and ends the write
    return true;
}

// Can be called again with nothing staged: the descriptor and name are then skipped and endWrite
// gets slot -1. The unlink comes before endWrite, so the slot is still held while the temporary
// file exists.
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
    program::endWrite(slot_);
    slot_ = -1;
    staged_ = false;
    finished_ = false;
}

// Copies inside the kernel where it can and through a buffer otherwise. Both ways use explicit
// offsets, so neither file's own position moves. A failure leaves the staging in place, with part
// of the range perhaps written.
bool StagedFile::copyFrom(int input, uint64_t inputOffset, uint64_t length, uint64_t offset, QString *error,
                          const std::function<void(uint64_t)> &copied)
{
    if (fd_ < 0 || finished_)
        return fail(error, EBADF);
    auto in = static_cast<off_t>(inputOffset);
    auto out = static_cast<off_t>(offset);
    uint64_t left = length;
    bool kernelCopy = true;
    while (left > 0 && kernelCopy) {
        // In steps, each handed to writeback at once: the flush that follows
        // the copy then finds most of the file on its way to disk already.
        const size_t step = static_cast<size_t>(std::min<uint64_t>(left, 2u << 20));
        // copy_file_range advances out, so the start of the step is kept for the writeback.
        const off_t stepStart = out;
        const ssize_t n = ::copy_file_range(input, &in, fd_, &out, step, 0);
        if (n > 0)
            startWriteback(static_cast<uint64_t>(stepStart), static_cast<uint64_t>(n));
        if (n < 0 && errno == EINTR)
            continue;
        // in, out and left already account for the finished steps, so the buffer loop continues
        // from there even if the kernel refuses midway.
        if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)) {
            kernelCopy = false; // not between these files: copy through a buffer
            break;
        }
        if (n <= 0)
            return fail(error, n < 0 ? errno : EIO); // 0: the input ended early
        // copied receives the running total, not the step: full steps of a 5 MiB copy report 2, 4
        // and 5 MiB.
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
        // The read's error and the write's both arrive in errno, but a read of 0 bytes sets none,
        // so an input that ends early is reported as EIO.
        if (n <= 0 || !writeAllAt(fd_, buffer.data(), static_cast<size_t>(n), out))
            return fail(error, n <= 0 ? (n < 0 ? errno : EIO) : errno);
        startWriteback(static_cast<uint64_t>(out), static_cast<uint64_t>(n));
        in += n;
        out += n;
        left -= static_cast<uint64_t>(n);
        if (copied)
            copied(length - left);
    }
    return true;
}

// Succeeds only with all size bytes read. Reaching the end of the file sets errno to EIO, since
// pread does not count that as an error; on failure the start of data may already be overwritten.
bool readFullyAt(int fd, uint64_t offset, void *data, size_t size)
{
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool writeFullyAt(int fd, uint64_t offset, const void *data, size_t size)
{
    return writeAllAt(fd, static_cast<const char *>(data), size, static_cast<off_t>(offset));
}

// Also works after finish for an unnamed file, whose descriptor stays open until commit or
// discard. A named one is closed by finish and gives EBADF.
bool StagedFile::readAt(uint64_t offset, char *data, size_t size, QString *error) const
{
    if (fd_ < 0)
        return fail(error, EBADF);
    return readFullyAt(fd_, offset, data, size) || fail(error, errno);
}

// Only a hint to begin writing the range out. The result is ignored because the fsync in flush,
// finish or sync is what reports whether the data arrived.
void StagedFile::startWriteback(uint64_t offset, uint64_t size) const
{
    if (fd_ >= 0)
        (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

// Differs from flush in keeping the staging when it fails and in being allowed after finish while
// the descriptor is open.
bool StagedFile::sync(QString *error) const
{
    if (fd_ < 0)
        return fail(error, EBADF);
    if (::fsync(fd_) != 0)
        return fail(error, errno);
    return true;
}

// This is the file's length, holes included, not the space it occupies. size is left alone on
// failure.
bool StagedFile::sizeOnDisk(uint64_t *size, QString *error) const
{
    struct stat st {};
    if (fd_ < 0)
        return fail(error, EBADF);
    if (::fstat(fd_, &st) != 0)
        return fail(error, errno);
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// A temporary name remains valid after finish has closed the file. The /proc path works only while
// the descriptor is open, so it must not be used after commit or discard.
QString StagedFile::stagedPath() const
{
    if (!staged_)
        return QString();
    if (!temporary_.isEmpty())
        return QFile::decodeName(temporary_);
    if (fd_ < 0)
        return QString();
    // An unnamed file has only its descriptor. The descriptor is closed on
    // exec, so a command this process starts reaches it through this
    // process's own entry in /proc, not through /proc/self.
    return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd_);
}

// An existing file at path keeps its content unless the final rename succeeds.
bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t finalMode, QString *error)
{
    StagedFile file;
    return file.stage(path, data, finalMode, error) && file.commit(error);
}

bool isStagingName(const QString &fileName)
{
    constexpr int kRandomDigits = 16;
    const QLatin1String tag(".tmp-");
    // For ".a.tmp-" and 16 digits, 23 characters, tagAt is 23 - 16 - 5 = 2. A value below 2 leaves
    // no room for a final name between the dot and the tag.
    const int tagAt = fileName.size() - kRandomDigits - tag.size();
    // A dot, a final name of at least one character, the tag, the digits.
    if (tagAt < 2 || !fileName.startsWith(QLatin1Char('.')) || fileName.mid(tagAt, tag.size()) != tag)
        return false;
    for (int i = tagAt + tag.size(); i < fileName.size(); ++i) {
        const QChar c = fileName.at(i);
        if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')))
            return false;
    }
    return true;
}

// Returns bare names from this folder alone and removes nothing. A named temporary file that
// another process is still writing matches too, so a match does not prove that its writer has
// ended.
QStringList stagingLeftovers(const QString &folder)
{
    QStringList found;
    const QStringList hidden =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : hidden) {
        if (isStagingName(name))
            found << name;
    }
    return found;
}

// A folder that already exists counts as success and keeps its mode. Only one made here is
// registered for removal, by its absolute path, so that the entry does not depend on the working
// folder.
bool makeFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0755) != 0)
        return errno == EEXIST && QFileInfo(folder).isDir();
    // A run that ends before it puts a file here leaves no empty folder.
    program::folderCreated(QFile::encodeName(QFileInfo(folder).absoluteFilePath()).constData());
    // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0755.
    return ::chmod(native.constData(), 0755) == 0;
}

// Works down from the root, so each parent exists before its child is made. If one fails, those
// already made stay, registered through makeFolder.
bool makeFolders(const QString &folder)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString &part : parts) {
        path += QLatin1Char('/') + part;
        if (!QFileInfo(path).isDir() && !makeFolder(path))
            return false;
    }
    return true;
}

} // namespace fileio
