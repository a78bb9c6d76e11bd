/*
 * Turns the state of a signing run into its final report, as a JSON object or as console lines.
 * reportOf gathers settings and results into a Report and jsonReport lays that out. begin and
 * noteOutput register callbacks that do both steps only when the run ends or is interrupted, so
 * they see the state of that moment and need the SignerRun to stay alive. dumpImage adds the facts
 * of a dumped file for that report, while printWritten is the plain text counterpart for written
 * images.
 */
#include "signer_report.h"

#include "signer.h"
#include "signer_external.h"

#include "header_dump.h"
#include "header_json.h"
#include "image_check.h"
#include "input_file.h"
#include "json_console.h"
#include "json_report.h"
#include "messages.h"
#include "run_record.h"
#include "signedImage.h"

#include <QFile>
#include <QJsonObject>

namespace signerreport {

namespace {

// The first match wins: a run that prepares or completes is named so even when its image is
// flagged unsigned.
QString modeName(const SignerSettings &s)
{
    if (s.isOnlyDumpCommand)
        return QStringLiteral("dump");
    if (s.external.completes())
        return QStringLiteral("complete");
    if (s.external.prepares())
        return QStringLiteral("prepare");
    if (s.image.isUnsigned)
        return QStringLiteral("unsigned");
    return QStringLiteral("sign");
}

// The facts of the image of the run: of what was staged and committed when
// the run got that far, else the settings' header version alone.
program::ImageFacts factsOf(const SignerRun &run, bool ok, const QString &mode)
{
    const SignerResult &r = run.result;
    program::ImageFacts facts;
    if (!ok || !r.written) {
        // A dump takes its header version from the file it read, so a failed one has none to give.
        if (mode != QLatin1String("dump"))
            facts.headerVersion = run.settings.image.headerVersion;
        return facts;
    }
    facts = program::imageFactsOf(r.written->check);
    facts.size = r.written->size;
    facts.sha256 = r.written->sha256;
    // A prepared image is laid out for a signature it does not have yet.
    if (mode == QLatin1String("prepare"))
        facts.isSigned = false;
    return facts;
}

} // namespace

Report reportOf(const SignerRun &run, int status, const QString &interrupted)
{
    const SignerSettings &s = run.settings;
    const SignerResult &r = run.result;
    Report report;
    report.ok = status == 0;
    // An interruption's message takes the place of the recorded errors instead of joining them.
    report.error = !interrupted.isEmpty() ? interrupted : r.record.errorLines();
    report.warnings = r.record.warnings();
    report.mode = modeName(s);
    const bool dumpOnly = report.mode == QLatin1String("dump");
    report.input = dumpOnly ? s.dumpFileName : s.image.binaryPath;
    report.output = r.output;
    report.backend = backendName(run);
    report.image = factsOf(run, report.ok, report.mode);
    if (report.ok)
        report.digest = r.digest;
    // Points into run.result.written, not to a copy: the Report must not outlive the run, nor may
    // written be replaced while the Report is in use.
    if (report.ok && r.written && dumpOnly)
        report.header = &r.written->check.parsed;
    return report;
}

QJsonObject jsonReport(const Report &report)
{
    QJsonObject root = program::reportFields(QStringLiteral("image_signer"), report.ok, report.error, report.warnings);
    root[QStringLiteral("mode")] = report.mode;
    root[QStringLiteral("input")] = program::textOrNull(report.input);
    root[QStringLiteral("output")] = program::textOrNull(report.output);
    root[QStringLiteral("backend")] = program::textOrNull(report.backend);
    program::addImageFacts(root, report.image);
    if (report.mode == QLatin1String("prepare"))
        root[QStringLiteral("digest")] = program::hexOrNull(report.digest);
    // The header key appears in dump mode only, and is null when there is no header, as after a
    // failed dump.
    if (report.mode == QLatin1String("dump"))
        root[QStringLiteral("header")] =
            report.header != nullptr ? QJsonValue(program::headerJson(*report.header)) : QJsonValue();
    return root;
}

bool begin(const QStringList &args, const SignerRun &run)
{
    // The run lives in main's frame, which every way out of the run (an
    // exit from deep inside it) leaves standing.
    return program::startJsonReport(args, [&run](int status) { return jsonReport(reportOf(run, status)); });
}

void noteOutput(SignerRun &run, const QString &path)
{
    // Stored first, so that an interruption from here on already reports this output path. The
    // callback reports status 1, which makes ok false.
    run.result.output = path;
    if (run.settings.json)
        program::reportInterruptsAsJson(
            [&run](const QString &message) { return jsonReport(reportOf(run, 1, message)); });
}

bool dumpImage(SignerRun &run, const QString &path)
{
    if (!decode_file(path, run.result.record.sink()))
        return false;
    if (!run.settings.json)
        return true;
    // The report's facts: the image's checks, and the hash of the bytes they read.
    QFile file(path);
    // The dump itself has succeeded by now, so a file that cannot be opened again still returns
    // true; written stays empty and the report carries no image facts.
    if (!fileio::openInput(file))
        return true;
    const uint64_t size = static_cast<uint64_t>(file.size());
    imagecheck::HashingReader hashing(imagecheck::fileReader(file.handle()), size);
    const imagecheck::Report check = imagecheck::verifySource(size, hashing.reader(), imagecheck::Anchors());
    // The hash is asked for only after verifySource has read through the hashing reader, since it
    // covers the bytes that passed through it.
    run.result.written = WrittenImage{check, size, hashing.sha256()};
    return true;
}

// An empty name means that no key source signs in this run; jsonReport hands it to textOrNull.
// Completing uses a signature made elsewhere, so it has a fixed name instead of a key source's id.
QString backendName(const SignerRun &run)
{
    const SignerSettings &s = run.settings;
    if (s.isOnlyDumpCommand || s.external.prepares() || s.image.isUnsigned)
        return QString();
    if (s.external.completes())
        return QStringLiteral("signature_file");
    return QString::fromLatin1(s.keySource->id);
}

// Reads only the results, so it belongs after the files are written. A prepare run names two files
// and the digest to sign; other runs name one, worded by isUnsigned.
void printWritten(const SignerRun &run)
{
    const SignerResult &r = run.result;
    if (run.settings.external.prepares()) {
        MessageOut(QStringLiteral("Digest to sign (SHA-256 of bytes 0x48 to the end): %1\n")
                       .arg(QString::fromLatin1(r.digest.toHex())),
                   MSG_INFO);
        MessageOut("The prepared image file generated successfully: ", MSG_SUCCESS);
        MessageOut(r.output + QStringLiteral("\n"), MSG_INFO);
        MessageOut("The digest file generated successfully: ", MSG_SUCCESS);
        MessageOut(r.digestPath + QStringLiteral("\n"), MSG_INFO);
        return;
    }
    MessageOut(r.isUnsigned ? "The headred image file generated successfully: "
                            : "The Signed image file generated successfully: ",
               MSG_SUCCESS);
    MessageOut(r.output + QStringLiteral("\n"), MSG_INFO);
}

} // namespace signerreport
