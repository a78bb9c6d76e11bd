#include "messages.h"

#include <atomic>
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

// The same prefixes without their escape codes: the blank some of them
// carry belongs to the text and stays.
const char *const kPlainPrefixes[] = {" ", " ", "", "", " ", " "};

static_assert(sizeof kPlainPrefixes == sizeof kPrefixes, "one plain prefix per message kind");

const char kReset[] = "\033[0m\033[39;49m";

// Colour is off when NO_COLOR is set to any non-empty value (no-color.org) or
// the terminal says it cannot show it (TERM=dumb). Read at every message, so
// no state is kept.
bool colourWanted()
{
    const char *noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && noColour[0] != '\0')
        return false;
    const char *term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// Whether the last message left its line open ("Signature verification: "
// waiting for its result). Written and read under the lock of stdout.
std::atomic<bool> g_lineOpen {false};

} // namespace

void MessageOut(QString text, MSGTYPE kind)
{
    const bool colour = colourWanted();
    const QByteArray bytes = text.toLocal8Bit();
    const size_t length = std::strlen(bytes.constData());
    // One message is written whole: a report written from another thread
    // (an interrupt's) comes before or after it, never inside it.
    ::flockfile(stdout);
    if (kind >= MSG_SUCCESS && kind <= MSG_TITLE)
        std::fputs(colour ? kPrefixes[kind] : kPlainPrefixes[kind], stdout);
    std::fwrite(bytes.constData(), 1, length, stdout);
    if (colour)
        std::fputs(kReset, stdout);
    if (length > 0)
        g_lineOpen.store(bytes.constData()[length - 1] != '\n');
    ::funlockfile(stdout);
}

bool messageLineOpen()
{
    return g_lineOpen.load();
}

QString printable(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
        const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        if (control)
            shown += QStringLiteral("\\x%1").arg(static_cast<unsigned>(u), 2, 16, QLatin1Char('0'));
        else if (bidi)
            shown += QStringLiteral("\\u%1").arg(static_cast<unsigned>(u), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

void printBanner(const QString &title, const QString &version, int trailingBlanks)
{
    const QString bold = colourWanted() ? QStringLiteral("\033[01m") : QString();
    const QString rule = QStringLiteral("    ") + bold + QStringLiteral("  ") + QString(67, QLatin1Char('-')) +
                         QStringLiteral("\n");
    MessageOut(rule, MSG_TITLE);
    MessageOut(QString(22, QLatin1Char(' ')) + title + QLatin1Char(' ') + version +
                   QString(trailingBlanks, QLatin1Char(' ')) + QStringLiteral("\n"),
               MSG_TITLE);
    MessageOut(rule + QStringLiteral("\n"), MSG_TITLE);
}
