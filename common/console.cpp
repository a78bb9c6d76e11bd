#include "console.h"

#include "messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <termios.h>
#include <unistd.h>

static_assert(sizeof(termios) <= 128, "termios must fit the saved buffer");

namespace console {

void endOfInput()
{
    MessageOut("\nError: standard input ended before an answer was given\n", MSG_ERROR);
    std::fflush(stdout);
    std::exit(1);
}

QString readLine()
{
    std::fflush(stdout);
    std::string line;
    int c;
    bool any = false;
    while ((c = std::getchar()) != EOF) {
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
    std::memcpy(saved_, &current, sizeof current);
    termios quiet = current;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0)
        restore_ = true;
}

EchoOff::~EchoOff()
{
    if (!restore_)
        return;
    termios saved {};
    std::memcpy(&saved, saved_, sizeof saved);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

} // namespace console
