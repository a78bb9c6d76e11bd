#include "json_console.h"

#include "hash_table.h"
#include "interrupt_cleanup.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace program {

namespace {

// The last part of what the run printed; the error lines come last.
constexpr int kTranscriptLimit = 1 << 20;

// Never destroyed: a line printed while the process exits still lands in it.
QByteArray &transcript()
{
    static QByteArray *text = new QByteArray;
    return *text;
}

int g_jsonFd = -1; // the real standard output, once diverted

std::function<QByteArray(int)> &exitReport()
{
    static auto *report = new std::function<QByteArray(int)>;
    return *report;
}

ssize_t divertedWrite(void *, const char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDERR_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    QByteArray &text = transcript();
    text.append(data, static_cast<int>(size));
    if (text.size() > kTranscriptLimit)
        text.remove(0, text.size() - kTranscriptLimit);
    return static_cast<ssize_t>(size);
}

FILE *divertedStream()
{
    cookie_io_functions_t functions{};
    functions.write = divertedWrite;
    FILE *stream = fopencookie(nullptr, "w", functions);
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// The transcript as lines, without escape codes and leading blanks, up to
// the help.
QStringList transcriptLines()
{
    static const QRegularExpression escapes(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]"));
    QString text = QString::fromLocal8Bit(transcript());
    text.remove(escapes);
    text.remove(QLatin1Char('\r'));
    QStringList lines;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("Available commands:")))
            break;
        lines << line;
    }
    return lines;
}

} // namespace

bool jsonRequested(const QStringList &args)
{
    for (const QString &arg : args) {
        if (arg.compare(QLatin1String("--json"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool divertConsoleForJson()
{
    if (g_jsonFd >= 0)
        return true;
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *out = divertedStream();
    FILE *err = divertedStream();
    if (out == nullptr || err == nullptr) {
        if (out != nullptr)
            std::fclose(out);
        if (err != nullptr)
            std::fclose(err);
        return false;
    }
    g_jsonFd = STDOUT_FILENO;
    stdout = out;
    stderr = err;
    return true;
}

bool consoleDiverted()
{
    return g_jsonFd >= 0;
}

void writeJson(const QByteArray &json)
{
    const int fd = g_jsonFd >= 0 ? g_jsonFd : STDOUT_FILENO;
    std::fflush(stdout);
    int done = 0;
    while (done < json.size()) {
        const ssize_t n = ::write(fd, json.constData() + done, static_cast<size_t>(json.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<int>(n);
    }
}

void reportAtExit(const std::function<QByteArray(int status)> &report)
{
    exitReport() = report;
}

void writeReportAtExit(int status)
{
    if (!exitReport())
        return;
    const std::function<QByteArray(int)> report = exitReport();
    exitReport() = nullptr; // once, even if the report itself ends the run
    writeJson(report(status));
}

QString transcriptError()
{
    const QStringList lines = transcriptLines();
    QStringList error;
    bool inError = false;
    for (const QString &line : lines) {
        // A line printed in parts has the blank of each part's colour prefix.
        if (line.startsWith(QLatin1String("Error:"))) {
            error << line.mid(6).simplified();
            inError = true;
        } else if (inError && !line.isEmpty()) {
            error << line.simplified();
        } else {
            inError = false;
        }
    }
    if (!error.isEmpty())
        return error.join(QLatin1Char('\n'));
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (!lines[i].isEmpty())
            return lines[i];
    }
    return QString();
}

QStringList transcriptWarnings()
{
    QStringList warnings;
    for (const QString &line : transcriptLines()) {
        if (line.startsWith(QLatin1String("Warning:")))
            warnings << line.mid(8).trimmed();
    }
    return warnings;
}

QJsonArray wordsLittleEndian(const QByteArray &digest)
{
    QJsonArray words;
    for (uint32_t w : hashtable::wordsLittleEndian(digest))
        words.append(static_cast<double>(w));
    return words;
}

QJsonArray wordsLittleEndianHex(const QByteArray &digest)
{
    QJsonArray words;
    for (uint32_t w : hashtable::wordsLittleEndian(digest))
        words.append(QStringLiteral("0x%1").arg(w, 8, 16, QLatin1Char('0')));
    return words;
}

QJsonObject anchorJson(const QString &kind, const QByteArray &anchor)
{
    QJsonObject object{
        {QStringLiteral("hex"), QString::fromLatin1(anchor.toHex())},
        {QStringLiteral("words_le"), wordsLittleEndian(anchor)},
        {QStringLiteral("words_le_hex"), wordsLittleEndianHex(anchor)},
    };
    if (!kind.isEmpty())
        object[QStringLiteral("kind")] = kind;
    return object;
}

QByteArray jsonText(const QJsonObject &root)
{
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool startJsonReport(const QStringList &args, const JsonReport &report)
{
    if (!jsonRequested(args) || !divertConsoleForJson())
        return false;
    reportAtExit([report](int status) { return jsonText(report(status, status == 0 ? QString() : transcriptError())); });
    return true;
}

void reportInterruptsAsJson(const JsonReport &report)
{
    reportInterruptsWith([report](const QString &message) { return jsonText(report(1, message)); });
}

} // namespace program
