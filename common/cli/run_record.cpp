#include "run_record.h"

#include "console_sink.h"
#include "status_text.h"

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
    errors_ += message;
}

void RunRecord::keepError(const QString &line)
{
    errors_ += line.endsWith(QLatin1Char('\n')) ? line : line + QLatin1Char('\n');
}

QString RunRecord::errorText() const
{
    QStringList lines;
    for (const QString &raw : errors_.split(QLatin1Char('\n'))) {
        QString line = raw.simplified();
        if (line.startsWith(QLatin1String("Error:")))
            line = line.mid(6).trimmed();
        if (!line.isEmpty())
            lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

void RecordingSink::write(const imagelib::Message &message)
{
    cli::consoleSink().write(message);
    if (message.kind == MSG_ERROR)
        record_.errors_ += cli::shownText(message);
}

} // namespace program
