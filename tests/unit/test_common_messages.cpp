#include "messages.h"

#include "capture.h"

#include <gtest/gtest.h>

namespace {

const std::string kReset = "\x1b[0m\x1b[39;49m";

std::string printed(const QString &text, MSGTYPE kind)
{
    StdoutCapture capture;
    MessageOut(text, kind);
    return capture.finish();
}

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
    EXPECT_EQ(printed("plain", static_cast<MSGTYPE>(9)), "plain" + kReset);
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

} // namespace
