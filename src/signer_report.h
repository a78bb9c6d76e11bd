// image_signer's --json report: one JSON object on standard output, whatever
// happens (a refusal, an interrupted write), with what the text run says in
// its lines: what was made, from what, with which signer, and the written
// file's hash, size and trust anchor.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class SignedImage;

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

// What signs the run: "key_file", "token", "command", "signature_file" (a
// -sig run), or empty when nothing signs (an unsigned image, -dgst, -dump).
QString backendName();

} // namespace signerreport
