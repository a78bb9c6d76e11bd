// Coloured console messages shared by every program of the toolkit.
#pragma once

#include <QString>

// Kind of a console message; selects the colour prefix written before the text.
enum MSGTYPE {
    MSG_SUCCESS = 0,  // green: results, headings of help lists and of the header dump
    MSG_INFO = 1,     // default background: information and progress
    MSG_PROMPT = 2,   // full reset: first-time prompts
    MSG_QUESTION = 3, // magenta: repeated prompts, yes/no questions, warnings
    MSG_ERROR = 4,    // red: errors
    MSG_TITLE = 5,    // cyan: banners and section titles
};

// Writes prefix, text (up to its first NUL, in the local 8-bit encoding) and the
// 12-byte reset sequence to standard output through stdio. Adds no line break and
// does not flush. When NO_COLOR is set to a non-empty value or TERM is "dumb",
// the escape codes are left out (of the banner too) and only the text remains,
// with the blank that some prefixes carry.
void MessageOut(QString text, MSGTYPE kind);

// Whether the last message written left its line open (it did not end in a
// line break), so that a report written past the messages (an interrupt's)
// begins a line of its own. Read it with stdout locked (flockfile).
bool messageLineOpen();

// The text with every control character (C0, DEL, C1) and every
// bidirectional embedding, override or isolate shown as an escape ("\x1b",
// "\u202e"): text from a file is shown as it is, never acted on by the
// terminal (no cursor moves, no retitling, nothing reordered after it).
QString printable(const QString &text);

// The programs' three-line banner: a rule, the title line (22 blanks, the
// title, the version, then trailingBlanks blanks) and the rule again followed
// by an empty line, all as MSG_TITLE.
void printBanner(const QString &title, const QString &version, int trailingBlanks);
