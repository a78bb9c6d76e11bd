// image_signer's result and its --json printer. The run tells the result
// what it made as it goes (the output's path, the checks and hash of the
// staged image, the warnings and errors it says); the JSON report is made
// from these values alone, whatever way the run ends (a refusal, an
// interrupted write).
#pragma once

#include "run_record.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

class SignedImage;

namespace imagecheck {
struct Report;
}

namespace signerreport {

// Chooses the console at start-up: with --json among the arguments the text
// goes to standard error, and the report goes to standard output when the
// run ends, whichever way.
void begin(const QStringList &args);
bool jsonMode();

// The settings the report is made from, for the rest of the run.
void watch(const SignedImage &image);

// The output file of the run, once its path is settled; a signal from here
// on reports this run.
void noteOutput(const QString &path);
// The digest a -dgst run wrote.
void noteDigest(const QByteArray &digest);
// What this run staged and committed at the output path: the checks of the
// staged bytes, their size and SHA-256 (taken before the commit).
void noteWritten(const imagecheck::Report &check, uint64_t size, const QByteArray &sha256);
// A -dump run: the header dump printed, and the image's facts and header
// for the report. False when the image cannot be dumped.
bool dumpImage(const QString &path);

// The warnings and errors the run says, kept for the report.
program::RunRecord &record();

// What signs the run: "key_file", "token", "command", "signature_file" (a
// -sig run), or empty when nothing signs (an unsigned image, -dgst, -dump).
QString backendName();

} // namespace signerreport
