#include "console.h"

#include "exit.h"
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace console {

namespace {

// The terminal attributes to put back while echo is off, so that a run ended
// by end of input or by a signal never leaves the terminal without echo.
termios g_saved {};
volatile std::sig_atomic_t g_echoOff = 0;

void restoreTerminal()
{
    if (g_echoOff) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_echoOff = 0;
    }
}

extern "C" void restoreAndReraise(int signal)
{
    restoreTerminal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};

} // namespace

void endOfInput()
{
    restoreTerminal();
    MessageOut("\nError: standard input ended before an answer was given\n", MSG_ERROR);
    program::exit(1);
}

QString readLine()
{
    std::fflush(stdout);
    std::string line;
    int c;
    bool any = false;
    while ((c = std::getchar()) != EOF) {
        if (g_echoOff) {
            // Without line input the terminal hands over its editing keys:
            // apply them here, so they do not become part of a password.
            if (c == 0x7F || c == 0x08) {
                while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
                    line.pop_back();
                if (!line.empty())
                    line.pop_back();
                continue;
            }
            if (c == 0x04) { // end of input typed at the terminal
                if (line.empty() && !any)
                    endOfInput();
                break;
            }
            if (c == '\r')
                c = '\n';
        }
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (!any)
        endOfInput();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString result = QString::fromLocal8Bit(line.data(), static_cast<int>(line.size()));
    // The raw copy may hold a password: wipe it before it is released.
    std::fill(line.begin(), line.end(), '\0');
    return result;
}

QString readWord()
{
    std::fflush(stdout);
    int c;
    do {
        c = std::getchar();
    } while (c != EOF && std::isspace(c));
    if (c == EOF)
        endOfInput();
    std::string word;
    while (c != EOF && !std::isspace(c)) {
        word.push_back(static_cast<char>(c));
        c = std::getchar();
    }
    // Blanks after the word up to the line break belong to this answer, so the
    // next line read starts on a fresh line; any further word stays for later.
    while (c == ' ' || c == '\t' || c == '\r')
        c = std::getchar();
    if (c != EOF && c != '\n')
        std::ungetc(c, stdin);
    return QString::fromLocal8Bit(word.data(), static_cast<int>(word.size()));
}

EchoOff::EchoOff()
{
    if (!isatty(STDIN_FILENO))
        return;
    termios current {};
    if (tcgetattr(STDIN_FILENO, &current) != 0)
        return;
    termios quiet = current;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    if (g_echoOff)
        return; // an outer guard already holds the attributes to restore
    g_saved = current;
    g_echoOff = 1;
    for (int s : kSignals)
        std::signal(s, restoreAndReraise);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) {
        restore_ = true;
    } else {
        g_echoOff = 0;
    }
}

EchoOff::~EchoOff()
{
    if (!restore_)
        return;
    restoreTerminal();
    for (int s : kSignals)
        std::signal(s, SIG_DFL);
}

} // namespace console
