#include "interrupt.h"

#include <atomic>
#include <initializer_list>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace program {

namespace {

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

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots without locks");

} // namespace

int beginWrite()
{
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
    s.state.store(Writing); // a cleanup ignores the name while it changes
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

// Atomics and unlink only.
bool removeTemporariesOfWrites()
{
    bool writing = false;
    for (Slot &slot : g_slots) {
        const int state = slot.state.load();
        if (state != Free)
            writing = true;
        if (state == Named)
            ::unlink(slot.name);
    }
    return writing;
}

void abandonWrites()
{
    for (Slot &slot : g_slots) {
        if (slot.state.exchange(Free) == Named)
            ::unlink(slot.name);
    }
}

DeferInterrupts::DeferInterrupts()
{
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

DeferInterrupts::~DeferInterrupts()
{
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

} // namespace program
