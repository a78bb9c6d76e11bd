#include "external_command.h"

#include "ec_crypto.h"
#include "signature_forms.h"

#include "interrupt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace extcmd {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool makePipe(Fd &readEnd, Fd &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// Whether the environment entry "NAME=value" has one of the names.
bool hasName(const char *entry, const QByteArray &name)
{
    return !name.isEmpty() && std::strncmp(entry, name.constData(), static_cast<size_t>(name.size())) == 0 &&
           entry[name.size()] == '=';
}

// The caller's environment without the withheld names, with the request's
// variables put in. A withheld value is never copied.
std::vector<QByteArray> environmentFor(const Request &request)
{
    std::vector<QByteArray> entries;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        bool dropped = false;
        for (const QByteArray &name : request.withheld)
            dropped = dropped || hasName(*e, name);
        for (const auto &var : request.environment)
            dropped = dropped || hasName(*e, var.first);
        if (!dropped)
            entries.emplace_back(*e);
    }
    for (const auto &var : request.environment)
        entries.push_back(var.first + '=' + var.second);
    return entries;
}

// Overwrites the copied environment once the command has it: no copy of a
// value stays in this process's memory (a core dump) longer than needed.
void wipe(std::vector<QByteArray> &entries)
{
    for (QByteArray &entry : entries) {
        if (!entry.isEmpty())
            OPENSSL_cleanse(entry.data(), static_cast<size_t>(entry.size()));
    }
    entries.clear();
}

QString signalName(int sig)
{
    const char *description = ::strsignal(sig);
    return description != nullptr ? QStringLiteral("%1 (%2)").arg(sig).arg(QString::fromLocal8Bit(description))
                                  : QString::number(sig);
}

// The controlling terminal while this process's group is in its foreground:
// the command gets the foreground for its run, so that it may ask on the
// terminal (a PIN, a pass phrase) as it would when run alone.
class Foreground {
public:
    Foreground()
    {
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0 && ::tcgetpgrp(tty) == ::getpgrp())
            tty_ = tty;
        else if (tty >= 0)
            ::close(tty);
    }
    ~Foreground()
    {
        giveBack();
        if (tty_ >= 0)
            ::close(tty_);
    }
    Foreground(const Foreground &) = delete;
    Foreground &operator=(const Foreground &) = delete;

    // The command may have read the terminal before it had the foreground,
    // and been stopped for it: it is continued.
    void handTo(pid_t group)
    {
        if (tty_ < 0)
            return;
        handed_ = ::tcsetpgrp(tty_, group) == 0;
        if (handed_)
            (void)::kill(-group, SIGCONT);
    }
    // A background group that sets the foreground gets SIGTTOU unless the
    // signal is held back.
    void giveBack()
    {
        if (!handed_)
            return;
        sigset_t ttou, saved;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &ttou, &saved);
        (void)::tcsetpgrp(tty_, ::getpgrp());
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        handed_ = false;
    }

private:
    int tty_ = -1;
    bool handed_ = false;
};

// The command's process: its group (led by it) is ended as a whole, and it
// stays registered for the interrupt cleanup until it is reaped.
class Child {
public:
    Child(pid_t pid, int slot) : pid_(pid), slot_(slot)
    {
#ifdef SYS_pidfd_open
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    }
    ~Child()
    {
        if (!reaped_) {
            endGroup();
            reap();
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    int pidfd() const { return pidfd_.get(); }
    // The command has exited (a zombie, not reaped yet: its process and group
    // IDs cannot be taken by another process meanwhile).
    bool hasExited() const
    {
        siginfo_t info {};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    // Ends what is left of the group: the command's own children too.
    void endGroup() const { (void)::kill(-pid_, SIGKILL); }
    bool reap()
    {
        pid_t waited = 0;
        do {
            waited = ::waitpid(pid_, &status_, 0);
        } while (waited < 0 && errno == EINTR);
        reaped_ = true;
        program::endChild(slot_);
        return waited == pid_;
    }
    int status() const { return status_; }

private:
    pid_t pid_;
    int slot_;
    Fd pidfd_;
    int status_ = 0;
    bool reaped_ = false;
};

int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 60000)));
}

} // namespace

