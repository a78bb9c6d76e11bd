// The writes in progress, as the interrupt cleanup must see them. While a
// file is staged, its named temporary file (if it has one: an unnamed
// O_TMPFILE file needs no cleanup) is recorded here, so that a front end's
// interrupt cleanup (common/cli/interrupt_cleanup.h) can remove it before
// the run ends. This part only records: it installs no handler and never
// ends the process.
//
// The registry is process-wide by nature, as signals are: a fixed table read
// without locks or allocation (async-signal-safe, so that it may be read
// from any context). Beside it are the run's state as the cleanup must see
// it (an interrupt received, a commit begun, steps that must not be cut) and
// the resources an interrupted run gives back (a key loaded into a TPM); the
// cleanup itself runs in a thread of its own, never in a signal handler.
#pragma once

#include <QString>

#include <csignal>

#include <sys/types.h>

namespace program {

// The signals that interrupt a run. Every program treats these three alike;
// this is the one list of them.
inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
// "SIGINT", "SIGTERM" or "SIGHUP"; nullptr for any other signal.
const char *interruptName(int signal);
// What an interrupt did, as one sentence: while the run was writing its
// outputs ("interrupted by SIGTERM while writing the output files; the
// unfinished files were removed, the earlier files are unchanged") or before
// it wrote any ("interrupted by SIGTERM; nothing was written").
QString interruptMessage(int signal, bool writing);

// Registers a write in progress. Returns the write's slot, or -1 when the
// table is full (the write then goes on without the signal cleanup).
int beginWrite();
// Names the temporary file of the write that a cleanup must remove, or none
// for nullptr. The name is copied; a longer name than the table holds is not
// registered and false is returned.
bool nameTemporary(int slot, const char *path);
// The write is over: committed or discarded. A slot of -1 is ignored.
void endWrite(int slot);

// A command this process starts (a signing command) in a process group of
// its own, which a cleanup ends. beginChild() takes a slot before the command
// is started (-1 when the table is full), childStarted() names its group.
// The two are called with the interrupts held back in the calling thread
// (DeferInterrupts): a cleanup that runs in another thread meanwhile waits
// for the group to be named, so no command is started that a cleanup misses.
int beginChild();
void childStarted(int slot, pid_t processGroup);
// The command has ended and its group is gone, or it was not started. A slot
// of -1 is ignored.
void endChild(int slot);

// Registers a folder this run created for its outputs, which a cleanup
// removes when it is empty by then (the deepest first). The name is copied;
// false when the table is full or the name too long.
bool folderCreated(const char *path);

// For the cleanup (async-signal-safe): ends the process group of every
// command in progress (SIGKILL), removes the named temporary file of every
// write in progress and the empty folders the run created, and tells whether
// any write or command was in progress.
bool removeTemporariesOfWrites();
// For a program's own end of the process (the library never calls it): the
// same, forgetting every write, command and folder, since no destructor of a
// staged file runs once the program has chosen to end. A folder that holds a
// committed output is not empty and stays.
void abandonWrites();

// Records an interrupt (async-signal-safe). The first one is kept; a later
// one changes nothing.
void noteInterrupt(int signal);
// The first interrupt received, or 0.
int interruptReceived();
// interruptReceived(), after noting one that has come to the process but
// that the cleanup has not read yet.
int noteArrivedInterrupts();

// A step that must not be cut in two (starting a command and registering
// its group; making a token's key pairs and keeping or destroying them;
// putting the files of a run in place). For its lifetime the interrupt
// signals are held back in the calling thread and the cleanup, in whatever
// thread, waits for the step to end before it acts. A step that would
// begin once the cleanup has taken the run over waits for good instead: the
// cleanup is ending the process. A step that learns of an interrupt
// (interruptReceived) ends the run itself, as interrupted.
class DeferInterrupts {
public:
    DeferInterrupts();
    ~DeferInterrupts();
    DeferInterrupts(const DeferInterrupts &) = delete;
    DeferInterrupts &operator=(const DeferInterrupts &) = delete;

private:
    sigset_t saved_;
};

// Called by the code that puts a run's outputs in place, inside a
// DeferInterrupts, before the first rename. From then on the run's own end
// is its result (every output in place, or the failure it reports), so an
// interrupt that arrives later waits for that end instead of ending the run.
// False when an interrupt has already arrived, so that none is lost between
// the last check and the commit: nothing is renamed, and the caller ends the
// run as interrupted with its own report (the cleanup leaves the end to it),
// unless the cleanup has taken the run over already and is ending it.
bool beginCommit();
bool commitBegun();

// For the cleanup: waits until no thread is in a DeferInterrupts step, then
// takes the run over and returns true, unless a commit has begun or the
// run learnt of the interrupt at its commit (false: the run ends by itself). Once taken over, beginCommit() returns false and
// a new step waits for good.
bool takeOverInterruptedRun();

// Who ends the process, the run (program::exit, the end of main) or the
// interrupt cleanup: the first to ask. False for the other one, which must
// then wait for the end without printing or removing anything.
enum class Ending { Run, Cleanup };
bool claimEnding(Ending who);

// Resources the run holds outside the process that an interrupted run gives
// back before it ends: a key loaded into a TPM stays there, taking one of
// its few object slots, until it is freed. Every use of such a resource and
// its release by its owner run inside a ResourceUse (a recursive lock); the
// cleanup takes the same lock, releases what is still held and keeps the
// lock until the process ends, so that nothing uses a resource afterwards.
// Once it has begun, a new use (not one inside a use in progress) waits for
// good instead of competing with it for the lock.
class ResourceUse {
public:
    ResourceUse();
    ~ResourceUse();
    ResourceUse(const ResourceUse &) = delete;
    ResourceUse &operator=(const ResourceUse &) = delete;
};
// Registers object, inside a ResourceUse: release(object) gives it back.
// False when the table is full (the object is then given back only by its
// owner).
bool holdResource(void *object, void (*release)(void *));
// The owner gives object back: it leaves the table and release(object) is
// called. Takes the lock itself.
void releaseResource(void *object, void (*release)(void *));
// For the cleanup and the end of the process: gives back every resource
// still held, after the use in progress, if any, has ended, and keeps the
// lock. A use that does not end within waitMilliseconds (a TPM that stopped
// answering) is left as it is: false.
bool releaseHeldResources(int waitMilliseconds);

} // namespace program
