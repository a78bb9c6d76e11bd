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
#include <iterator>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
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
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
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
// the command's group gets the foreground for its run, so that the command
// may ask on the terminal (a PIN, a pass phrase) as it would when run alone.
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

    // Before the command is started: it never runs in the background.
    void handTo(pid_t group)
    {
        if (tty_ >= 0)
            handed_ = ::tcsetpgrp(tty_, group) == 0;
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

// The command does not run as this process's child but as the child of a
// keeper: a process forked for this one command, which
//   - is a child subreaper, so that whatever the command starts, even in
//     another process group or session, becomes the keeper's child when its
//     parent ends, and is ended (SIGKILL) by the keeper when the command has
//     exited, before this process is told that it has;
//   - leads the command's process group, which holds the terminal's
//     foreground during the run: the group is never empty while it holds the
//     terminal, so an interrupt typed there is never lost (the keeper takes
//     it, ends the command, and this process raises it for itself);
//   - holds nothing of this process but the pipes below: no staged file or
//     other descriptor of the caller leads from the command back to it;
//   - ends the command and what it started when this process ends in any
//     way (its end of the control pipe closes), and gives the terminal back.
// A subreaper is a property of a process, not of a thread: one keeper per
// command keeps commands of several threads (image_release) apart, and
// leaves this process's other children alone.
//
// The pipes: this process writes "g" (the terminal is handed over: start the
// command) or "s" (end it now) on the control pipe, and closes it once it has
// taken the terminal back; the keeper writes one Ended record when the
// command and all it started have ended, and one Late word (a signal taken
// after that) when the control pipe has closed, then exits.
struct Ended {
    int32_t spawnError = 0;   // posix_spawn's error; 0: the command was started
    int32_t status = 0;       // the command's wait status
    int32_t signal = 0;       // SIGINT, SIGTERM or SIGHUP the keeper took; 0: none
    int32_t fromTerminal = 0; // 1: typed on the terminal (the kernel's); 0: sent by a process
    int32_t leftRunning = 0;  // a process the command started that could not be ended; 0: none
};

struct KeeperSetup {
    int input, output, control, status;
    const char *shell;
    char *const *argv;
    char *const *envp;
    posix_spawn_file_actions_t *actions;
    posix_spawnattr_t *attributes;
    pid_t callerGroup;
};

// Everything below up to runKeeper runs in the keeper, a fork of a process
// that may have other threads: system calls only (no allocation, no lock).

// Moves exactly size bytes through transfer (a read or a write), retried
// when interrupted; false at an early end or an error.
template <typename Byte, typename Transfer>
bool fully(int fd, Byte *at, size_t size, Transfer transfer)
{
    while (size > 0) {
        const ssize_t n = transfer(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const void *data, size_t size)
{
    return fully(fd, static_cast<const char *>(data), size,
                 [](int f, const char *from, size_t n) { return ::write(f, from, n); });
}

bool readFully(int fd, void *data, size_t size)
{
    return fully(fd, static_cast<char *>(data), size, [](int f, char *to, size_t n) { return ::read(f, to, n); });
}

// A path built from texts and numbers without the formatting functions of
// the C library.
class ProcPath {
public:
    ProcPath &add(const char *text)
    {
        while (*text != '\0' && length_ < sizeof path_ - 1)
            path_[length_++] = *text++;
        path_[length_] = '\0';
        return *this;
    }
    ProcPath &add(long number)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0);
        while (n > 0 && length_ < sizeof path_ - 1)
            path_[length_++] = digits[--n];
        path_[length_] = '\0';
        return *this;
    }
    const char *get() const { return path_; }

private:
    char path_[64] = {};
    size_t length_ = 0;
};

// Up to max process IDs from the decimal numbers in text[0, length).
int parseIds(const char *text, ssize_t length, pid_t *ids, int max)
{
    int count = 0;
    long value = -1;
    for (ssize_t i = 0; i <= length && count < max; ++i) {
        const char c = i < length ? text[i] : ' ';
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (value >= 0) {
            ids[count++] = static_cast<pid_t>(value);
            value = -1;
        }
    }
    return count;
}

// The keeper's children (up to max), living or not yet reaped.
int childrenOf(pid_t self, pid_t *ids, int max)
{
    // The keeper has one thread, whose children are all of them.
    const ProcPath children = ProcPath().add("/proc/").add(self).add("/task/").add(self).add("/children");
    char text[4096];
    const int fd = ::open(children.get(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        return n > 0 ? parseIds(text, n, ids, max) : 0;
    }
    // A kernel without that file: every process whose parent is the keeper,
    // from the fourth field of /proc/<pid>/stat.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 0;
    int count = 0;
    alignas(8) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (got <= 0)
            break;
        for (long at = 0; at < got && count < max;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            pid_t pid = 0;
            if (parseIds(entry->d_name, static_cast<ssize_t>(std::strlen(entry->d_name)), &pid, 1) != 1 ||
                pid == self)
                continue;
            const int stat = ::open(ProcPath().add("/proc/").add(pid).add("/stat").get(), O_RDONLY | O_CLOEXEC);
            if (stat < 0)
                continue;
            const ssize_t n = ::read(stat, text, sizeof text - 1);
            ::close(stat);
            // "pid (name) state ppid ...": the name may hold anything but
            // ends at the last ')'.
            ssize_t nameEnd = n - 1;
            while (nameEnd > 0 && text[nameEnd] != ')')
                --nameEnd;
            pid_t parent = 0;
            if (nameEnd > 0 && nameEnd + 4 < n && parseIds(text + nameEnd + 4, n - nameEnd - 4, &parent, 1) == 1 &&
                parent == self)
                ids[count++] = pid;
        }
    }
    ::close(proc);
    return count;
}

// Ends (SIGKILL) and reaps every child of the keeper, round after round:
// each child's own children become the keeper's when it ends. Returns the
// command's wait status; leftRunning names a process that cannot be ended
// (another user's, after a set-user-ID program), which is left.
int endAll(pid_t command, int32_t *leftRunning)
{
    const pid_t self = ::getpid();
    int commandStatus = 0;
    bool commandReaped = false;
    for (;;) {
        pid_t ids[64];
        const int count = childrenOf(self, ids, 64);
        bool ending = false;
        *leftRunning = 0;
        for (int i = 0; i < count; ++i) {
            if (::kill(ids[i], SIGKILL) == 0 || errno == ESRCH)
                ending = true;
            else
                *leftRunning = ids[i];
        }
        if (!ending)
            break;
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, __WALL);
        if (ended == command) {
            commandStatus = status;
            commandReaped = true;
        }
        if (ended < 0 && errno == ECHILD)
            break;
    }
    // Without a list of children (no /proc) the command itself is still
    // ended and its status taken.
    if (!commandReaped) {
        (void)::kill(command, SIGKILL);
        while (::waitpid(command, &commandStatus, __WALL) < 0 && errno == EINTR) {
        }
    }
    return commandStatus;
}

