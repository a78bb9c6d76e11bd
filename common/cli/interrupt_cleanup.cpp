#include "interrupt_cleanup.h"

#include "console.h"
#include "messages.h"
#include "json_console.h"
#include "interrupt.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace program {

namespace {

constexpr int kSignalCount = static_cast<int>(sizeof kInterruptSignals / sizeof kInterruptSignals[0]);

// How long the cleanup waits for a TPM call in progress to return before it
// gives up on freeing the keys: such a call takes milliseconds, one that
// takes this long is talking to a TPM that stopped answering.
constexpr int kResourceWaitMilliseconds = 5000;

std::mutex g_installing;
// The interrupts this process takes (not those ignored when it started),
// read by the cleanup thread; -1 before the cleanup is installed.
std::atomic<int> g_signals {-1};

// The front end's reports, per signal, while writing and before any
// write; a null pointer: the "Error: ..." line.
std::atomic<const char *> g_reports[2][kSignalCount] = {};

void writeAll(const char *text, int fd = STDOUT_FILENO)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

int indexOf(int signal)
{
    for (int i = 0; i < kSignalCount; ++i) {
        if (kInterruptSignals[i] == signal)
            return i;
    }
    return -1;
}

// Ends the process at once, as _exit() does. The system call is made
// directly so that a ThreadSanitizer build does not take the other threads,
// which cannot be joined from here, for leaked ones.
[[noreturn]] void endProcess(int status)
{
#ifdef SYS_exit_group
    ::syscall(SYS_exit_group, status);
#endif
    ::_exit(status);
}

// The other side ends the process: nothing more to do here.
[[noreturn]] void waitForTheEnd()
{
    for (;;)
        ::pause();
}

[[noreturn]] void endRun()
{
    if (!claimEnding(Ending::Cleanup))
        waitForTheEnd();
    console::restoreEcho(); // a password was being typed: the terminal echoes again
    // The keys first, while the run may still be in a TPM call: the
    // commands go on meanwhile, the files stay staged.
    releaseHeldResources(kResourceWaitMilliseconds);
    // From here on the run prints nothing: what it prints next would come
    // after the interrupt's report. A JSON front end's report goes to the
    // standard output it keeps for its report (jsonOutputFd).
    const std::lock_guard<std::mutex> installed(g_installing);
    ::flockfile(stdout);
    ::flockfile(stderr);
    const bool lineOpen = messageLineOpen();
    std::fflush(stdout);
    const bool writing = removeTemporariesOfWrites();
    const int signal = interruptReceived();
    const int i = indexOf(signal);
    const char *report = i >= 0 ? g_reports[writing ? 0 : 1][i].load() : nullptr;
    if (report != nullptr) {
        writeAll(report, jsonOutputFd());
    } else {
        // The run's last message may wait for the rest of its line
        // ("Signature verification: "): the report has a line of its own.
        if (lineOpen)
            writeAll("\n");
        writeAll("Error: ");
        writeAll(interruptMessage(signal, writing).toLocal8Bit().constData());
        writeAll("\n");
    }
    endProcess(1);
}

void cleanupThread()
{
    for (;;) {
        signalfd_siginfo info {};
        const ssize_t n = ::read(g_signals.load(), &info, sizeof info);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof info))
            return;
        noteInterrupt(static_cast<int>(info.ssi_signo));
        if (takeOverInterruptedRun())
            endRun();
        // A commit has begun, or the run learnt of the interrupt at its
        // commit: the run ends by itself, with its result.
    }
}

extern "C" void endOfProcess()
{
    if (!claimEnding(Ending::Run))
        waitForTheEnd();
    releaseHeldResources(kResourceWaitMilliseconds);
    abandonWrites();
}

} // namespace

void reportInterruptsWith(const std::function<QByteArray(const QString &message)> &report)
{
    std::lock_guard<std::mutex> lock(g_installing);
    // Kept for the whole run: the cleanup may print one at any moment.
    static QByteArray texts[2][kSignalCount];
    for (int writing = 0; writing < 2; ++writing) {
        for (int i = 0; i < kSignalCount; ++i) {
            g_reports[writing][i].store(nullptr);
            texts[writing][i] = report(interruptMessage(kInterruptSignals[i], writing == 0));
            g_reports[writing][i].store(texts[writing][i].constData());
        }
    }
}

void endInterruptedRun()
{
    endRun();
}

void beginCommitOrEndInterrupted()
{
    if (!beginCommit())
        endRun();
}

void installInterruptCleanup()
{
    std::lock_guard<std::mutex> lock(g_installing);
    if (g_signals.load() >= 0)
        return;
    // OpenSSL's own exit handler is registered first, so that it runs after
    // this one, which may still free a provider's keys.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit(endOfProcess);
    // The interrupts are held back in every thread (this one, and every
    // thread started later inherits it) and read by the cleanup thread
    // alone: no signal handler runs, so none can find a thread at a point
    // where it may not act. A command the run starts gets a clean mask.
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : kInterruptSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0)
            continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
            continue; // ignored, as under nohup: it stays so
        sigaddset(&taken, signal);
    }
    const int fd = ::signalfd(-1, &taken, SFD_CLOEXEC);
    if (fd < 0)
        return; // no cleanup: the signals keep their own effect
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    g_signals.store(fd);
    std::thread(cleanupThread).detach();
}

} // namespace program
