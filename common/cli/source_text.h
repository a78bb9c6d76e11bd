// The words of a token run: each event the token layer tells (what the
// module, slot and token are, each key object looked up, each failure) as
// the plain lines of image_signer's transcript.
#pragma once

#include "message_sink.h"
#include "token_events.h"

namespace cli {

// The lines of one event, said on out.
void printTokenEvent(const imagelib::TokenEvent &event, imagelib::MessageSink &out);

// An observer that says every event on out; out must outlive it.
imagelib::TokenObserver tokenPrinter(imagelib::MessageSink &out);

} // namespace cli
