// image_signer's result and its two printers. The run tells the result
// what it made as it goes (the output's path, the checks and hash of the
// staged image, the warnings and errors it says); the text printer says the
// closing lines from it, the JSON printer makes the report from it and the
// settings alone, whatever way the run ends (a refusal, an interrupted
// write).
#pragma once

#include "image_check.h"
#include "json_report.h"
#include "run_record.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

struct SignerRun;

// What was written (or, for -dump, read): the facts of the image.
struct WrittenImage {
    imagecheck::Report check;
    uint64_t size = 0;
    QByteArray sha256;
};

struct SignerResult {
    // The output file of the run, once its path is settled.
    QString output;
    // The digest a -dgst run wrote, and its file.
    QByteArray digest;
    QString digestPath;
    // What this run staged and committed at the output path (or what -dump
    // read): the checks of those bytes, their size and SHA-256.
    std::optional<WrittenImage> written;
    // Whether the written image is unsigned: a headered image only.
    bool isUnsigned = false;
    // The warnings the run gave and the errors it said, as they were said.
    program::RunRecord record;
};

namespace signerreport {

// Chooses the console at start-up: with --json among the arguments the text
// goes to standard error, and the report of run goes to standard output
// when the run ends, whichever way. True in JSON mode.
bool begin(const QStringList &args, const SignerRun &run);

// The output file of the run, once its path is settled; a signal from here
// on reports this run.
void noteOutput(SignerRun &run, const QString &path);

// A -dump run: the header dump printed, and the image's facts and header
// for the report. False when the image cannot be dumped.
bool dumpImage(SignerRun &run, const QString &path);

// What signs the run: "key_file", "token", "command", "signature_file" (a
// -sig run), or empty when nothing signs (an unsigned image, -dgst, -dump).
QString backendName(const SignerRun &run);

// The text printer: the closing lines of a run whose files are all in place.
void printWritten(const SignerRun &run);

// Everything the report of a run says, as values: how it ended, what it
// was asked to make and what it made.
struct Report {
    bool ok = false;
    QString error;                 // the lines of the error said, or the signal's message
    QStringList warnings;
    QString mode;                  // "sign", "unsigned", "prepare", "complete", "dump"
    QString input;
    QString output;                // empty: not settled
    QString backend;               // backendName()
    program::ImageFacts image;     // of the image written (or dumped)
    QByteArray digest;             // a -dgst run's, once written
    const image::ParsedImage *header = nullptr; // a -dump run's, once read
};

// The report of the run ending with status; interrupted, when not empty, is
// the message of the signal that ended it.
Report reportOf(const SignerRun &run, int status, const QString &interrupted = QString());

// The JSON printer: the report in the programs' shared vocabulary.
QJsonObject jsonReport(const Report &report);

} // namespace signerreport
