#include "run_record.h"

namespace program {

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
    imagelib::consoleSink().write(message);
    if (message.kind == MSG_ERROR)
        record_.error(message.plain ? QString::fromUtf8(message.raw) : message.text);
}

} // namespace program