// A signal the keeper was sent (SIGINT, SIGTERM or SIGHUP), once.
bool takeSignal(int signals, Ended *ended)
{
    signalfd_siginfo info {};
    ssize_t n = 0;
    do {
        n = ::read(signals, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof info))
        return false;
    if (ended->signal == 0) {
        ended->signal = static_cast<int32_t>(info.ssi_signo);
        ended->fromTerminal = info.ssi_code == SI_KERNEL ? 1 : 0;
    }
    return true;
}

// The terminal, if the keeper's group still holds it (the caller has
// ended without taking it back), goes back to the caller's group.
void handBackTerminal(pid_t callerGroup)
{
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return;
    if (::tcgetpgrp(tty) == ::getpgrp())
        (void)::tcsetpgrp(tty, callerGroup);
    ::close(tty);
}

// Closes every descriptor but those in keep (ascending, count of them).
void closeAllBut(const int *keep, int count)
{
    unsigned from = 0;
    for (int i = 0; i <= count; ++i) {
        const unsigned to = i < count ? static_cast<unsigned>(keep[i]) : ~0u;
        if (to > from) {
#ifdef SYS_close_range
            if (::syscall(SYS_close_range, from, to - 1, 0) == 0) {
                from = to + 1;
                continue;
            }
#endif
            const long last = std::min<long>(static_cast<long>(to) - 1, ::sysconf(_SC_OPEN_MAX));
            for (long fd = from; fd <= last; ++fd)
                ::close(static_cast<int>(fd));
        }
        from = to + 1;
    }
}

