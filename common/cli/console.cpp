#include "console.h"

#include "exit.h"
#include "interrupt.h"
#include "messages.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cerrno>
#include <csignal>

#include <openssl/crypto.h>

#include <termios.h>
#include <unistd.h>

namespace console {

namespace {

// The terminal attributes to put back while echo is off, so that a run ended
// by end of input or by a signal never leaves the terminal without echo.
// g_saved is written before g_echoOff is set and read only after it is
// taken back, so a signal handler and the interrupt cleanup's thread see
// whole attributes.
termios g_saved {};
std::atomic<int> g_echoOff {0};

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler takes the flag without locks");

void restoreTerminal()
{
    if (g_echoOff.exchange(0) != 0)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// The interrupts and the other signals that end or stop the process at a prompt.
constexpr int kSignals[] = {program::kInterruptSignals[0], program::kInterruptSignals[1],
                            program::kInterruptSignals[2], SIGQUIT, SIGTSTP};
static_assert(sizeof program::kInterruptSignals / sizeof program::kInterruptSignals[0] == 3,
              "every interrupt is in the list");
// What each signal did before echo went off (the interrupt cleanup, or being
// ignored under nohup): put back when echo comes on again.
struct sigaction g_savedActions[sizeof kSignals / sizeof kSignals[0]];

// With echo back on, the signal does what it did before echo went off: an
// interrupt goes on to the interrupt cleanup, which ends the run with its
// result; any other signal takes its default effect.
extern "C" void restoreAndReraise(int signal)
{
    restoreTerminal();
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        const struct sigaction &before = g_savedActions[i];
        if (kSignals[i] == signal && !(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL &&
            before.sa_handler != SIG_IGN) {
            before.sa_handler(signal);
            return;
        }
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

namespace {
void (*g_endOfInputNote)(const QString &) = nullptr;
}

void tellEndOfInputTo(void (*note)(const QString &message))
{
    g_endOfInputNote = note;
}

void restoreEcho()
{
    restoreTerminal();
}

void endOfInput()
{
    restoreTerminal();
    MessageOut(QLatin1String(kEndOfInputMessage), MSG_ERROR);
    if (g_endOfInputNote != nullptr)
        g_endOfInputNote(QLatin1String(kEndOfInputMessage));
    program::exit(1);
}

namespace {

// Answers are read from the file descriptor one byte at a time, never through
// stdio: a buffered read would take in the following answers as well and
// keep every password typed or piped in stdin's buffer for the whole run. A
// byte looked at but not taken (after a word) waits here for the next read.
int g_pending = EOF;

int nextByte()
{
    if (g_pending != EOF) {
        const int c = g_pending;
        g_pending = EOF;
        return c;
    }
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) {
            const int c = byte;
            byte = 0;
            return c;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return EOF;
    }
}

// The bytes of one answer, in memory that is wiped whenever it is grown or
// released, since an answer may be a password.
class AnswerBytes {
public:
    AnswerBytes() = default;
    AnswerBytes(const AnswerBytes &) = delete;
    AnswerBytes &operator=(const AnswerBytes &) = delete;
    ~AnswerBytes() { release(); }

    void push(char c)
    {
        if (size_ == capacity_)
            grow();
        data_[size_++] = c;
    }
    void pop()
    {
        if (size_ > 0)
            data_[--size_] = '\0';
    }
    bool empty() const { return size_ == 0; }
    char back() const { return data_[size_ - 1]; }
    QString text() const
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 takes the local 8-bit encoding on Unix to be UTF-8, and its
        // fromLocal8Bit converts through a buffer it releases unwiped.
        return QString::fromUtf8(data_, static_cast<qsizetype>(size_));
#else
        return QString::fromLocal8Bit(data_, static_cast<int>(size_));
#endif
    }

private:
    void grow()
    {
        const size_t capacity = capacity_ == 0 ? 128 : capacity_ * 2;
        char *data = new char[capacity];
        if (size_ > 0)
            std::memcpy(data, data_, size_);
        release();
        data_ = data;
        capacity_ = capacity;
    }
    void release()
    {
        if (data_ != nullptr) {
            OPENSSL_cleanse(data_, capacity_);
            delete[] data_;
        }
        data_ = nullptr;
        capacity_ = 0;
    }

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace

QString readLine()
{
    QString line;
    if (!readLineUntilEnd(&line))
        endOfInput();
    return line;
}

bool readLineUntilEnd(QString *out)
{
    std::fflush(stdout);
    AnswerBytes line;
    int c;
    bool any = false;
    while ((c = nextByte()) != EOF) {
        if (g_echoOff) {
            // Without line input the terminal hands over its editing keys:
            // apply them here, so they do not become part of a password.
            if (c == 0x7F || c == 0x08) {
                while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
                    line.pop();
                line.pop();
                continue;
            }
            if (c == 0x04) { // end of input typed at the terminal
                if (line.empty() && !any)
                    return false;
                break;
            }
            if (c == '\r')
                c = '\n';
        }
        any = true;
        if (c == '\n')
            break;
        line.push(static_cast<char>(c));
    }
    if (!any)
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop();
    *out = line.text();
    return true;
}

QString readWord()
{
    std::fflush(stdout);
    int c;
    do {
        c = nextByte();
    } while (c != EOF && std::isspace(c));
    if (c == EOF)
        endOfInput();
    AnswerBytes word;
    while (c != EOF && !std::isspace(c)) {
        word.push(static_cast<char>(c));
        c = nextByte();
    }
    // Blanks after the word up to the line break belong to this answer, so the
    // next line read starts on a fresh line; any further word stays for later.
    while (c == ' ' || c == '\t' || c == '\r')
        c = nextByte();
    if (c != EOF && c != '\n')
        g_pending = c;
    return word.text();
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
    if (g_echoOff.load() != 0)
        return; // an outer guard already holds the attributes to restore
    g_saved = current;
    g_echoOff.store(1);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        struct sigaction ours {};
        ours.sa_handler = restoreAndReraise;
        sigemptyset(&ours.sa_mask);
        sigaction(kSignals[i], nullptr, &g_savedActions[i]);
        if (g_savedActions[i].sa_handler != SIG_IGN || (g_savedActions[i].sa_flags & SA_SIGINFO))
            sigaction(kSignals[i], &ours, nullptr);
    }
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) {
        restore_ = true;
    } else {
        g_echoOff.store(0);
        for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            sigaction(kSignals[i], &g_savedActions[i], nullptr);
    }
}

EchoOff::~EchoOff()
{
    if (!restore_)
        return;
    restoreTerminal();
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &g_savedActions[i], nullptr);
}

} // namespace console
