// The words of what a key source tells while it runs, as the plain lines of
// image_signer's transcript. A front end hands sourcePrinter to whatever
// source the table chose; today the token sources tell (what the module,
// slot and token are, each key object looked up, each failure).
#pragma once

#include "message_sink.h"
#include "token_events.h"

namespace cli {

// The lines of one event, said on out.
void printTokenEvent(const imagelib::TokenEvent &event, imagelib::MessageSink &out);

// An observer that says every event a source tells on out; out must
// outlive it.
imagelib::TokenObserver sourcePrinter(imagelib::MessageSink &out);

} // namespace cli
