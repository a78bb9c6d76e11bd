// key_generator's --json report: one JSON object on standard output, whatever
// happens, with the files of the run, each public key, its hash and the
// set's trust anchor.
#pragma once

#include <QStringList>

namespace keygenreport {

// Chooses the console at start-up: with --json among the arguments the text
// goes to standard error, and the report goes to standard output when the
// run ends, whichever way.
void begin(const QStringList &args);
bool jsonMode();

// From here on a signal ends the run with its report.
void reportInterrupts();

} // namespace keygenreport
