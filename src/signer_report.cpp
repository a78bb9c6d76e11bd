#include "signer_report.h"

#include "signer.h"
#include "signer_external.h"

#include "console.h"
#include "header_dump.h"
#include "header_json.h"
#include "image_check.h"
#include "input_file.h"
#include "json_console.h"
#include "json_report.h"
#include "run_record.h"
#include "signedImage.h"

#include <QFile>
#include <QJsonObject>

#include <optional>

namespace signerreport {

namespace {

// What was written (or, for -dump, read): the facts of the image.
struct Image {
    imagecheck::Report check;
    uint64_t size = 0;
    QByteArray sha256;
};

struct State {
    bool json = false;
    const SignedImage *image = nullptr;
    QString output;
    QByteArray digest;
    std::optional<Image> written;
    program::RunRecord record;
};

State &state()
{
    static State s;
    return s;
}

QString modeName()
{
    const SignedImage *image = state().image;
    if (isOnlyDumpCommand)
        return QStringLiteral("dump");
    if (externalSigning.completes())
        return QStringLiteral("complete");
    if (externalSigning.prepares())
        return QStringLiteral("prepare");
    if (image != nullptr && image->isUnsigned)
        return QStringLiteral("unsigned");
    return QStringLiteral("sign");
}

// The facts of the image of the run: of what was staged and committed when
// the run got that far, else the settings' header version alone.
program::ImageFacts factsOf(const State &s, bool ok, const QString &mode)
{
    program::ImageFacts facts;
    if (!ok || !s.written) {
        if (mode != QLatin1String("dump"))
            facts.headerVersion = s.image ? s.image->headerVersion : 1;
        return facts;
    }
    facts = program::imageFactsOf(s.written->check);
    facts.size = s.written->size;
    facts.sha256 = s.written->sha256;
    // A prepared image is laid out for a signature it does not have yet.
    if (mode == QLatin1String("prepare"))
        facts.isSigned = false;
    return facts;
}

QJsonObject report(int status, const QString &interrupted)
{
    State &s = state();
    const QString mode = modeName();
    const bool ok = status == 0;
    const bool dumpOnly = mode == QLatin1String("dump");
    const QString error = !interrupted.isEmpty() ? interrupted : s.record.errorText();
    QJsonObject root = program::reportFields(QStringLiteral("image_signer"), ok, error, s.record.warnings());
    root[QStringLiteral("mode")] = mode;
    root[QStringLiteral("input")] =
        program::textOrNull(dumpOnly ? dumpFileName : s.image ? s.image->binaryPath : QString());
    root[QStringLiteral("output")] = program::textOrNull(s.output);
    root[QStringLiteral("backend")] = program::textOrNull(backendName());
    program::addImageFacts(root, factsOf(s, ok, mode));
    if (mode == QLatin1String("prepare"))
        root[QStringLiteral("digest")] = ok ? program::hexOrNull(s.digest) : QJsonValue();
    if (dumpOnly)
        root[QStringLiteral("header")] = ok && s.written ? QJsonValue(program::headerJson(s.written->check.parsed))
                                                         : QJsonValue();
    return root;
}

} // namespace

void begin(const QStringList &args)
{
    console::tellEndOfInputTo([](const QString &message) { state().record.keepError(message); });
    state().json = program::startJsonReport(args, [](int status) { return report(status, QString()); });
}

bool jsonMode()
{
    return state().json;
}

void watch(const SignedImage &image)
{
    state().image = &image;
}

void noteOutput(const QString &path)
{
    state().output = path;
    if (state().json)
        program::reportInterruptsAsJson([](const QString &message) { return report(1, message); });
}

void noteDigest(const QByteArray &digest)
{
    state().digest = digest;
}

void noteWritten(const imagecheck::Report &check, uint64_t size, const QByteArray &sha256)
{
    state().written = Image{check, size, sha256};
}

bool dumpImage(const QString &path)
{
    QString error;
    if (!decode_file(path, &error)) {
        state().record.keepError(error);
        return false;
    }
    if (!state().json)
        return true;
    // The report's facts: the image's checks, and the hash of the bytes they read.
    QFile file(path);
    if (!fileio::openInput(file))
        return true;
    const uint64_t size = static_cast<uint64_t>(file.size());
    imagecheck::HashingReader hashing(imagecheck::fileReader(file.handle()), size);
    const imagecheck::Report check = imagecheck::verifySource(size, hashing.reader(), imagecheck::Anchors());
    noteWritten(check, size, hashing.sha256());
    return true;
}

program::RunRecord &record()
{
    return state().record;
}

QString backendName()
{
    const SignedImage *image = state().image;
    if (isOnlyDumpCommand || externalSigning.prepares() || (image != nullptr && image->isUnsigned))
        return QString();
    if (externalSigning.completes())
        return QStringLiteral("signature_file");
    return QString::fromLatin1(keySource->id);
}

} // namespace signerreport
