// The writes in progress, as a signal handler must see them. While a file is
// staged, its named temporary file (if it has one: an unnamed O_TMPFILE file
// needs no cleanup) is recorded here, so that a front end's interrupt handler
// (common/cli/interrupt_cleanup.h) can remove it before the run ends. This
// part only records: it installs no handler and never ends the process.
//
// The registry is process-wide by nature, as signals are: a fixed table that
// a signal handler reads without locks or allocation.
#pragma once

#include <csignal>

#include <sys/types.h>

namespace program {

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

// For a signal handler (async-signal-safe): ends the process group of every
// command in progress (SIGKILL), removes the named temporary file of every
// write in progress and the empty folders the run created, and tells whether
// any write or command was in progress.
bool removeTemporariesOfWrites();
// For a program's own end of the process (the library never calls it): the
// same, forgetting every write, command and folder, since no destructor of a
// staged file runs once the program has chosen to end. A folder that holds a
// committed output is not empty and stays.
void abandonWrites();

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread for its
// lifetime, for steps that must not be cut in two (creating a named
// temporary file and registering it; putting the files of a run in place).
// A signal that arrives meanwhile is delivered when the guard ends.
class DeferInterrupts {
public:
    DeferInterrupts();
    ~DeferInterrupts();
    DeferInterrupts(const DeferInterrupts &) = delete;
    DeferInterrupts &operator=(const DeferInterrupts &) = delete;

private:
    sigset_t saved_;
};

} // namespace program