// The keeper's whole life, in the process forked for it: it starts the
// command, stands over it and every process it leaves, and reports to the
// caller through s.status. It is a process of its own, not the caller's
// run, and it ends with _exit: after fork only async-signal-safe calls are
// allowed, and none of the caller's atexit handlers, destructors or stdio
// buffers (copied by fork) may run a second time here. The caller's process
// never exits through this code.
[[noreturn]] void runKeeper(const KeeperSetup &s)
{
    // Every signal is blocked (the caller forked with them blocked): the
    // caller's handlers never run here, and the three interrupts are read
    // from a signal descriptor.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The keeper's memory is a copy of the caller's as it was at the fork
    // (keys, passwords not yet wiped): no core dump of it, and no reading of
    // it through /proc or ptrace by the command's processes.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    int keep[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, s.input, s.output, s.control, s.status};
    std::sort(std::begin(keep), std::end(keep));
    closeAllBut(keep, static_cast<int>(std::size(keep)));
    (void)::setpgid(0, 0);
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int sig : program::kInterruptSignals)
        sigaddset(&interrupts, sig);
    const int signals = ::signalfd(-1, &interrupts, SFD_NONBLOCK | SFD_CLOEXEC);

    Ended ended;
    pid_t command = -1;
    char word = 0;
    bool callerGone = !readFully(s.control, &word, 1); // "g": the terminal is the group's
    if (!callerGone && !takeSignal(signals, &ended)) {
        (void)posix_spawnattr_setpgroup(s.attributes, ::getpid());
        ended.spawnError = ::posix_spawn(&command, s.shell, s.actions, s.attributes, s.argv, s.envp);
        if (ended.spawnError != 0)
            command = -1;
    }
    for (int fd : {s.input, s.output, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::close(fd);

    if (command > 0) {
#ifdef SYS_pidfd_open
        const int exits = static_cast<int>(::syscall(SYS_pidfd_open, command, 0));
#else
        const int exits = -1;
#endif
        for (;;) {
            pollfd fds[3] = {{s.control, POLLIN, 0}, {signals, POLLIN, 0}, {exits, POLLIN, 0}};
            // Without a process descriptor (an old kernel) the exit is looked
            // for every 50 ms.
            const int ready = ::poll(fds, exits >= 0 ? 3 : 2, exits >= 0 ? -1 : 50);
            if (ready < 0 && errno != EINTR)
                break;
            if (takeSignal(signals, &ended))
                break;
            if (fds[0].revents != 0) {
                callerGone = !readFully(s.control, &word, 1); // "s": end it now
                break;
            }
            siginfo_t info {};
            if (::waitid(P_PID, static_cast<id_t>(command), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == command)
                break;
        }
        if (callerGone)
            handBackTerminal(s.callerGroup);
        ended.status = endAll(command, &ended.leftRunning);
        (void)takeSignal(signals, &ended); // one that came with the command's end
    }
    if (!callerGone) {
        (void)writeFully(s.status, &ended, sizeof ended);
        while (readFully(s.control, &word, 1)) {
        }
    }
    // The caller has taken the terminal back (or has ended): an interrupt
    // typed on it meanwhile reached this group only, and is passed on.
    Ended late;
    (void)takeSignal(signals, &late);
    handBackTerminal(s.callerGroup);
    (void)writeFully(s.status, &late.signal, sizeof late.signal);
    ::_exit(0);
}

// The caller's side of the keeper: ending and reaping it, whatever path the
// run takes.
class Keeper {
public:
    Keeper(pid_t pid, int control, int status) : pid_(pid), control_(control), status_(status) {}
    ~Keeper() { finish(); }
    Keeper(const Keeper &) = delete;
    Keeper &operator=(const Keeper &) = delete;

    int statusPipe() const { return status_.get(); }
    bool start() { return send('g'); }
    void stop()
    {
        if (!stopped_)
            stopped_ = send('s');
    }
    // The control pipe closes; returns the signal the keeper took after the
    // command had ended (0: none) once it has exited.
    int finish()
    {
        if (pid_ <= 0)
            return 0;
        control_.reset();
        int32_t late = 0;
        if (!readFully(status_.get(), &late, sizeof late))
            late = 0;
        status_.reset();
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return late;
    }

private:
    // A keeper that has gone (killed from outside) must not end this
    // process with SIGPIPE: the signal is held back and taken.
    bool send(char word)
    {
        if (control_.get() < 0)
            return false;
        sigset_t pipe, saved;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &saved);
        const bool sent = writeFully(control_.get(), &word, 1);
        if (!sent && errno == EPIPE) {
            const timespec now {0, 0};
            (void)sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return sent;
    }

    pid_t pid_;
    Fd control_;
    Fd status_;
    bool stopped_ = false;
};

int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 60000)));
}

