#include "interrupt.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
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

constexpr int kChildSlots = 16;
constexpr pid_t kStarting = -1;
std::atomic<pid_t> g_children[kChildSlots]; // process groups; 0: free, kStarting: not named yet

static_assert(std::atomic<pid_t>::is_always_lock_free, "a signal handler reads the process groups without locks");

constexpr int kFolderSlots = 16;
struct Folder {
    std::atomic<bool> used {false}; // name is complete
    char name[kMaxName] = {};
};
Folder g_folders[kFolderSlots];
std::atomic<int> g_folderCount {0};

// Atomics and kill only: ends the process group of every command.
bool endChildren(bool forget)
{
    bool running = false;
    for (std::atomic<pid_t> &child : g_children) {
        // A command being started: its thread names the group in a moment
        // (it holds the interrupts back, so this is another thread).
        while (child.load() == kStarting)
            ::sched_yield();
        const pid_t group = forget ? child.exchange(0) : child.load();
        if (group > 0) {
            running = true;
            ::kill(-group, SIGKILL);
        }
    }
    return running;
}

// Atomics and rmdir only: removes the folders the run created, the last
// created (the deepest) first; a folder that is not empty stays.
void removeFolders(bool forget)
{
    const int count = std::min(g_folderCount.load(), kFolderSlots);
    for (int i = count - 1; i >= 0; --i) {
        if (g_folders[i].used.load())
            ::rmdir(g_folders[i].name);
        if (forget)
            g_folders[i].used.store(false);
    }
    if (forget)
        g_folderCount.store(0);
}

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

int beginChild()
{
    for (int i = 0; i < kChildSlots; ++i) {
        pid_t expected = 0;
        if (g_children[i].compare_exchange_strong(expected, kStarting))
            return i;
    }
    return -1;
}

void childStarted(int slot, pid_t processGroup)
{
    if (slot >= 0 && slot < kChildSlots)
        g_children[slot].store(processGroup);
}

void endChild(int slot)
{
    if (slot >= 0 && slot < kChildSlots)
        g_children[slot].store(0);
}

bool folderCreated(const char *path)
{
    const size_t length = std::strlen(path);
    if (length >= kMaxName)
        return false;
    const int at = g_folderCount.fetch_add(1);
    if (at >= kFolderSlots)
        return false;
    std::memcpy(g_folders[at].name, path, length + 1);
    g_folders[at].used.store(true);
    return true;
}

// Atomics, kill, unlink and rmdir only.
bool removeTemporariesOfWrites()
{
    // The commands first: one of them may still be writing beside a file.
    bool writing = endChildren(false);
    for (Slot &slot : g_slots) {
        const int state = slot.state.load();
        if (state != Free)
            writing = true;
        if (state == Named)
            ::unlink(slot.name);
    }
    if (writing)
        removeFolders(false);
    return writing;
}

void abandonWrites()
{
    endChildren(true);
    for (Slot &slot : g_slots) {
        if (slot.state.exchange(Free) == Named)
            ::unlink(slot.name);
    }
    removeFolders(true);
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
