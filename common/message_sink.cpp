/*
 * Turns collected messages and a Status into text: told() gives a Status as messages a sink can
 * take, and oneLine() folds the same content, plus the cause, into one string.
 */
#include "message_sink.h"

#include "digest_signer.h"

#include <QStringList>

namespace imagelib {

QString CollectingSink::text() const
{
    QString all;
    for (const Message &m : messages) {
        // errorLine() sets plain but leaves raw empty, so testing plain alone would lose its
        // sentence.
        all += m.plain && !m.errorSentence ? QString::fromUtf8(m.raw) : m.text;
        if (m.errorSentence && !m.lineOpen)
            all += QLatin1Char('\n');
    }
    return all;
}

std::vector<Message> Status::told() const
{
    // Stored messages win; the sentence and hint are then left out.
    if (!messages.empty())
        return messages;
    if (sentence.isEmpty())
        return {};
    const QString said = hint.isEmpty() ? sentence : sentence + QLatin1Char('\n') + hint;
    // With errorSentence false, text() adds no line break, so the message carries its own.
    if (wording == Wording::Bare)
        return {Message{MSG_ERROR, false, said + QLatin1Char('\n'), QByteArray()}};
    return {Message{MSG_ERROR, false, said, QByteArray(), true}};
}

QString Status::oneLine() const
{
    QStringList parts;
    if (!sentence.isEmpty()) {
        parts << sentence.trimmed();
        if (!hint.isEmpty())
            parts << hint.trimmed();
    } else {
        // Without a sentence, told() yields just the stored messages, possibly none.
        for (const Message &m : told()) {
            const QString text = (m.plain && !m.errorSentence ? QString::fromUtf8(m.raw) : m.text).trimmed();
            if (!text.isEmpty())
                parts << text;
        }
    }
    // A call without a cause is dropped.
    if (!cause.isEmpty())
        parts << (call.isEmpty() ? cause : call + QStringLiteral(": ") + cause);
    return parts.join(QStringLiteral("; "));
}

MessageSink &silentSink()
{
    static SilentSink sink; // holds nothing: every message is dropped
    return sink;
}

} // namespace imagelib
