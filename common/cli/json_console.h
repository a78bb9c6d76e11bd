// The console of a front end whose standard output is one JSON object
// (--json). The text the run prints (banner, progress, prompts, warnings,
// error lines) goes to standard error instead: the process's standard output
// descriptor is kept aside for the report and descriptor 1 is made a copy of
// standard error, so stdio, the library's console sink and every child
// process write their text there. Nothing printed is kept or read back: the
// report is made from the run's result values.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace program {

// Whether the arguments ask for JSON (an argument "--json", in any letter case).
bool jsonRequested(const QStringList &args);

// Called first thing in main, before anything opens a file: a standard
// stream the program was started without is held by /dev/null (standard
// output read-only, so that every write to it fails), so that no file opened
// later becomes descriptor 0, 1 or 2 and is read as answers or receives the
// text or the report; a report to a closed standard output then fails as it
// should.
void keepClosedStandardStreams();

// Sends the text to standard error as described above. Once per process,
// before anything is printed; false when it cannot.
bool divertConsoleForJson();
bool consoleDiverted();
// Where the report goes: the real standard output once diverted, else
// descriptor 1. Async-signal-safe.
int jsonOutputFd();

// Writes the JSON text to jsonOutputFd(). False, with the reason, when it
// cannot be written in full (standard output closed, a full disk, a reader
// that went away).
bool writeJson(const QByteArray &json, QString *reason);

// The report of a diverted run: program::exit writes report(status) before
// the process ends, so every way out of the run (a refusal, the end of
// standard input at a prompt) prints the one JSON object. A report that
// cannot be written makes the run a failure: a line on standard error and
// exit status 1.
void reportAtExit(const std::function<QByteArray(int status)> &report);
// Called by program::exit: writes the report once, when there is one, and
// returns the status the process ends with.
int writeReportAtExit(int status);

// A program's JSON report, from its exit status.
using JsonReport = std::function<QJsonObject(int status)>;
// Starts JSON mode when the arguments ask for it: the console is diverted and
// program::exit writes report(status). True in JSON mode.
bool startJsonReport(const QStringList &args, const JsonReport &report);
// What an interrupt while the outputs are written prints: the report of a
// run that failed with the interrupt's message.
using InterruptReport = std::function<QJsonObject(const QString &message)>;
void reportInterruptsAsJson(const InterruptReport &report);
// The report's text as every program prints it.
QByteArray jsonText(const QJsonObject &root);

// Writes a report that is all the run prints on standard output (image_release,
// image_verifier): status, or 1 with a line on standard error when the report
// cannot be written.
int printJsonReport(const QJsonObject &root, int status);
int printJsonReport(const QByteArray &text, int status);

} // namespace program