imagelib::Status run(const Request &request, QByteArray *output)
{
    using imagelib::Status;
    output->clear();

    // The input goes into the pipe before the command starts: it is far
    // below the pipe's capacity, and a command that never reads it cannot
    // make the write fail (or raise SIGPIPE) by exiting first.
    Fd inRead, inWrite, outRead, outWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) ||
        ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK) != 0)
        return Status::failure(QStringLiteral("Error: cannot run %1: %2\n").arg(request.what, systemError(errno)));
    if (request.input.size() > 4096 ||
        ::write(inWrite.get(), request.input.constData(), static_cast<size_t>(request.input.size())) !=
            static_cast<ssize_t>(request.input.size()))
        return Status::failure(QStringLiteral("Error: cannot run %1: its input cannot be passed\n").arg(request.what));
    inWrite.reset();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    // Nothing of this process reaches the command but its three standard
    // streams: a library may hold descriptors without close-on-exec (a
    // token's files).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
    // Without closefrom: each descriptor open now, as /proc lists them.
    if (DIR *open = ::opendir("/proc/self/fd")) {
        const int listing = ::dirfd(open);
        while (const dirent *entry = ::readdir(open)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > STDERR_FILENO && fd != listing)
                posix_spawn_file_actions_addclose(&actions, fd);
        }
        ::closedir(open);
    }
