#include "message_sink.h"

#include <cstdio>

namespace imagelib {

void ConsoleSink::write(const Message &message)
{
    if (!message.plain) {
        MessageOut(message.text, message.kind);
        return;
    }
    std::fwrite(message.raw.constData(), 1, static_cast<size_t>(message.raw.size()), stdout);
    std::fflush(stdout);
}

QString CollectingSink::text() const
{
    QString all;
    for (const Message &m : messages)
        all += m.plain ? QString::fromUtf8(m.raw) : m.text;
    return all;
}

MessageSink &consoleSink()
{
    static ConsoleSink sink;
    return sink;
}

} // namespace imagelib
