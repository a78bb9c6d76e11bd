// How the programs word a library failure on the console and in a report:
// the library gives the facts (common/status.h), these give the lines.
#pragma once

#include "digest_signer.h"

#include <QString>

#include <vector>

namespace cli {

// A message as the console shows it: an error sentence gets its "Error: "
// and its line break, every other message is shown as it is.
QString shownText(const imagelib::Message &message);

// The messages a console prints for a failure, in order: its own messages,
// or its sentence worded as it asks ("Error: " + sentence + "\n" as an
// error message). None for a failure shown already (Status::shown).
std::vector<imagelib::Message> errorMessages(const imagelib::Status &status);

// The same as one text, colours left out: what errorMessages prints.
QString errorText(const imagelib::Status &status);

// Prints errorMessages(status) on the console.
void printError(const imagelib::Status &status);

} // namespace cli
