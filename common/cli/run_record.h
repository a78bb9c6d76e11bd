// What a front end's run tells besides its facts: the warnings it gave and
// the error that ended it, kept as values when they are said. The text
// printer says them (the same words, with "Warning: " and "Error: " and the
// colours); the JSON report takes them from here, never from what was
// printed.
#pragma once

#include "message_sink.h"

#include <QString>
#include <QStringList>

namespace program {

class RunRecord {
public:
    // A warning, without "Warning: " and the line break.
    void warn(const QString &text) { warnings_ << text; }
    // An error message as the front end words it ("Error: ..." and its line
    // break, or a line that belongs to the error before it).
    void error(const QString &message) { errors_ += message; }

    const QStringList &warnings() const { return warnings_; }
    // The error messages as one text: a line per line said, without the
    // "Error: " of each and without blank lines. Empty when none was said.
    QString errorText() const;

private:
    QStringList warnings_;
    QString errors_;
};

// Prints the library's messages on the console and keeps its error
// messages in the record.
class RecordingSink : public imagelib::MessageSink {
public:
    explicit RecordingSink(RunRecord &record) : record_(record) {}
    void write(const imagelib::Message &message) override;

private:
    RunRecord &record_;
};

} // namespace program
