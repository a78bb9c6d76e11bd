/*
 * Checks the exact bytes that messages put on standard output, colour sequences included. Each
 * console test captures the output around its calls and compares it whole, so an extra or missing
 * sequence fails as surely as wrong text. The escaping of control characters is checked on strings
 * alone. Transcript lines go through the console sink and through one that keeps its messages, to
 * show where the error prefix is added.
 */
#include "messages.h"

#include "capture.h"
#include "console_sink.h"
#include "message_sink.h"
#include "status_text.h"

#include <gtest/gtest.h>

namespace {

// Two sequences: ESC[0m clears the attributes (4 bytes), ESC[39;49m restores the default text and
// background colours (8 bytes).
const std::string kReset = "\x1b[0m\x1b[39;49m";

std::string printed(const QString &text, MSGTYPE kind)
{
    StdoutCapture capture;
    MessageOut(text, kind);
    return capture.finish();
}

// The prompt's prefix equals the reset sequence, so a prompt's output holds it at both ends.
TEST(MessageOut, WritesPrefixTextAndResetOfEveryKind)
{
    struct Case {
        MSGTYPE kind;
        std::string prefix;
    } cases[] = {
        {MSG_SUCCESS, "\x1b[00;32m "},   {MSG_INFO, "\x1b[49m "},      {MSG_PROMPT, "\x1b[0m\x1b[39;49m"},
        {MSG_QUESTION, "\x1b[00;35m"},   {MSG_ERROR, "\x1b[00;31m "},  {MSG_TITLE, "\x1b[36m "},
    };
    for (const Case &c : cases)
        EXPECT_EQ(printed("text\n", c.kind), c.prefix + "text\n" + kReset) << "kind " << c.kind;
    EXPECT_EQ(kReset.size(), 12u);
}

TEST(MessageOut, EmptyTextUnknownKindAndEmbeddedNul)
{
    EXPECT_EQ(printed("", MSG_ERROR), "\x1b[00;31m " + kReset);
    // A kind outside the table gets no prefix, but the reset still follows.
    EXPECT_EQ(printed("plain", static_cast<MSGTYPE>(9)), "plain" + kReset);
    // The explicit length 8 carries the NUL into the QString; the output stops there and drops
    // "here".
    EXPECT_EQ(printed(QString::fromLatin1("cut\0here", 8), MSG_INFO), "\x1b[49m cut" + kReset);
}

TEST(MessageOut, ConsecutiveMessagesShareOneLine)
{
    StdoutCapture capture;
    MessageOut("Signature verification: ", MSG_INFO);
    MessageOut("SUCCESS \n", MSG_SUCCESS);
    EXPECT_EQ(capture.finish(),
              "\x1b[49m Signature verification: " + kReset + "\x1b[00;32m SUCCESS \n" + kReset);
}

TEST(Printable, EscapesWhatATerminalWouldActOn)
{
    struct Case {
        QString text;
        QString shown;
    } cases[] = {
        {QStringLiteral("\x1b[2J\x1b[31mEVILTYPE"), QStringLiteral("\\x1b[2J\\x1b[31mEVILTYPE")},
        {QStringLiteral("\x1b]0;pwned\a"), QStringLiteral("\\x1b]0;pwned\\x07")},
        {QString::fromLatin1("a\0b\tc\r\n\x7f", 8), QStringLiteral("a\\x00b\\x09c\\x0d\\x0a\\x7f")},
        {QString(QChar(0x9b)) + QStringLiteral("31m"), QStringLiteral("\\x9b31m")}, // C1 CSI
        {QStringLiteral("fw") + QChar(0x202e) + QStringLiteral("nib.exe") + QChar(0x2066),
         QStringLiteral("fw\\u202enib.exe\\u2066")},
        // Left as they are: printable text, non-ASCII letters, a backslash.
        {QStringLiteral("out/teex_Signed.bin \u00e9\u4e2d C:\\x"), QStringLiteral("out/teex_Signed.bin \u00e9\u4e2d C:\\x")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(printable(c.text), c.shown) << c.shown.toStdString();
}

} // namespace

// An error sentence among a transcript's plain lines: "Error: " before it, no
// colour, on standard output like the lines around it.
TEST(MessageSink, AnErrorLineIsShownPlainWithItsPrefix)
{
    StdoutCapture capture;
    cli::consoleSink().line("   ID      : 0x1");
    cli::consoleSink().errorLine(QStringLiteral("CKR_PIN_INCORRECT"));
    EXPECT_EQ(capture.finish(), "   ID      : 0x1\nError: CKR_PIN_INCORRECT\n");

    imagelib::CollectingSink kept;
    // The kept text has no prefix; shownText adds it.
    kept.errorLine(QStringLiteral("no public key object with ID 0x3 found"));
    ASSERT_EQ(kept.messages.size(), 1u);
    EXPECT_EQ(kept.text(), "no public key object with ID 0x3 found\n");
    EXPECT_EQ(cli::shownText(kept.messages.front()), "Error: " + kept.text());
    EXPECT_NE(kept.messages.front().kind, MSG_ERROR); // a transcript's line, not the run's error message
}
