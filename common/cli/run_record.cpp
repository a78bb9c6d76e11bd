#include "run_record.h"

#include "console_sink.h"

#include <cstdio>

namespace program {

void RunRecord::warn(const QString &text)
{
    warnings_ << text;
    const QByteArray line = "Warning: " + text.toLocal8Bit() + "\n";
    std::fflush(stdout);
    std::fputs(line.constData(), stderr);
}

void RunRecord::sayError(const QString &message)
{
    MessageOut(message, MSG_ERROR);
    keepPart({message, true});
}

void RunRecord::sayErrorLine(const QString &words)
{
    sayErrorStart(words + QLatin1Char('\n'));
}

void RunRecord::sayErrorStart(const QString &words)
{
    MessageOut(QStringLiteral("Error: ") + words, MSG_ERROR);
    keepPart({words, false});
}

void RunRecord::sayErrorMore(const QString &text)
{
    MessageOut(text, MSG_ERROR);
    keepPart({text, false});
}

void RunRecord::keepErrorWords(const QString &words)
{
    keepPart({words + QLatin1Char('\n'), false});
}

void RunRecord::keepPart(ErrorPart part)
{
    parts_.push_back(std::move(part));
}

QString RunRecord::errorLines() const
{
    // The parts are joined as they were printed; a line of the older form
    // has its "Error: " taken off as it begins one.
    QString said;
    for (const ErrorPart &part : parts_) {
        QString words = part.words;
        if (part.worded) {
            QStringList lines = words.split(QLatin1Char('\n'));
            for (QString &line : lines) {
                const QString kept = line.trimmed();
                if (kept.startsWith(QLatin1String("Error:")))
                    line = kept.mid(6);
            }
            words = lines.join(QLatin1Char('\n'));
        }
        said += words;
    }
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
        if (message.errorSentence)
            record_.keepPart({message.text + (message.lineOpen ? QString() : QStringLiteral("\n")), false});
        else
            record_.keepPart({message.plain ? QString::fromUtf8(message.raw) : message.text, true});
    }
}

} // namespace program
