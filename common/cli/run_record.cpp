/*
 * Says warnings and errors on the console and keeps them for the report. Errors come in through
 * the say methods or through RecordingSink::write, and both ways end in parts_, which errorLines
 * later turns into whole lines.
 */
#include "run_record.h"

#include "console_sink.h"
#include "status_text.h"

#include <cstdio>

namespace program {

void RunRecord::warn(const QString &text)
{
    warnings_ << text;
    const QByteArray line = "Warning: " + text.toLocal8Bit() + "\n";
    // Flushing first keeps earlier buffered output ahead of the warning when both streams share a
    // terminal.
    std::fflush(stdout);
    std::fputs(line.constData(), stderr);
}

void RunRecord::sayErrorLine(const QString &words)
{
    sayErrorStart(words + QLatin1Char('\n'));
}

void RunRecord::sayErrorStart(const QString &words)
{
    MessageOut(QStringLiteral("Error: ") + words, MSG_ERROR);
    keepPart(words);
}

void RunRecord::sayErrorMore(const QString &text)
{
    MessageOut(text, MSG_ERROR);
    keepPart(text);
}

void RunRecord::keepErrorWords(const QString &words)
{
    keepPart(words + QLatin1Char('\n'));
}

void RunRecord::fail(const imagelib::Status &status)
{
    for (const imagelib::Message &m : cli::errorMessages(status))
        sink_.write(m);
}

QString RunRecord::errorLines() const
{
    // The parts are joined as they were printed, then taken line by line.
    QString said;
    // One line may span parts: "cannot read " followed by "a.bin\n" becomes "cannot read a.bin".
    for (const QString &words : parts_)
        said += words;
    QStringList lines;
    for (const QString &raw : said.split(QLatin1Char('\n'))) {
        const QString line = raw.simplified();
        if (!line.isEmpty())
            lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

void RecordingSink::write(const imagelib::Message &message)
{
    cli::consoleSink().write(message);
    if (message.kind == MSG_ERROR) {
        // An error sentence has its line break added unless its line stays open; other messages
        // are kept just as they came.
        if (message.errorSentence)
            record_.keepPart(message.text + (message.lineOpen ? QString() : QStringLiteral("\n")));
        else
            record_.keepPart(message.plain ? QString::fromUtf8(message.raw) : message.text);
    }
}

} // namespace program
