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

class RunRecord;

// Prints the library's messages on the console and keeps its error
// messages in the record.
class RecordingSink : public imagelib::MessageSink {
public:
    explicit RecordingSink(RunRecord &record) : record_(record) {}
    void write(const imagelib::Message &message) override;

private:
    RunRecord &record_;
};

class RunRecord {
public:
    RunRecord() = default;
    RunRecord(const RunRecord &) = delete;
    RunRecord &operator=(const RunRecord &) = delete;

    // A warning (without "Warning: " and the line break): printed on
    // standard error as "Warning: text" and kept.
    void warn(const QString &text);
    // Warnings printed elsewhere, kept.
    void keepWarnings(const QStringList &texts) { warnings_ << texts; }

    // An error message as the front end words it ("Error: ..." and its line
    // break, or a line that belongs to the error before it): printed in the
    // error colour and kept.
    void sayError(const QString &message);
    // An error printed elsewhere (in parts, or by a caller with its own
    // printer), kept as one line.
    void keepError(const QString &line);

    // The sink for the library's messages: the console, errors kept.
    imagelib::MessageSink &sink() { return sink_; }

    const QStringList &warnings() const { return warnings_; }
    // The error messages as one text: a line per line said, without the
    // "Error: " of each and without blank lines. Empty when none was said.
    QString errorText() const;

private:
    friend class RecordingSink;
    QStringList warnings_;
    QString errors_;
    RecordingSink sink_{*this};
};

} // namespace program
