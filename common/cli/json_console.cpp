/*
 * Keeps the real standard output aside for one JSON report while ordinary text goes to standard
 * error, and writes that report as the run ends. divertConsoleForJson swaps the descriptors and
 * records the kept one, which jsonOutputFd hands to writeJson; startJsonReport ties this to a
 * report function that writeReportAtExit uses once. keepClosedStandardStreams must run before the
 * diversion, which reads the flag it leaves.
 */
#include "json_console.h"

#include "interrupt_cleanup.h"

#include <QJsonDocument>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace program {

namespace {

// Atomic because the interrupt cleanup's thread reads it through jsonOutputFd. -1 means not
// diverted, so the closed case needs a value of its own.
std::atomic<int> g_jsonFd{-1}; // the real standard output, once diverted
constexpr int kClosed = -2;     // diverted, and standard output was closed
std::atomic<bool> g_startedClosed{false};

std::function<QByteArray(int)> &exitReport()
{
    // Never freed, so the function can still be used while static objects are being destroyed at
    // exit.
    static auto *report = new std::function<QByteArray(int)>;
    return *report;
}

void reportUnwritable(const QString &reason)
{
    const QByteArray line = "Error: cannot write the JSON report to standard output: " + reason.toLocal8Bit() + "\n";
    std::fflush(stdout);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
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

void keepClosedStandardStreams()
{
    // Standard input reads as ended, standard error discards, standard
    // output refuses writes (its report must fail).
    const struct {
        int fd;
        int mode;
    } streams[] = {{STDIN_FILENO, O_RDONLY}, {STDOUT_FILENO, O_RDONLY}, {STDERR_FILENO, O_WRONLY}};
    for (const auto &stream : streams) {
        // EBADF means that the descriptor is not open; a stream that is open is left as it is.
        if (::fcntl(stream.fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open returns the lowest free descriptor. Going through 0, 1, 2 in that order, it
        // normally lands on the closed stream itself, and dup2 is needed only when it does not.
        const int fd = ::open("/dev/null", stream.mode);
        if (fd >= 0 && fd != stream.fd) {
            ::dup2(fd, stream.fd);
            ::close(fd);
        }
        if (stream.fd == STDOUT_FILENO)
            g_startedClosed.store(true);
    }
}

bool divertConsoleForJson()
{
    // A second diversion would save descriptor 1 when it is already the copy of standard error,
    // and the report would go there.
    if (consoleDiverted())
        return true;
    // Text still buffered belongs to the old descriptor 1 and has to leave before the swap.
    std::fflush(stdout);
    std::fflush(stderr);
    // A closed standard output is kept closed: the report then fails to be
    // written, as it should, instead of landing on a file opened later.
    int saved = g_startedClosed.load() ? -1 : ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // EBADF is let through as a closed standard output. Another failure, such as no free
    // descriptor, returns before anything was changed.
    if (saved < 0 && !g_startedClosed.load() && errno != EBADF)
        return false;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (saved >= 0)
            ::close(saved);
        return false;
    }
    // Stored only after dup2 succeeded, so consoleDiverted never reports a swap that failed.
    g_jsonFd.store(saved >= 0 ? saved : kClosed);
    return true;
}

bool consoleDiverted()
{
    return g_jsonFd.load() != -1;
}

int jsonOutputFd()
{
    const int fd = g_jsonFd.load();
    return fd == -1 ? STDOUT_FILENO : fd; // kClosed: every write fails
}

bool writeJson(const QByteArray &json, QString *reason)
{
    // Without a diversion the report shares descriptor 1 with stdio, so buffered text must go out
    // ahead of it.
    std::fflush(stdout);
    const int fd = jsonOutputFd();
    if (fd == kClosed) {
        *reason = QStringLiteral("standard output is closed");
        return false;
    }
    // A reader that went away is a failure to report, not a SIGPIPE death.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // With SIGPIPE ignored, write fails with EPIPE instead. The setting holds for the whole
    // process, hence the restore after the loop.
    const bool ignored = ::sigaction(SIGPIPE, &ignore, &previous) == 0;
    int done = 0;
    int error = 0;
    // write may take only part of the text: if 6 of 10 bytes are taken, the next call starts at
    // offset 6 with 4 left.
    while (done < json.size()) {
        const ssize_t n = ::write(fd, json.constData() + done, static_cast<size_t>(json.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in to keep the failure from looking like
            // success.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<int>(n);
    }
    if (ignored)
        ::sigaction(SIGPIPE, &previous, nullptr);
    if (error == 0)
        return true;
    *reason = QString::fromLocal8Bit(std::strerror(error));
    return false;
}

void reportAtExit(const std::function<QByteArray(int status)> &report)
{
    exitReport() = report;
}

int writeReportAtExit(int status)
{
    if (!exitReport())
        return status;
    // Copied first, because clearing the slot destroys the function stored there.
    const std::function<QByteArray(int)> report = exitReport();
    exitReport() = nullptr; // once, even if the report itself ends the run
    QString reason;
    if (writeJson(report(status), &reason))
        return status;
    reportUnwritable(reason);
    return 1;
}

QByteArray jsonText(const QJsonObject &root)
{
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool startJsonReport(const QStringList &args, const JsonReport &report)
{
    if (!jsonRequested(args) || !divertConsoleForJson())
        return false;
    // The report function is captured by value, since it runs long after this call has returned.
    reportAtExit([report](int status) { return jsonText(report(status)); });
    return true;
}

void reportInterruptsAsJson(const InterruptReport &report)
{
    // reportInterruptsWith calls this at once for every signal, so the report function must work
    // before the run has any result.
    reportInterruptsWith([report](const QString &message) { return jsonText(report(message)); });
}

int printJsonReport(const QJsonObject &root, int status)
{
    return printJsonReport(jsonText(root), status);
}

int printJsonReport(const QByteArray &text, int status)
{
    QString reason;
    if (writeJson(text, &reason))
        return status;
    reportUnwritable(reason);
    return 1;
}

} // namespace program
