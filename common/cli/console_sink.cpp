#include "console_sink.h"

#include "status_text.h"

#include <cstdio>

namespace cli {

void ConsoleSink::write(const imagelib::Message &message)
{
    if (!message.plain) {
        MessageOut(shownText(message), message.kind);
        return;
    }
    // A plain message's bytes go out as they are, whatever their encoding.
    const QByteArray bytes = message.errorSentence ? shownText(message).toUtf8() : message.raw;
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

imagelib::MessageSink &consoleSink()
{
    static ConsoleSink sink;
    return sink;
}

} // namespace cli
