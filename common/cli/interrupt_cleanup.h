// What SIGINT, SIGTERM and SIGHUP do to a program. Once the cleanup is
// installed no such signal ends the process by itself: the run ends with one
// result that matches what is on disk.
//
// - Before the run's outputs are put in place, the run is interrupted: the
//   commands it started are ended, the temporary files of the writes in
//   progress and the empty folders it created are removed, every resource it
//   holds outside the process (a key loaded into a TPM) is given back, and
//   "Error: interrupted by SIGTERM ..." (or the JSON report) is printed; the
//   status is 1. The files the run had not yet put in place never appear and
//   every earlier file stays as it was.
// - Once the outputs are being put in place (program::beginCommit), the
//   signal waits for the run's own end: a run whose outputs are all in place
//   says so and ends with its usual status and report.
// - A signal that is ignored when the program starts (nohup) stays ignored.
//
// No signal handler runs: the three signals are held back in every thread
// and read (signalfd) by a thread of the cleanup's own, which records the
// signal, waits for any step that must not be cut (interrupt.h) and then
// does the work as ordinary code. A password prompt's terminal is put back
// before the run ends. A run that ends through exit() while
// files are staged removes their named temporary files too, and gives back
// the resources still held.
#pragma once

#include "interrupt.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace program {

// Installs the cleanup once, at the start of a program, before any other
// thread is started.
void installInterruptCleanup();

// For a front end whose standard output is one JSON object: the cleanup
// prints report(message) in place of its "Error: ..." line, message being
// interruptMessage(). The reports are made here, once, before any signal
// needs them.
void reportInterruptsWith(const std::function<QByteArray(const QString &message)> &report);

// Ends the run as interrupted, from the run's own thread, when it learns of
// an interrupt before its commit (program::beginCommit returned false):
// what the cleanup does, at once.
[[noreturn]] void endInterruptedRun();

// For a run that puts its outputs in place right after: begins the commit
// (program::beginCommit), or ends the run as interrupted when an interrupt
// has arrived.
void beginCommitOrEndInterrupted();

} // namespace program
