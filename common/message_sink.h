// Where the library's messages go. The library never prints: every line it
// has for the user is handed to a sink that the front end owns (the console's
// sink is common/cli/console_sink.h); CollectingSink keeps them for a batch
// front end or a test.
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
    // text is one sentence of an error: a console shows the error prefix, the
    // sentence and a line break (common/cli/status_text.h); a plain one
    // uncoloured, as a line of a transcript.
    bool errorSentence = false;
    // With errorSentence: the sentence opens a line that the messages after
    // it go on with, so no line break follows it.
    bool lineOpen = false;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void write(const Message &message) = 0;

    void say(const QString &text, MSGTYPE kind) { write({kind, false, text, QByteArray()}); }
    // An error, as one sentence without the error prefix or a line break.
    void error(const QString &sentence) { write({MSG_ERROR, false, sentence, QByteArray(), true}); }
    // The start of an error line: the error prefix and text, the line goes on in
    // the messages said after it.
    void errorOpening(const QString &text) { write({MSG_ERROR, false, text, QByteArray(), true, true}); }
    // An error sentence among plain lines (a token's transcript): shown as
    // an uncoloured line, the error prefix before it.
    void errorLine(const QString &sentence) { write({MSG_INFO, true, sentence, QByteArray(), true}); }
    // One plain line: text followed by a line break.
    void line(const QByteArray &bytes) { write({MSG_INFO, true, QString(), bytes + '\n'}); }
    void line(const QString &text) { line(text.toUtf8()); }
    void line(const char *text) { line(QByteArray(text)); }
};

class CollectingSink : public MessageSink {
public:
    void write(const Message &message) override { messages.push_back(message); }
    // The texts one after the other, without colour; an error sentence
    // without the console's error prefix, its line break kept.
    QString text() const;

    std::vector<Message> messages;
};

// A sink that drops every message: for a caller that takes its failures from
// the Status alone. It holds no state.
class SilentSink : public MessageSink {
public:
    void write(const Message &) override {}
};
// A silent sink for a caller that names none.
MessageSink &silentSink();

} // namespace imagelib
