// Where the library's messages go. The library never prints: every line it
// has for the user is handed to a sink that the front end owns. ConsoleSink
// prints them the way the programs always have (coloured lines through
// MessageOut, plain lines flushed at once); CollectingSink keeps them for a
// batch front end or a test.
#pragma once

#include "messages.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace imagelib {

struct Message {
    MSGTYPE kind = MSG_INFO;
    bool plain = false; // no colour: raw is written as it is and flushed at once
    QString text;       // a coloured message, line breaks included
    QByteArray raw;     // a plain message's bytes, line break included
    // text is one sentence of an error: a console shows "Error: ", the
    // sentence and a line break (common/cli/status_text.h); a plain one
    // uncoloured, as a line of a transcript.
    bool errorSentence = false;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void write(const Message &message) = 0;

    void say(const QString &text, MSGTYPE kind) { write({kind, false, text, QByteArray()}); }
    // An error, as one sentence without "Error: " or a line break.
    void error(const QString &sentence) { write({MSG_ERROR, false, sentence, QByteArray(), true}); }
    // An error sentence among plain lines (a token's transcript): shown as
    // an uncoloured line, "Error: " before it.
    void errorLine(const QString &sentence) { write({MSG_INFO, true, sentence, QByteArray(), true}); }
    // One plain line: text followed by a line break.
    void line(const QByteArray &bytes) { write({MSG_INFO, true, QString(), bytes + '\n'}); }
    void line(const QString &text) { line(text.toUtf8()); }
    void line(const char *text) { line(QByteArray(text)); }
};

class ConsoleSink : public MessageSink {
public:
    void write(const Message &message) override;
};

class CollectingSink : public MessageSink {
public:
    void write(const Message &message) override { messages.push_back(message); }
    // The texts one after the other, without colour.
    QString text() const;

    std::vector<Message> messages;
};

// The sink of a front end that gives none: prints to the console. It holds
// no state.
MessageSink &consoleSink();

} // namespace imagelib
