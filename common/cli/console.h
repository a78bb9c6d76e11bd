// Answers typed on standard input: whole lines, single words, and echo-less
// password entry. Every reader but readLineUntilEnd ends the process with an
// error line and exit status 1 when standard input ends before an answer
// arrives, so no prompt can wait forever on a closed input.
#pragma once

#include <QString>

namespace console {

// Reads one line (without its line break and a trailing carriage return).
QString readLine();
// The same for a caller that reports the end of input itself: false, and
// nothing printed, when standard input ends before an answer arrives.
bool readLineUntilEnd(QString *line);

// Reads one whitespace-delimited word, skipping leading blanks and line breaks.
QString readWord();

// Turns echo and canonical line input off on standard input for its lifetime,
// when standard input is a terminal; does nothing otherwise. The terminal
// attributes read at construction are applied again at destruction, and also
// when the run ends at end of input or by a signal meanwhile. While echo is
// off, readLine applies the erase key and takes Ctrl-D as end of input.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    bool restore_ = false;
};

// Puts the terminal attributes back while an EchoOff is in effect (for the
// interrupt cleanup, which ends the run from another thread); safe in a
// signal handler.
void restoreEcho();

// Called when standard input has ended: prints the error line and exits 1.
[[noreturn]] void endOfInput();
// The message endOfInput prints, and who else is told it (a front end's
// result, for its report); note may be null.
constexpr char kEndOfInputMessage[] = "\nError: standard input ended before an answer was given\n";
void tellEndOfInputTo(void (*note)(const QString &message));

} // namespace console
