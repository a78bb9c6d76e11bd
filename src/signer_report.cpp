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

QJsonObject jsonReport(const SignerRun &run, int status, const QString &interrupted)
{
    const SignerSettings &s = run.settings;
    const SignerResult &r = run.result;
    const QString mode = modeName(s);
    const bool ok = status == 0;
    const bool dumpOnly = mode == QLatin1String("dump");
    const QString error = !interrupted.isEmpty() ? interrupted : r.record.errorLines();
    QJsonObject root = program::reportFields(QStringLiteral("image_signer"), ok, error, r.record.warnings());
    root[QStringLiteral("mode")] = mode;
    root[QStringLiteral("input")] = program::textOrNull(dumpOnly ? s.dumpFileName : s.image.binaryPath);
    root[QStringLiteral("output")] = program::textOrNull(r.output);
    root[QStringLiteral("backend")] = program::textOrNull(backendName(run));
    program::addImageFacts(root, factsOf(run, ok, mode));
    if (mode == QLatin1String("prepare"))
        root[QStringLiteral("digest")] = ok ? program::hexOrNull(r.digest) : QJsonValue();
    if (dumpOnly)
        root[QStringLiteral("header")] =
            ok && r.written ? QJsonValue(program::headerJson(r.written->check.parsed)) : QJsonValue();
    return root;
}

bool begin(const QStringList &args, const SignerRun &run)
{
    // The run lives in main's frame, which every way out of the run (an
    // exit from deep inside it) leaves standing.
    return program::startJsonReport(args, [&run](int status) { return jsonReport(run, status); });
}

void noteOutput(SignerRun &run, const QString &path)
{
    run.result.output = path;
    if (run.settings.json)
        program::reportInterruptsAsJson([&run](const QString &message) { return jsonReport(run, 1, message); });
}

bool dumpImage(SignerRun &run, const QString &path)
{
    QString error;
    if (!decode_file(path, &error)) {
        run.result.record.keepErrorWords(error);
        return false;
    }
    if (!run.settings.json)
        return true;
    // The report's facts: the image's checks, and the hash of the bytes they read.
    QFile file(path);
    if (!fileio::openInput(file))
        return true;
    const uint64_t size = static_cast<uint64_t>(file.size());
    imagecheck::HashingReader hashing(imagecheck::fileReader(file.handle()), size);
    const imagecheck::Report check = imagecheck::verifySource(size, hashing.reader(), imagecheck::Anchors());
    run.result.written = WrittenImage{check, size, hashing.sha256()};
    return true;
}

QString backendName(const SignerRun &run)
{
    const SignerSettings &s = run.settings;
    if (s.isOnlyDumpCommand || s.external.prepares() || s.image.isUnsigned)
        return QString();
    if (s.external.completes())
        return QStringLiteral("signature_file");
    return QString::fromLatin1(s.keySource->id);
}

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
