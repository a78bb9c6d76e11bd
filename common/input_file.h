// Opening the files a run reads. A FIFO, a terminal or another device at an
// input's path must not hang the run (a FIFO blocks open() until a writer
// comes, and read() until it writes) nor be read as if it were a file: every
// input is opened without blocking, then checked to be a regular file.
#pragma once

#include <QFile>
#include <QString>

#include <cstdint>

#include <sys/stat.h>

namespace fileio {

// An input file open for reading: opened with O_NONBLOCK (and O_NOCTTY),
// refused unless fstat shows a regular file, then switched back to blocking
// reads. Closed with its owner.
class InputFile {
public:
    enum class Problem {
        None,
        Missing,    // nothing at the path (ENOENT)
        Folder,     // a folder
        NotRegular, // a FIFO, a device or a socket
        Unreadable, // open() failed for another reason (permissions, ELOOP, ...)
    };

    InputFile() = default;
    explicit InputFile(const QString &path) { open(path); }
    ~InputFile() { close(); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    InputFile(InputFile &&other) noexcept;
    InputFile &operator=(InputFile &&other) noexcept;

    // Opens path, closing what was open. False, with problem() and reason()
    // saying why, when it is not an open regular file afterwards.
    bool open(const QString &path);
    void close();
    // Hands the descriptor over to the caller, who closes it from then on.
    int release();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint64_t size() const { return static_cast<uint64_t>(status_.st_size); }
    // The fstat of the open file (device and inode tell which file it is).
    const struct stat &status() const { return status_; }

    Problem problem() const { return problem_; }
    // The errno value of the refusal (EISDIR for a folder, EINVAL for another
    // file that is not regular), 0 when the file is open.
    int error() const { return error_; }
    // Why the file is not open, in words: the system's error text, or
    // "not a regular file (a FIFO)" and the like.
    QString reason() const;

private:
    int fd_ = -1;
    struct stat status_ {};
    Problem problem_ = Problem::None;
    int error_ = 0;
    mode_t kind_ = 0; // S_IFMT bits of a refused file that is not regular
};

// What kind of file mode is, in words: "a regular file", "a folder",
// "a FIFO", "a character device", "a block device", "a socket".
QString kindOfFile(mode_t mode);

// For a caller that reads through QFile: opens the file named by
// file.fileName() as InputFile does and hands the descriptor to file, which
// closes it. Qt forgets the name of a file opened by descriptor: keep the
// path for messages. False, with the reason when reason is given, otherwise
// (file is then not open); problem, when given, receives the kind of refusal.
bool openInput(QFile &file, QString *reason = nullptr, InputFile::Problem *problem = nullptr,
               QIODevice::OpenMode mode = QIODevice::ReadOnly);

// A secret (a password, a PIN) read from a file as ssh takes a private key:
// opened unbuffered, so that no read buffer keeps a copy; refused unless it
// is the user's own file with no permission bit for the group or others; at
// most maxSize bytes, one final line break (LF or CRLF) taken off. The
// caller words the refusal from what is returned, or takes sentence().
struct SecretFile {
    enum class Problem {
        None,
        Unreadable, // reason says why
        OtherOwner, // owner
        OpenMode,   // mode
        TooLarge,
    };
    Problem problem = Problem::None;
    QString reason;
    uid_t owner = 0;
    mode_t mode = 0; // the permission bits
    // The refusal of the file at path in one sentence, without the error prefix.
    QString sentence(const QString &path) const;
};
// The permission bits a secret file may not have.
constexpr mode_t kSecretFileForbiddenBits = 077;
SecretFile readSecretFile(const QString &path, int maxSize, QByteArray *secret);

} // namespace fileio