#endif
    const QByteArray folder = QFile::encodeName(request.workingFolder);
    if (!folder.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    // The command gets default signal handling and no blocked signals,
    // whatever the caller has set for itself, and a process group of its
    // own, ended as a whole.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    const QByteArray command = request.command.toLocal8Bit();
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char *argv[] = {shell, dashC, const_cast<char *>(command.constData()), nullptr};
    std::vector<QByteArray> env = environmentFor(request);
    std::vector<char *> envp;
    for (QByteArray &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    Foreground terminal;
    pid_t pid = 0;
    int spawned = 0;
    int slot = -1;
    {
        // Registered before an interrupt can be taken in this thread.
        const program::DeferInterrupts held;
        slot = program::beginChild();
        spawned = ::posix_spawn(&pid, shell, &actions, &attributes, argv, envp.data());
        if (spawned == 0)
            program::childStarted(slot, pid);
        else
            program::endChild(slot);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    wipe(env);
    envp.clear();
    inRead.reset();
    outWrite.reset();
    if (spawned != 0)
        return Status::failure(
            QStringLiteral("Error: cannot run %1 through /bin/sh: %2\n").arg(request.what, systemError(spawned)));
    Child child(pid, slot);
    terminal.handTo(pid);

    // The output is drained while the command runs, until the command has
    // exited: a process it leaves behind may hold the pipe open, and ends
    // with the group. Too much output or the time limit end the group at once.
    const bool limited = request.timeoutSeconds > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
    bool tooLong = false;
    bool timedOut = false;
    QString readError;
    char buffer[4096];
    const auto drain = [&] {
        for (;;) {
            const ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && readError.isEmpty())
                readError = systemError(errno);
            if (n <= 0) {
                if (n == 0 || errno != EAGAIN)
                    outRead.reset();
                return;
            }
            if (static_cast<size_t>(output->size()) + static_cast<size_t>(n) > request.maxOutput) {
                tooLong = true;
                outRead.reset();
                return;
            }
            output->append(buffer, static_cast<int>(n));
        }
    };
    for (;;) {
        if (child.hasExited())
            break;
        if (tooLong)
            child.endGroup();
        if (limited && std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            child.endGroup();
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (outRead.get() >= 0)
            fds[count++] = {outRead.get(), POLLIN, 0};
        if (child.pidfd() >= 0)
            fds[count++] = {child.pidfd(), POLLIN, 0};
        // Without a process descriptor (an old kernel) the exit is looked
        // for every 50 ms.
        int wait = limited ? millisecondsLeft(deadline) : 60000;
        if (child.pidfd() < 0)
            wait = std::min(wait, 50);
        const int ready = ::poll(fds, count, wait);
        if (ready < 0 && errno != EINTR) {
            readError = systemError(errno);
            child.endGroup();
            break;
        }
        if (ready > 0 && outRead.get() >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            drain();
    }
    if (!timedOut && outRead.get() >= 0)
        drain(); // what it wrote before it exited
    child.endGroup();
    outRead.reset();
    const bool reaped = child.reap();
    terminal.giveBack();
    if (!reaped)
        return Status::failure(
            QStringLiteral("Error: cannot wait for %1: %2\n").arg(request.what, systemError(errno)));
    const int status = child.status();

    if (timedOut) {
        output->clear();
        return Status::failure(
            QStringLiteral("Error: %1 did not finish within %2 s\n").arg(request.what).arg(request.timeoutSeconds));
    }
    if (tooLong) {
        output->clear();
        return Status::failure(QStringLiteral("Error: %1 printed more than %2 bytes, which is no signature\n")
                                   .arg(request.what)
                                   .arg(request.maxOutput));
    }
    if (WIFSIGNALED(status)) {
        return Status::failure(QStringLiteral("Error: %1 was killed by signal %2\n")
                                   .arg(request.what, signalName(WTERMSIG(status))));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        const int code = WEXITSTATUS(status);
        QString hint;
        if (code == 127)
            hint = QStringLiteral(" (the shell did not find the command)");
        else if (code == 126)
            hint = QStringLiteral(" (the shell could not execute the command)");
        return Status::failure(
            QStringLiteral("Error: %1 exited with status %2%3\n").arg(request.what).arg(code).arg(hint));
    }
    if (!readError.isEmpty())
        return Status::failure(
            QStringLiteral("Error: cannot read the output of %1: %2\n").arg(request.what, readError));
    if (output->isEmpty())
        return Status::failure(QStringLiteral("Error: %1 printed nothing: no signature\n").arg(request.what));
    return Status::success();
}

} // namespace extcmd

namespace imagelib {

namespace {

// The digest file of one signing: 0600 from its creation, registered for
// the interrupt cleanup before it exists, removed when the object goes,
// whatever path the signing took.
class DigestFile {
public:
    DigestFile() : slot_(program::beginWrite()) {}
    ~DigestFile()
    {
        if (!path_.isEmpty())
            ::unlink(path_.constData());
        program::endWrite(slot_);
    }
    DigestFile(const DigestFile &) = delete;
    DigestFile &operator=(const DigestFile &) = delete;

    bool create(const QString &folder, const QByteArray &digest, QString &error)
    {
        // Absolute: the command may run in another folder.
        const QString base = QDir(folder.isEmpty() ? QDir::tempPath() : folder).absolutePath();
        int fd = -1;
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && fd < 0 && err == EEXIST; ++attempt) {
            uint64_t random = 0;
            if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
                err = errno;
                break;
            }
            const QByteArray suffix = QByteArray::number(static_cast<qulonglong>(random), 16).rightJustified(16, '0');
            const QByteArray name = QFile::encodeName(base + QStringLiteral("/image_signer-digest-")) + suffix;
            program::nameTemporary(slot_, name.constData());
            fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                path_ = name;
            } else {
                err = errno;
                program::nameTemporary(slot_, nullptr);
            }
        }
        if (fd < 0) {
            error = QStringLiteral("Error: cannot create the digest file in %1: %2\n")
                        .arg(base, QString::fromLocal8Bit(std::strerror(err)));
            return false;
        }
        const bool written = ::fchmod(fd, 0600) == 0 &&
                             ::write(fd, digest.constData(), static_cast<size_t>(digest.size())) == digest.size();
        const int writeErrno = errno;
        if (::close(fd) != 0 || !written) {
            error = QStringLiteral("Error: cannot write the digest file %1: %2\n")
                        .arg(QFile::decodeName(path_), QString::fromLocal8Bit(std::strerror(writeErrno)));
            return false;
        }
        return true;
    }
    const QByteArray &path() const { return path_; }

private:
    int slot_;
    QByteArray path_;
};

} // namespace

