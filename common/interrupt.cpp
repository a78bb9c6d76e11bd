#include "interrupt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace program {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSlots = 64;           // a key set stages 25 files at once
constexpr size_t kMaxName = 4096;    // PATH_MAX

enum SlotState : int {
    Free = 0,
    Writing = 1, // a write without a named temporary file
    Named = 2,   // name holds a temporary file to remove
};

struct Slot {
    std::atomic<int> state {Free};
    char name[kMaxName] = {};
};

Slot g_slots[kSlots];
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
std::mutex g_installing;

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots without locks");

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
    for (int i = 0; i < static_cast<int>(sizeof kSignals / sizeof kSignals[0]); ++i) {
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
    bool writing = false;
    for (Slot &slot : g_slots) {
        const int state = slot.state.load();
        if (state != Free)
            writing = true;
        if (state == Named)
            ::unlink(slot.name);
    }
    if (writing) {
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

// A run that ends through exit() while files are staged (a front end that
// exits on the first error) leaves no named temporary file either.
extern "C" void removeStagedFiles()
{
    for (Slot &slot : g_slots) {
        if (slot.state.exchange(Free) == Named)
            ::unlink(slot.name);
    }
}

// Installs the handler for every signal that is not ignored and not already
// ours. Another handler installed since (the console's while echo is off) is
// kept as the one to call outside writes.
void installHandlers()
{
    std::lock_guard<std::mutex> lock(g_installing);
    static const bool atExit = std::atexit(removeStagedFiles) == 0;
    (void)atExit;
    for (int i = 0; i < static_cast<int>(sizeof kSignals / sizeof kSignals[0]); ++i) {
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

} // namespace

int beginWrite()
{
    installHandlers();
    for (int i = 0; i < kSlots; ++i) {
        int expected = Free;
        if (g_slots[i].state.compare_exchange_strong(expected, Writing))
            return i;
    }
    return -1;
}

bool nameTemporary(int slot, const char *path)
{
    if (slot < 0 || slot >= kSlots)
        return false;
    Slot &s = g_slots[slot];
    s.state.store(Writing); // the handler ignores the name while it changes
    if (path == nullptr)
        return true;
    const size_t length = std::strlen(path);
    if (length >= kMaxName)
        return false;
    std::memcpy(s.name, path, length + 1);
    s.state.store(Named);
    return true;
}

void endWrite(int slot)
{
    if (slot >= 0 && slot < kSlots)
        g_slots[slot].state.store(Free);
}

DeferInterrupts::DeferInterrupts()
{
    sigset_t held;
    sigemptyset(&held);
    for (int s : kSignals)
        sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

DeferInterrupts::~DeferInterrupts()
{
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

} // namespace program
