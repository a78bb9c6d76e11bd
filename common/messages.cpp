#include "messages.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const kPrefixes[] = {
    "\033[00;32m ",         // MSG_SUCCESS
    "\033[49m ",            // MSG_INFO
    "\033[0m\033[39;49m",   // MSG_PROMPT
    "\033[00;35m",          // MSG_QUESTION
    "\033[00;31m ",         // MSG_ERROR
    "\033[36m ",            // MSG_TITLE
};

const char kReset[] = "\033[0m\033[39;49m";

} // namespace

void MessageOut(QString text, MSGTYPE kind)
{
    if (kind >= MSG_SUCCESS && kind <= MSG_TITLE)
        std::fputs(kPrefixes[kind], stdout);
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::strlen(bytes.constData()), stdout);
    std::fputs(kReset, stdout);
}

void printBanner(const QString &title, const QString &version, int trailingBlanks)
{
    const QString rule = QStringLiteral("    \033[01m  ") + QString(67, QLatin1Char('-')) + QStringLiteral("\n");
    MessageOut(rule, MSG_TITLE);
    MessageOut(QString(22, QLatin1Char(' ')) + title + QLatin1Char(' ') + version +
                   QString(trailingBlanks, QLatin1Char(' ')) + QStringLiteral("\n"),
               MSG_TITLE);
    MessageOut(rule + QStringLiteral("\n"), MSG_TITLE);
}
