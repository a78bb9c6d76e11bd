#include "interrupt_cleanup.h"

#include "interrupt.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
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
// The handler writes a byte to the pipe, the cleanup thread reads it.
std::atomic<int> g_wakeRead {-1};
std::atomic<int> g_wakeWrite {-1};
// The process that installed the cleanup (not a child before its exec).
std::atomic<pid_t> g_owner {0};

// The front end's reports, per signal, while writing and before any
// write; a null pointer: the "Error: ..." line.
std::atomic<const char *> g_reports[2][kSignalCount] = {};

void writeAll(const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, left);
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

// Async-signal-safe: records the signal and wakes the cleanup thread.
extern "C" void onInterrupt(int signal)
{
    if (::getpid() != g_owner.load()) {
        // A child between its fork and its exec: the signal's own effect.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        ::raise(signal);
        return;
    }
    const int saved = errno;
    noteInterrupt(signal);
    const char byte = 1;
    (void)!::write(g_wakeWrite.load(), &byte, 1); // full: a wake-up is waiting already
    errno = saved;
}

[[noreturn]] void endRun()
{
    if (!claimEnding(Ending::Cleanup))
        waitForTheEnd();
    // The keys first, while the run may still be in a TPM call: the
    // commands go on meanwhile, the files stay staged.
    releaseHeldResources(kResourceWaitMilliseconds);
    // From here on the run prints nothing: what it prints next would come
    // after the interrupt's report.
    std::fflush(stdout);
    ::flockfile(stdout);
    ::flockfile(stderr);
    const bool writing = removeTemporariesOfWrites();
    const int signal = interruptReceived();
    const int i = indexOf(signal);
    const char *report = i >= 0 ? g_reports[writing ? 0 : 1][i].load() : nullptr;
    if (report != nullptr) {
        writeAll(report);
    } else {
        writeAll("Error: ");
        writeAll(interruptMessage(signal, writing).toLocal8Bit().constData());
        writeAll("\n");
    }
    endProcess(1);
}

void cleanupThread()
{
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(g_wakeRead.load(), &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (interruptReceived() != 0 && takeOverInterruptedRun())
            endRun();
        // A commit has begun: the run ends by itself, with its result.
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
    if (g_owner.load() != 0)
        return;
    // OpenSSL's own exit handler is registered first, so that it runs after
    // this one, which may still free a provider's keys.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit(endOfProcess);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return; // no cleanup: the signals keep their own effect
    ::fcntl(wake[1], F_SETFL, O_NONBLOCK);
    g_wakeRead.store(wake[0]);
    g_wakeWrite.store(wake[1]);
    g_owner.store(::getpid());
    std::thread(cleanupThread).detach();
    for (int signal : kInterruptSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0)
            continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
            continue; // ignored, as under nohup: it stays so
        struct sigaction ours {};
        ours.sa_handler = onInterrupt;
        sigemptyset(&ours.sa_mask);
        for (int s : kInterruptSignals)
            sigaddset(&ours.sa_mask, s);
        ours.sa_flags = SA_RESTART;
        ::sigaction(signal, &ours, nullptr);
    }
}

} // namespace program