// For the tests only: when IMAGE_SIGNER_TEST_HANDBACK_GATE names a FIFO, the
// runner reads it to its end once the command and everything it started have
// ended, before it takes the terminal back: the one point that no outside
// gate reaches, where an interrupt typed on the terminal goes to the
// command's group alone.
void handBackGate()
{
    const char *gate = std::getenv("IMAGE_SIGNER_TEST_HANDBACK_GATE");
    if (gate == nullptr || *gate == '\0')
        return;
    const Fd fifo(::open(gate, O_RDONLY | O_CLOEXEC));
    char buffer[64];
    while (fifo.get() >= 0 && (::read(fifo.get(), buffer, sizeof buffer) > 0 || errno == EINTR)) {
    }
}

// An interrupt the command's group took from the terminal is this process's
// too: it is raised here, where the caller's handler (or the default action)
// deals with it as if the terminal had sent it here. False when the signal
// is ignored here and the run goes on to fail.
void passOn(int sig)
{
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    if (sigismember(&current, sig)) {
        program::noteInterrupt(sig); // known to the run before this call returns
        (void)::kill(::getpid(), sig); // another thread takes it
    }
    else
        (void)::raise(sig); // handled before raise returns
}

// The run's pipes: the command's input and output, the keeper's control
// and status.
struct Pipes {
    Fd inRead, inWrite, outRead, outWrite, controlRead, controlWrite, statusRead, statusWrite;
};

// The input goes into the pipe before the command starts: it is far below
// the pipe's capacity, and a command that never reads it cannot make the
// write fail (or raise SIGPIPE) by exiting first.
imagelib::Status openPipes(const Request &request, Pipes &p)
{
    using imagelib::FailureKind;
    using imagelib::Status;
    if (!makePipe(p.inRead, p.inWrite) || !makePipe(p.outRead, p.outWrite) ||
        !makePipe(p.controlRead, p.controlWrite) || !makePipe(p.statusRead, p.statusWrite) ||
        ::fcntl(p.outRead.get(), F_SETFL, O_NONBLOCK) != 0)
        return Status::fail(FailureKind::Command,
                            QStringLiteral("cannot run %1: %2").arg(request.what, systemError(errno)));
    if (request.input.size() > 4096 ||
        ::write(p.inWrite.get(), request.input.constData(), static_cast<size_t>(request.input.size())) !=
            static_cast<ssize_t>(request.input.size()))
        return Status::fail(FailureKind::Command,
                            QStringLiteral("cannot run %1: its input cannot be passed").arg(request.what));
    p.inWrite.reset();
    return Status::success();
}

// posix_spawn's file actions and attributes for the command, freed with it.
class SpawnSetup {
public:
    SpawnSetup(const Request &request, const Pipes &p) : folder_(QFile::encodeName(request.workingFolder))
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_adddup2(&actions, p.inRead.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, p.outWrite.get(), STDOUT_FILENO);
        // Nothing of this process reaches the command but its three standard
        // streams (the keeper holds little more: its pipes).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
        for (int fd : {p.inRead.get(), p.outWrite.get(), p.controlRead.get(), p.statusWrite.get()})
            posix_spawn_file_actions_addclose(&actions, fd);
#endif
        if (!folder_.isEmpty())
            posix_spawn_file_actions_addchdir_np(&actions, folder_.constData());
        // The command gets default signal handling and no blocked signals,
        // whatever the caller has set for itself, in the keeper's process
        // group (named by the keeper).
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

private:
    QByteArray folder_;
};

