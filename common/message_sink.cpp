#include "message_sink.h"

#include "digest_signer.h"

#include <QStringList>

#include <cstdio>

namespace imagelib {

void ConsoleSink::write(const Message &message)
{
    if (message.errorSentence) {
        const QString line = QStringLiteral("Error: ") + message.text + QLatin1Char('\n');
        if (!message.plain) {
            MessageOut(line, message.kind);
            return;
        }
        const QByteArray bytes = line.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
        return;
    }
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
        all += m.errorSentence ? QStringLiteral("Error: ") + m.text + '\n' : m.plain ? QString::fromUtf8(m.raw) : m.text;
    return all;
}

QString Status::oneLine() const
{
    if (!sentence.isEmpty()) {
        const QString said = sentence.trimmed();
        if (!call.isEmpty())
            return said + QStringLiteral("; ") + call + QStringLiteral(": ") + cause;
        return cause.isEmpty() ? said : said + QStringLiteral("; ") + cause;
    }
    QStringList parts;
    for (const Message &m : told()) {
        QString text = (m.plain && !m.errorSentence ? QString::fromUtf8(m.raw) : m.text).trimmed();
        if (m.errorSentence) {
            if (!text.isEmpty())
                parts << text;
            continue;
        }
        if (text.startsWith(QLatin1String("Error: ")))
            text.remove(0, 7);
        if (!text.isEmpty())
            parts << text;
    }
    if (!cause.isEmpty())
        parts << cause;
    return parts.join(QStringLiteral("; "));
}

MessageSink &consoleSink()
{
    static ConsoleSink sink;
    return sink;
}

} // namespace imagelib
