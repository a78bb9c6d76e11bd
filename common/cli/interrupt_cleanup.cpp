#include "interrupt_cleanup.h"

#include "json_console.h"

#include "interrupt.h"

#include <atomic>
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

const char kWhileWriting[] =
    " while writing the output files; the unfinished files were removed, the earlier files are unchanged";

// The front end's reports, per signal; a null pointer: the "Error: ..." line.
std::atomic<const char *> g_reports[kSignalCount] = {};

void writeAll(const char *text, int fd = STDOUT_FILENO)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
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
    const int i = indexOf(signal);
    if (removeTemporariesOfWrites()) {
        const char *report = i >= 0 ? g_reports[i].load() : nullptr;
        if (report != nullptr) {
            writeAll(report, jsonOutputFd());
        } else {
            writeAll("Error: interrupted by ");
            writeAll(signalName(signal));
            writeAll(kWhileWriting);
            writeAll("\n");
        }
        endProcess(1);
    }
    // Not writing: what the signal did before the handler was installed.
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

void reportInterruptsWith(const std::function<QByteArray(const QString &message)> &report)
{
    std::lock_guard<std::mutex> lock(g_installing);
    // Kept for the whole run: a handler may print one at any moment.
    static QByteArray texts[kSignalCount];
    for (int i = 0; i < kSignalCount; ++i) {
        g_reports[i].store(nullptr);
        texts[i] = report(QStringLiteral("interrupted by ") + QLatin1String(signalName(kSignals[i])) +
                          QLatin1String(kWhileWriting));
        g_reports[i].store(texts[i].constData());
    }
}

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