// Forks the keeper, which starts the command through /bin/sh. It is forked
// with every signal blocked in this thread, so that none of this process's
// handlers ever runs in the keeper; an interrupt meanwhile is delivered here
// when the mask is restored. The keeper's pid, or -1 with forkErrno set.
pid_t startKeeper(const Request &request, const Pipes &p, int *forkErrno)
{
    SpawnSetup spawn(request, p);
    const QByteArray command = request.command.toLocal8Bit();
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char *argv[] = {shell, dashC, const_cast<char *>(command.constData()), nullptr};
    std::vector<QByteArray> env = environmentFor(request);
    std::vector<char *> envp;
    for (QByteArray &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const KeeperSetup setup {p.inRead.get(), p.outWrite.get(), p.controlRead.get(), p.statusWrite.get(),
                             shell, argv, envp.data(), &spawn.actions, &spawn.attributes, ::getpgrp()};
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    const pid_t pid = ::fork();
    if (pid == 0)
        runKeeper(setup);
    *forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    wipe(env);
    return pid;
}

// What the wait for the command's end saw.
struct Drained {
    Ended ended;
    bool reported = false; // the keeper's Ended record arrived
    bool tooLong = false;
    bool timedOut = false;
    QString readError;
};

// The output is drained until the keeper reports the end of the command and
// of everything it started: a process it leaves behind may hold the pipe
// open, and is ended first. Too much output or the time limit end them at
// once.
Drained drainUntilEnded(const Request &request, Keeper &keeper, Fd &outRead, QByteArray *output)
{
    const bool limited = request.timeoutSeconds > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
    Drained d;
    char buffer[4096];
    const auto drain = [&] {
        for (;;) {
            const ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && d.readError.isEmpty())
                d.readError = systemError(errno);
            if (n <= 0) {
                if (n == 0 || errno != EAGAIN)
                    outRead.reset();
                return;
            }
            if (static_cast<size_t>(output->size()) + static_cast<size_t>(n) > request.maxOutput) {
                d.tooLong = true;
                outRead.reset();
                return;
            }
            output->append(buffer, static_cast<int>(n));
        }
    };
    for (;;) {
        if (d.tooLong)
            keeper.stop();
        if (limited && !d.timedOut && std::chrono::steady_clock::now() >= deadline) {
            d.timedOut = true;
            keeper.stop();
        }
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {keeper.statusPipe(), POLLIN, 0};
        if (outRead.get() >= 0)
            fds[count++] = {outRead.get(), POLLIN, 0};
        const int ready = ::poll(fds, count, limited && !d.timedOut ? millisecondsLeft(deadline) : 60000);
        if (ready < 0 && errno != EINTR) {
            d.readError = systemError(errno);
            keeper.stop();
        }
        if (ready > 0 && count > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            drain();
        if (ready > 0 && fds[0].revents != 0) {
            d.reported = readFully(keeper.statusPipe(), &d.ended, sizeof d.ended);
            break;
        }
    }
    if (!d.timedOut && outRead.get() >= 0)
        drain(); // what it wrote before it ended: every writer has gone
    outRead.reset();
    return d;
}

// The run's result from how the command ended (an interrupt is dealt with
// before); output is cleared where that end makes it no signature.
imagelib::Status outcomeOf(const Request &request, const Drained &d, QByteArray *output)
{
    using imagelib::FailureKind;
    using imagelib::Status;
    if (!d.reported || d.ended.spawnError != 0)
        return Status::fail(FailureKind::Command,
                            QStringLiteral("cannot run %1 through /bin/sh: %2")
                                .arg(request.what, systemError(d.reported ? d.ended.spawnError : ECHILD)));
    const int status = d.ended.status;
    if (d.timedOut) {
        output->clear();
        return Status::fail(
            FailureKind::Command,
            QStringLiteral("%1 did not finish within %2 s").arg(request.what).arg(request.timeoutSeconds));
    }
    if (d.tooLong) {
        output->clear();
        return Status::fail(FailureKind::Command, QStringLiteral("%1 printed more than %2 bytes, which is no signature")
                                                      .arg(request.what)
                                                      .arg(request.maxOutput));
    }
    if (d.ended.leftRunning != 0) {
        output->clear();
        return Status::fail(FailureKind::Command, QStringLiteral("%1 left a process running that cannot be ended (%2)")
                                                      .arg(request.what)
                                                      .arg(d.ended.leftRunning));
    }
    if (d.ended.signal != 0) {
        output->clear();
        return Status::fail(FailureKind::Command,
                            QStringLiteral("%1 sent signal %2 to its parent and was ended: no signature")
                                .arg(request.what, signalName(d.ended.signal)));
    }
    if (WIFSIGNALED(status)) {
        return Status::fail(
            FailureKind::Command,
            QStringLiteral("%1 was killed by signal %2").arg(request.what, signalName(WTERMSIG(status))));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        const int code = WEXITSTATUS(status);
        QString hint;
        if (code == 127)
            hint = QStringLiteral(" (the shell did not find the command)");
        else if (code == 126)
            hint = QStringLiteral(" (the shell could not execute the command)");
        return Status::fail(FailureKind::Command,
                            QStringLiteral("%1 exited with status %2%3").arg(request.what).arg(code).arg(hint));
    }
    if (!d.readError.isEmpty())
        return Status::fail(FailureKind::Command,
                            QStringLiteral("cannot read the output of %1: %2").arg(request.what, d.readError));
    if (output->isEmpty())
        return Status::fail(FailureKind::Command, QStringLiteral("%1 printed nothing: no signature").arg(request.what));
    return Status::success();
}

} // namespace

