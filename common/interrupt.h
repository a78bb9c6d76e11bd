// What SIGINT, SIGTERM and SIGHUP do to a run that is writing its outputs.
// While at least one output file is being written, such a signal removes the
// temporary files of those writes, prints "Error: ..." and ends the process
// with status 1: the files the run had not yet put in place never appear and
// every earlier file stays as it was. At any other moment the signals keep
// the effect they had (the default, a handler installed before, or being
// ignored, as under nohup).
//
// A run that ends through exit() while files are staged removes their named
// temporary files too (the staged files' destructors do not run then).
//
// The registry behind this is process-wide by nature, as signals are: a fixed
// table that the signal handler reads without locks or allocation.
#pragma once

#include <csignal>

namespace program {

// Registers a write in progress and makes sure the handlers are in place.
// Returns the write's slot, or -1 when the table is full (the write then goes
// on without the signal cleanup).
int beginWrite();
// Names the temporary file of the write that the handler must remove, or none
// for nullptr. The name is copied; a longer name than the table holds is not
// registered and false is returned.
bool nameTemporary(int slot, const char *path);
// The write is over: committed or discarded. A slot of -1 is ignored.
void endWrite(int slot);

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
