// Writing output files so that a failed or interrupted run never leaves a
// truncated file under the final name, never destroys the previous file, and
// never lets group or others write the file, not even for a moment.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

#include <sys/types.h>

namespace fileio {

// Writes data to a new temporary file (mode 0600) in the folder of path,
// flushes it to disk, gives it finalMode and renames it over path. A read-only
// file left at path by an earlier run is replaced; it is untouched on failure.
// On failure the temporary file is removed, false is returned and, when error
// is given, it receives the reason (the system's error text).
bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t finalMode,
                         QString *error = nullptr);

// The same in steps, for a caller that checks the data meanwhile or writes
// it in pieces: begin() creates the temporary file (mode 0600) in the folder
// of the path, writeAt() writes bytes at an offset, finish() flushes it to
// disk and gives it its final mode, commit() renames it over the path.
// stage() is begin, one write and finish. A file that is not committed is
// removed by discard() or the destructor, so nothing is left behind.
//
// On Linux the temporary file has no name (O_TMPFILE) until commit() links it
// under a unique hidden name beside the path and renames that over the path,
// so a process killed outright (SIGKILL, a power cut) leaves no temporary
// file. Where the filesystem refuses unnamed files, a named hidden temporary
// file is used instead. An interrupt before the run's commit removes the
// named temporary files of the writes in progress and ends the run
// (interrupt.h, common/cli/interrupt_cleanup.h).
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile() { discard(); }
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    bool stage(const QString &path, const QByteArray &data, mode_t finalMode, QString *error = nullptr);
    bool begin(const QString &path, QString *error = nullptr);
    bool writeAt(size_t offset, const char *data, size_t size, QString *error = nullptr);
    // Flushes what was written so far to disk (finish() flushes again, then
    // only what was written since).
    bool flush(QString *error = nullptr);
    bool finish(mode_t finalMode, QString *error = nullptr);
    bool commit(QString *error = nullptr);
    void discard();

    // Streaming, between begin() and finish(): copies length bytes at
    // inputOffset of the open file input to offset (copy_file_range where the
    // kernel has it, chunked read and write otherwise), calling copied with
    // the number of bytes copied so far after each step, and reads back what
    // was written. A failed copy leaves the file staged (readAt may run beside
    // it); finish() or the destructor deal with it.
    bool copyFrom(int input, uint64_t inputOffset, uint64_t length, uint64_t offset, QString *error = nullptr,
                  const std::function<void(uint64_t copied)> &copied = {});
    bool readAt(uint64_t offset, char *data, size_t size, QString *error = nullptr) const;
    // Hands what was written at [offset, offset + size) to writeback without
    // waiting for it, so that the flush at the end finds most of a file
    // written in pieces on its way to disk already. Only a hint: nothing
    // fails, the flush still writes whatever is left.
    void startWriteback(uint64_t offset, uint64_t size) const;
    // Writes like writeAt(), but leaves the file staged on failure, so that
    // it may run beside readAt (the caller discards it then).
    bool writeAtBesideReads(uint64_t offset, const char *data, size_t size, QString *error = nullptr);
    // Flushes what was written so far to disk like flush(), but leaves the
    // file staged on failure, so that it may run beside readAt (finish()
    // fails and discards then).
    bool sync(QString *error = nullptr) const;
    // The size of the staged file as it is now, while it is open.
    bool sizeOnDisk(uint64_t *size, QString *error = nullptr) const;
    // Where another process may read the staged bytes while the file is
    // staged: the temporary name, or for an unnamed file this process's
    // /proc/<pid>/fd entry of it (empty when nothing is staged).
    QString stagedPath() const;
    bool isStaged() const { return staged_; }

private:
    bool linkUnnamed(QString *error);

    QByteArray path_;      // final name, encoded
    QByteArray temporary_; // name of the named temporary file; empty for an unnamed one
    int fd_ = -1;          // open between begin() and finish(), for an unnamed file until commit()
    int slot_ = -1;        // the write's entry in the interrupt cleanup, -1 for none
    bool staged_ = false;  // begin() succeeded and nothing was committed or discarded since
    bool finished_ = false;
};

// Whether fileName (without its folder) has the form of a named temporary
// file of a StagedFile: "." and the final name, ".tmp-" and 16 lowercase hex
// digits.
bool isStagingName(const QString &fileName);

// The names of the files of that form in folder, sorted (empty when there is
// none or the folder cannot be read). Each is a file a run was putting in
// place: a complete file left by a run killed outright (SIGKILL, a power cut)
// between naming its file and renaming it, a named temporary file of a run
// killed while writing it, or the file another run is committing this very
// moment. Only the run that made one may remove it.
QStringList stagingLeftovers(const QString &folder);

// Reads exactly size bytes at offset of the open file fd (pread, retried
// when interrupted); false, with errno set (EIO for an early end), otherwise.
bool readFullyAt(int fd, uint64_t offset, void *data, size_t size);
// Writes all size bytes at offset of the open file fd (pwrite, retried when
// interrupted); false, with errno set, otherwise.
bool writeFullyAt(int fd, uint64_t offset, const void *data, size_t size);

// Creates one folder, rwxr-xr-x whatever the umask: a folder others could
// write would let them rename a file over one of ours. True also when the
// folder is already there (its mode is then left as it is). A folder it
// creates is recorded (interrupt.h): if it is still empty when the run is
// interrupted or ends, it is removed.
bool makeFolder(const QString &folder);

// Creates the folder and its missing parents, each as makeFolder does.
bool makeFolders(const QString &folder);

constexpr mode_t kPrivateKeyMode = 0400;
constexpr mode_t kPublicFileMode = 0444;

} // namespace fileio