imagelib::Status run(const Request &request, QByteArray *output)
{
    using imagelib::FailureKind;
    using imagelib::Status;
    output->clear();

    Pipes p;
    const Status opened = openPipes(request, p);
    if (!opened)
        return opened;
    Foreground terminal;
    int forkErrno = 0;
    const pid_t pid = startKeeper(request, p, &forkErrno);
    p.inRead.reset();
    p.outWrite.reset();
    p.controlRead.reset();
    p.statusWrite.reset();
    if (pid < 0)
        return Status::fail(
            FailureKind::Command,
            QStringLiteral("cannot run %1 through /bin/sh: %2").arg(request.what, systemError(forkErrno)));
    Keeper keeper(pid, p.controlWrite.release(), p.statusRead.release());
    (void)::setpgid(pid, pid); // as the keeper does: the group exists before the hand-over
    terminal.handTo(pid);
    keeper.start();

    const Drained drained = drainUntilEnded(request, keeper, p.outRead, output);
    handBackGate();
    terminal.giveBack();
    const int late = keeper.finish();
    const int interrupt = drained.ended.signal != 0 && drained.ended.fromTerminal ? drained.ended.signal : late;
    if (interrupt != 0) {
        output->clear();
        passOn(interrupt);
        return Status::fail(
            FailureKind::Interrupted,
            QStringLiteral("%1 was ended by an interrupt (%2)").arg(request.what, signalName(interrupt)));
    }
    return outcomeOf(request, drained, output);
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
            error = QStringLiteral("cannot create the digest file in %1: %2")
                        .arg(base, QString::fromLocal8Bit(std::strerror(err)));
            return false;
        }
        const bool written = ::fchmod(fd, 0600) == 0 &&
                             ::write(fd, digest.constData(), static_cast<size_t>(digest.size())) == digest.size();
        const int writeErrno = errno;
        if (::close(fd) != 0 || !written) {
            error = QStringLiteral("cannot write the digest file %1: %2")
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

// The command's own copy of the staged image: a sealed memory file that
// nobody can write, cut or grow, reached through this process's /proc entry
// of it. The file that becomes the output is never shown to the command, so
// nothing it does, or leaves behind, reaches the output.
class ImageCopy {
public:
    ImageCopy() = default;
    ImageCopy(const ImageCopy &) = delete;
    ImageCopy &operator=(const ImageCopy &) = delete;
    ~ImageCopy()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool make(const QString &source, QString &error)
    {
        const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        int err = in < 0 || ::fstat(in, &st) != 0 ? errno : 0;
        if (err == 0) {
            fd_ = ::memfd_create("image_signer-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            err = fd_ < 0 ? errno : copy(in, static_cast<uint64_t>(st.st_size));
        }
        if (err == 0 && (::fchmod(fd_, 0400) != 0 ||
                         ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0))
            err = errno;
        if (in >= 0)
            ::close(in);
        if (err != 0) {
            error = QStringLiteral("cannot make the signing command's copy of the staged image: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(err)));
            return false;
        }
        return true;
    }
    QByteArray path() const { return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd_).toLocal8Bit(); }

private:
    // In the kernel where it can (sendfile), through a buffer otherwise;
    // returns 0 or the error.
    int copy(int in, uint64_t size)
    {
        off_t at = 0;
        while (static_cast<uint64_t>(at) < size) {
            const ssize_t n = ::sendfile(fd_, in, &at, static_cast<size_t>(std::min<uint64_t>(size - at, 1u << 30)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && at == 0 && (errno == EINVAL || errno == ENOSYS))
                break;
            if (n <= 0)
                return n < 0 ? errno : EIO;
        }
        std::vector<char> buffer;
        while (static_cast<uint64_t>(at) < size) {
            buffer.resize(1u << 20);
            const ssize_t n = ::pread(in, buffer.data(), std::min<size_t>(buffer.size(), size - at), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || ::write(fd_, buffer.data(), static_cast<size_t>(n)) != n)
                return n < 0 || n > 0 ? errno : EIO;
            at += n;
        }
        return 0;
    }

    int fd_ = -1;
};

} // namespace

Status CommandSigner::publicKeys(int curveNid, PublicKeySet *keys)
{
    if (settings_.keySet.keys.isEmpty())
        return DigestSigner::publicKeys(curveNid, keys);
    if (curveNid != settings_.curveNid)
        return Status::fail(FailureKind::Key,
                            QStringLiteral("the signing command's keys are on another curve than the image"));
    if (settings_.keyIndex >= static_cast<uint32_t>(settings_.keySet.keys.size()))
        return Status::fail(FailureKind::Usage, QStringLiteral("Active key index value is out of range ! "));
    *keys = settings_.keySet;
    keys->active = static_cast<int>(settings_.keyIndex);
    return Status::success();
}

Status CommandSigner::signDigest(const QByteArray &digest, QByteArray *signature)
{
    const char *curve = curveGroupName(settings_.curveNid);
    if (digest.size() != 32 || curve == nullptr)
        return Status::fail(FailureKind::Internal,
                            QStringLiteral("the signing command needs a SHA-256 digest and a supported curve"));
    QString error;
    const QByteArray &publicKey = settings_.publicKey.isEmpty()
                                      ? settings_.keySet.keys.value(static_cast<int>(settings_.keyIndex))
                                      : settings_.publicKey;
    ossl::PKey key = publicKeyFromXY(settings_.curveNid, publicKey, error);
    if (!key)
        return Status::fail(
            FailureKind::Key,
            QStringLiteral("public key %1 cannot check the external signature: %2").arg(settings_.keyIndex).arg(error));

    DigestFile digestFile;
    if (!digestFile.create(settings_.scratchFolder, digest, error))
        return Status::fail(FailureKind::Output, error);
    ImageCopy image;
    if (!settings_.imageFile.isEmpty() && !image.make(settings_.imageFile, error))
        return Status::fail(FailureKind::Output, error);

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
        {"IMAGE_SIGNER_IMAGE_FILE", settings_.imageFile.isEmpty() ? QByteArray() : image.path()},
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
        return Status::fail(FailureKind::Signature,
                            QStringLiteral("the output of the signing command is no signature: %1")
                                .arg(QString::fromStdString(reading.error)));
    for (const sigforms::RawSignature &candidate : reading.candidates) {
        const QByteArray rs(reinterpret_cast<const char *>(candidate.data()), static_cast<int>(candidate.size()));
        if (verifyDigestSignature(key.get(), digest, rs) == 1) {
            *signature = rs;
            return Status::success();
        }
    }
    return Status::fail(FailureKind::Signature,
                        QStringLiteral("the external signature does not verify with public key %1 (%2, the "
                                       "signing key's position): the command signed with another key or "
                                       "another digest")
                            .arg(settings_.keyIndex)
                            .arg(QString::fromLatin1(curve)));
}

} // namespace imagelib
