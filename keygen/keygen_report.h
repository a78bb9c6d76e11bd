// key_generator's result and its --json printer: the files of the run, each
// public key, its hash and the set's trust anchor, taken from what the run
// itself staged and committed, and the warnings and errors it said; one JSON
// object on standard output whatever way the run ends.
#pragma once

#include "run_record.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace keygenreport {

// Chooses the console at start-up: with --json among the arguments the text
// goes to standard error, and the report goes to standard output when the
// run ends, whichever way.
void begin(const QStringList &args);
bool jsonMode();

// From here on a signal ends the run with its report.
void reportInterrupts();

// A public file the run put in place (a public key, a hash, the table hash),
// with the bytes it wrote.
void noteWritten(const QString &path, const QByteArray &data);

// The warnings and errors the run says, kept for the report.
program::RunRecord &record();

} // namespace keygenreport
