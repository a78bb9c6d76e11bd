#include "interrupt_cleanup.h"

#include "interrupt.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

namespace program {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = static_cast<int>(sizeof kSignals / sizeof kSignals[0]);

struct sigaction g_previous[kSignalCount];
std::mutex g_installing;

void writeAll(const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "SIGHUP";
    }
}

int indexOf(int signal)
{
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal)
            return i;
    }
    return -1;
}

// Ends the process at once, as _exit() does. The system call is made
// directly so that a ThreadSanitizer build does not take the worker threads,
// which cannot be joined from a signal handler, for leaked ones.
[[noreturn]] void endProcess(int status)
{
#ifdef SYS_exit_group
    ::syscall(SYS_exit_group, status);
#endif
    ::_exit(status);
}

// Async-signal-safe: atomics, unlink, write, sigaction, raise and the exit
// system call only.
extern "C" void onInterrupt(int signal)
{
    if (removeTemporariesOfWrites()) {
        writeAll("Error: interrupted by ");
        writeAll(signalName(signal));
        writeAll(" while writing the output files; the unfinished files were removed, the earlier files are "
                 "unchanged\n");
        endProcess(1);
    }
    // Not writing: what the signal did before the handler was installed.
    const int i = indexOf(signal);
    if (i >= 0 && g_previous[i].sa_handler != SIG_DFL && g_previous[i].sa_handler != SIG_IGN &&
        !(g_previous[i].sa_flags & SA_SIGINFO)) {
        g_previous[i].sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal); // delivered once this handler returns
}

extern "C" void abandonWritesAtExit()
{
    abandonWrites();
}

} // namespace

void installInterruptCleanup()
{
    std::lock_guard<std::mutex> lock(g_installing);
    static const bool atExit = std::atexit(abandonWritesAtExit) == 0;
    (void)atExit;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        if (::sigaction(kSignals[i], nullptr, &current) != 0)
            continue;
        if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == onInterrupt || current.sa_handler == SIG_IGN))
            continue;
        struct sigaction ours {};
        ours.sa_handler = onInterrupt;
        sigemptyset(&ours.sa_mask);
        for (int s : kSignals)
            sigaddset(&ours.sa_mask, s); // one cleanup at a time
        ours.sa_flags = SA_RESTART;
        g_previous[i] = current;
        ::sigaction(kSignals[i], &ours, nullptr);
    }
}

} // namespace program
