#include "interrupt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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

const char *interruptName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return nullptr;
    }
}

QString interruptMessage(int signal, bool writing)
{
    const char *name = interruptName(signal);
    const QString interrupted = QStringLiteral("interrupted by ") + QLatin1String(name ? name : "a signal");
    return writing ? interrupted + QStringLiteral(" while writing the output files; the unfinished files were "
                                                  "removed, the earlier files are unchanged")
                   : interrupted + QStringLiteral("; nothing was written");
}

namespace {

std::atomic<int> g_interrupt {0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler records the interrupt without locks");

// The run's state for the cleanup. Never destroyed: the cleanup thread may
// still wait on it while the process runs its exit handlers.
struct RunState {
    std::mutex mutex;
    std::condition_variable changed;
    int steps = 0;          // DeferInterrupts alive, in any thread
    bool commitBegun = false;
    bool runEnds = false;   // the run learnt of the interrupt at its commit and ends itself
    bool takenOver = false; // by the cleanup
};

RunState &runState()
{
    static RunState *state = new RunState;
    return *state;
}

std::atomic<int> g_ending {0}; // 0, or 1 + Ending

// A recursive lock that the cleanup can wait for with a limit. Made of a
// mutex and a condition variable, which every thread checker follows.
class ResourceLock {
public:
    void lock() { (void)lockWithin(nullptr); }
    bool lockWithin(const std::chrono::milliseconds *limit)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        const std::thread::id me = std::this_thread::get_id();
        if (depth_ > 0 && owner_ == me) {
            ++depth_;
            return true;
        }
        const auto free = [&] { return depth_ == 0; };
        if (limit == nullptr)
            freed_.wait(guard, free);
        else if (!freed_.wait_for(guard, *limit, free))
            return false;
        owner_ = me;
        depth_ = 1;
        return true;
    }
    void unlock()
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (--depth_ == 0) {
            owner_ = std::thread::id();
            freed_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::thread::id owner_;
    int depth_ = 0;
};

// Never destroyed either: the cleanup keeps it locked until the process ends.
ResourceLock &resourceLock()
{
    static auto *lock = new ResourceLock;
    return *lock;
}

constexpr int kResourceSlots = 16;
struct Held {
    void *object = nullptr;
    void (*release)(void *) = nullptr;
};
Held g_held[kResourceSlots]; // under resourceLock()

} // namespace

void noteInterrupt(int signal)
{
    int none = 0;
    g_interrupt.compare_exchange_strong(none, signal);
}

int interruptReceived()
{
    return g_interrupt.load();
}

DeferInterrupts::DeferInterrupts()
{
    sigset_t held;
    sigemptyset(&held);
    for (int s : kInterruptSignals)
        sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
    RunState &state = runState();
    std::unique_lock<std::mutex> lock(state.mutex);
    // Taken over: the cleanup ends the process, nothing more may begin.
    state.changed.wait(lock, [&] { return !state.takenOver; });
    ++state.steps;
}

DeferInterrupts::~DeferInterrupts()
{
    RunState &state = runState();
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        --state.steps;
    }
    state.changed.notify_all();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int noteArrivedInterrupts()
{
    // A signal that has come but that the cleanup has not read yet counts
    // as received.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) {
        for (int s : kInterruptSignals) {
            if (sigismember(&pending, s) == 1)
                noteInterrupt(s);
        }
    }
    return interruptReceived();
}

bool beginCommit()
{
    // One that came before the commit stops it.
    noteArrivedInterrupts();
    RunState &state = runState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.takenOver)
        return false;
    if (interruptReceived() != 0) {
        state.runEnds = true;
        return false;
    }
    state.commitBegun = true;
    return true;
}

bool commitBegun()
{
    RunState &state = runState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.commitBegun;
}

bool takeOverInterruptedRun()
{
    RunState &state = runState();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.steps == 0; });
    if (state.commitBegun || state.runEnds)
        return false;
    state.takenOver = true;
    return true;
}

bool claimEnding(Ending who)
{
    const int mine = 1 + static_cast<int>(who);
    int none = 0;
    return g_ending.compare_exchange_strong(none, mine) || none == mine;
}

namespace {
std::atomic<bool> g_closing {false}; // the held resources are being given back
thread_local int t_uses = 0;         // ResourceUse alive in this thread
} // namespace

ResourceUse::ResourceUse()
{
    // A new use once the cleanup gives the resources back would only keep
    // it waiting: the process is ending. A use inside one in progress goes on.
    if (t_uses == 0 && g_closing.load()) {
        for (;;)
            ::pause();
    }
    resourceLock().lock();
    ++t_uses;
}

ResourceUse::~ResourceUse()
{
    --t_uses;
    resourceLock().unlock();
}

bool holdResource(void *object, void (*release)(void *))
{
    const ResourceUse use;
    for (Held &held : g_held) {
        if (held.object == nullptr) {
            held = {object, release};
            return true;
        }
    }
    return false;
}

void releaseResource(void *object, void (*release)(void *))
{
    const ResourceUse use;
    for (Held &held : g_held) {
        if (held.object == object)
            held = {};
    }
    release(object);
}

bool releaseHeldResources(int waitMilliseconds)
{
    g_closing.store(true);
    const std::chrono::milliseconds limit(waitMilliseconds);
    if (!resourceLock().lockWithin(&limit))
        return false;
    // Kept locked: nothing uses or frees a resource after this.
    for (Held &held : g_held) {
        if (held.object != nullptr) {
            held.release(held.object);
            held = {};
        }
    }
    return true;
}

} // namespace program
