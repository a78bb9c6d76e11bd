// What a front end's run tells besides its facts: the warnings it gave and
// the error that ended it, kept as values when they are said. The text
// printer says them (the same words, with "Warning: " and "Error: " and the
// colours); the JSON report takes them from here, never from what was
// printed.
#pragma once

#include "message_sink.h"
#include "status.h"

#include <QString>
#include <QStringList>

#include <vector>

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

    // The errors of a front end that words them itself, kept as the words
    // it gave and never read back from a printed text: "Error: " and words
    // (a line of their own: the line break is added), "Error: " and words
    // that the next message goes on from, and a message that goes on from
    // the error before it or is a line of its own without "Error: ".
    void sayErrorLine(const QString &words);
    void sayErrorStart(const QString &words);
    void sayErrorMore(const QString &text);
    // An error line printed elsewhere (by a caller with its own printer),
    // kept as its words.
    void keepErrorWords(const QString &words);
    // A failure the library gives: printed as common/cli words it (nothing
    // for one its backend's lines have shown), its messages kept.
    void fail(const imagelib::Status &status);

    // The sink for the library's messages: the console, errors kept.
    imagelib::MessageSink &sink() { return sink_; }

    const QStringList &warnings() const { return warnings_; }
    // The errors said as words, line by line, without blank lines: the same
    // texts as the printed lines, without their "Error: ". Empty when none
    // was said.
    QString errorLines() const;

private:
    friend class RecordingSink;
    // Each error message as it was said: the words after the "Error: " put
    // before them, if any, or the whole text of a message that has none.
    void keepPart(const QString &words) { parts_.push_back(words); }
    QStringList warnings_;
    std::vector<QString> parts_;
    RecordingSink sink_{*this};
};

} // namespace program
