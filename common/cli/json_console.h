// The console of a front end whose standard output is one JSON object
// (--json). Once diverted, everything the run prints through stdio, on
// standard output or standard error (banner, progress, prompts, warnings,
// error lines), goes to standard error, and a transcript of it is kept. The
// JSON object goes to the real standard output at the end; its "error" and
// "warnings" are the error and warning lines the text run prints, so both
// outputs tell the same.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace program {

// Whether the arguments ask for JSON (an argument "--json", in any letter case).
bool jsonRequested(const QStringList &args);

// Diverts stdio's standard output and standard error as described above.
// Once per process, before anything is printed; false when it cannot.
bool divertConsoleForJson();
bool consoleDiverted();

// Writes the JSON text to the real standard output (file descriptor 1).
void writeJson(const QByteArray &json);

// The report of a diverted run: program::exit writes report(status) before
// the process ends, so every way out of the run (a refusal, the end of
// standard input at a prompt) prints the one JSON object.
void reportAtExit(const std::function<QByteArray(int status)> &report);
// Called by program::exit: writes the report once, when there is one.
void writeReportAtExit(int status);

// A program's JSON report, from its exit status and its error text.
using JsonReport = std::function<QJsonObject(int status, const QString &error)>;
// Starts JSON mode when the arguments ask for it: the console is diverted and
// program::exit writes report(status, the transcript's error; empty for
// status 0). True in JSON mode.
bool startJsonReport(const QStringList &args, const JsonReport &report);
// What an interrupt while the outputs are written prints: report(1, its message).
void reportInterruptsAsJson(const JsonReport &report);
// The report's text as every program prints it.
QByteArray jsonText(const QJsonObject &root);

// The error lines printed so far, escape codes, leading blanks and the first
// "Error: " removed, one per line; the lines that follow an "Error:" line
// (the list of a "missing parameters" error) belong to it, up to an empty
// line or the help. Without any "Error:" line, the last line printed before
// the help. Empty when nothing was printed.
QString transcriptError();
// The "Warning: ..." lines printed so far, without "Warning: ".
QStringList transcriptWarnings();

// {"kind", "hex", "words_le", "words_le_hex"} of a 32-byte anchor, the words
// read little-endian as image_verifier and image_release report them; kind is
// left out when empty.
QJsonObject anchorJson(const QString &kind, const QByteArray &anchor);
QJsonArray wordsLittleEndian(const QByteArray &digest);
// The same words as "0x" and eight hex digits.
QJsonArray wordsLittleEndianHex(const QByteArray &digest);

} // namespace program
