/*
 * Turns a Status into console text: errorMessages picks what is still to be told, and errorText
 * and printError both build on it, so report and console agree.
 */
#include "status_text.h"

#include "console_sink.h"
#include "messages.h"

namespace cli {

QString shownText(const imagelib::Message &message)
{
    // Tested before plain, so an error sentence keeps its prefix; lineOpen leaves the line
    // unfinished for what follows.
    if (message.errorSentence)
        return QStringLiteral("Error: ") + message.text + (message.lineOpen ? QString() : QStringLiteral("\n"));
    if (message.plain)
        return QString::fromUtf8(message.raw);
    return message.text;
}

std::vector<imagelib::Message> errorMessages(const imagelib::Status &status)
{
    if (status.ok || status.shown)
        return {};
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
    for (const imagelib::Message &m : errorMessages(status))
        consoleSink().write(m);
}

} // namespace cli
