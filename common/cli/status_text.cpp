#include "status_text.h"

#include "messages.h"

namespace cli {

QString shownText(const imagelib::Message &message)
{
    if (message.errorSentence)
        return QStringLiteral("Error: ") + message.text + QLatin1Char('\n');
    if (message.plain)
        return QString::fromUtf8(message.raw);
    return message.text;
}

std::vector<imagelib::Message> errorMessages(const imagelib::Status &status)
{
    if (status.ok || status.shown)
        return {};
    if (!status.messages.empty())
        return status.messages;
    if (!status.sentence.isEmpty()) {
        imagelib::Message m;
        m.kind = MSG_ERROR;
        if (status.wording == imagelib::Wording::Error)
            m.errorSentence = true, m.text = status.sentence;
        else
            m.text = status.sentence + QLatin1Char('\n');
        return {m};
    }
    return status.told();
}

QString errorText(const imagelib::Status &status)
{
    QString all;
    for (const imagelib::Message &m : errorMessages(status))
        all += shownText(m);
    return all;
}

void printError(const imagelib::Status &status)
{
    for (const imagelib::Message &m : errorMessages(status)) {
        if (m.plain)
            imagelib::consoleSink().write(m);
        else
            MessageOut(shownText(m), m.kind);
    }
}

} // namespace cli