Status CommandSigner::publicKeys(int curveNid, PublicKeySet *keys)
{
    if (settings_.keySet.keys.isEmpty())
        return DigestSigner::publicKeys(curveNid, keys);
    if (curveNid != settings_.curveNid)
        return Status::failure(QStringLiteral("Error: the signing command's keys are on another curve than the image\n"));
    if (settings_.keyIndex >= static_cast<uint32_t>(settings_.keySet.keys.size()))
        return Status::failure(QStringLiteral("Error: Active key index value is out of range ! \n"));
    *keys = settings_.keySet;
    keys->active = static_cast<int>(settings_.keyIndex);
    return Status::success();
}

Status CommandSigner::signDigest(const QByteArray &digest, QByteArray *signature)
{
    const char *curve = curveGroupName(settings_.curveNid);
    if (digest.size() != 32 || curve == nullptr)
        return Status::failure(QStringLiteral("Error: the signing command needs a SHA-256 digest and a supported curve\n"));
    QString error;
    const QByteArray &publicKey = settings_.publicKey.isEmpty()
                                      ? settings_.keySet.keys.value(static_cast<int>(settings_.keyIndex))
                                      : settings_.publicKey;
    ossl::PKey key = publicKeyFromXY(settings_.curveNid, publicKey, error);
    if (!key)
        return Status::failure(
            QStringLiteral("Error: public key %1 cannot check the external signature: %2\n").arg(settings_.keyIndex).arg(error));

    DigestFile digestFile;
    if (!digestFile.create(settings_.scratchFolder, digest, error))
        return Status::failure(error);

    extcmd::Request request;
    request.command = settings_.command;
    request.input = digest;
    request.maxOutput = sigforms::kMaxInput;
    request.workingFolder = settings_.workingFolder;
    request.withheld = settings_.withheld;
    request.timeoutSeconds = settings_.timeoutSeconds;
    request.environment = {
        {"IMAGE_SIGNER_DIGEST_HEX", digest.toHex()},
        {"IMAGE_SIGNER_DIGEST_FILE", digestFile.path()},
        {"IMAGE_SIGNER_IMAGE_FILE",
         QFile::encodeName(settings_.imageFile.isEmpty() ? QString() : QFileInfo(settings_.imageFile).absoluteFilePath())},
        {"IMAGE_SIGNER_CURVE", QByteArray(curve)},
        {"IMAGE_SIGNER_KEY_INDEX", QByteArray::number(settings_.keyIndex)},
    };
    QByteArray output;
    const Status ran = extcmd::run(request, &output);
    if (!ran)
        return ran;

    const sigforms::Reading reading =
        sigforms::readSignature(reinterpret_cast<const uint8_t *>(output.constData()), static_cast<size_t>(output.size()));
    if (!reading.ok())
        return Status::failure(QStringLiteral("Error: the output of the signing command is no signature: %1\n")
                                   .arg(QString::fromStdString(reading.error)));
    for (const sigforms::RawSignature &candidate : reading.candidates) {
        const QByteArray rs(reinterpret_cast<const char *>(candidate.data()), static_cast<int>(candidate.size()));
        if (verifyDigestSignature(key.get(), digest, rs) == 1) {
            *signature = rs;
            return Status::success();
        }
    }
    return Status::failure(QStringLiteral("Error: the external signature does not verify with public key %1 (%2, the "
                                          "signing key's position): the command signed with another key or "
                                          "another digest\n")
                               .arg(settings_.keyIndex)
                               .arg(QString::fromLatin1(curve)));
}

} // namespace imagelib
