// The console's message sink: prints the library's messages the way the
// programs always have (coloured messages through MessageOut, plain lines
// written and flushed at once, an error sentence worded by status_text.h).
#pragma once

#include "message_sink.h"

namespace cli {

class ConsoleSink : public imagelib::MessageSink {
public:
    void write(const imagelib::Message &message) override;
};

// The sink of a front end that keeps no messages of its own. It holds no
// state.
imagelib::MessageSink &consoleSink();

} // namespace cli
