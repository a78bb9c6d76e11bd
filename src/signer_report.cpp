#include "signer_report.h"

#include "signer.h"
#include "signer_external.h"

#include "crypto.h"
#include "header_json.h"
#include "image_check.h"
#include "image_reader.h"
#include "input_file.h"
#include "interrupt_cleanup.h"
#include "json_console.h"
#include "signedImage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace signerreport {

namespace {

struct State {
    bool json = false;
    const SignedImage *image = nullptr;
    QString output;
    QByteArray digest;
};

State &state()
{
    static State s;
    return s;
}

// What the written file is, read back from it.
struct Written {
    QByteArray sha256;
    qint64 size = 0;
    imagecheck::Report report;
};

std::optional<Written> readWritten(const QString &path)
{
    QFile file(path);
    QString reason;
    if (path.isEmpty() || !fileio::openInput(file, &reason))
        return std::nullopt;
    Written w;
    w.size = file.size();
    w.report = imagecheck::verifyFile(file.handle(), static_cast<uint64_t>(w.size), imagecheck::Anchors());
    file.seek(0);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    w.sha256 = hash.result();
    return w;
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

QString curveName(uint32_t algorithm)
{
    return QLatin1String(curveNameOf(algorithm));
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonObject report(int status, const QString &error)
{
    const State &s = state();
    const QString mode = modeName();
    const bool ok = status == 0;
    const bool dumpOnly = mode == QLatin1String("dump");
    QJsonObject root;
    root[QStringLiteral("ok")] = ok;
    if (!ok)
        root[QStringLiteral("error")] = error;
    root[QStringLiteral("mode")] = mode;
    root[QStringLiteral("input")] = textOrNull(dumpOnly ? dumpFileName : s.image ? s.image->binaryPath : QString());
    root[QStringLiteral("output")] = textOrNull(s.output);

    const std::optional<Written> written = ok && !dumpOnly ? readWritten(s.output) : std::nullopt;
    const image::ParsedImage *parsed = written && written->report.usable ? &written->report.parsed : nullptr;
    int headerVersion = s.image ? s.image->headerVersion : 1;
    uint32_t algorithm = s.image ? s.image->ecdsaAlgorithm : kAlgorithmP256;
    bool isUnsigned = mode == QLatin1String("unsigned");
    QJsonValue keyIndex;
    if (parsed != nullptr) {
        headerVersion = parsed->version == image::HeaderVersion::V2 ? 2 : 1;
        isUnsigned = written->report.isUnsigned;
        if (!isUnsigned) {
            algorithm = written->report.algorithm;
            keyIndex = parsed->v2 && parsed->v2->authentication
                           ? static_cast<double>(parsed->v2->authentication->keyIndex.value)
                           : 0.0;
        }
    }
    const bool isSigned = ok && !isUnsigned && (mode == QLatin1String("sign") || mode == QLatin1String("complete"));
    if (!dumpOnly) {
        root[QStringLiteral("header_version")] = headerVersion;
        root[QStringLiteral("signed")] = isSigned;
        root[QStringLiteral("backend")] = textOrNull(backendName());
        root[QStringLiteral("key_index")] = keyIndex;
        root[QStringLiteral("algorithm")] = isUnsigned ? QJsonValue() : QJsonValue(curveName(algorithm));
        root[QStringLiteral("sha256")] =
            written ? QJsonValue(QString::fromLatin1(written->sha256.toHex())) : QJsonValue();
        root[QStringLiteral("size")] = written ? QJsonValue(static_cast<double>(written->size)) : QJsonValue();
        if (mode == QLatin1String("prepare"))
            root[QStringLiteral("digest")] = ok ? QJsonValue(QString::fromLatin1(s.digest.toHex())) : QJsonValue();
        const QByteArray anchor = parsed != nullptr && !isUnsigned ? written->report.anchor : QByteArray();
        root[QStringLiteral("anchor")] =
            anchor.isEmpty() ? QJsonValue()
                             : QJsonValue(program::anchorJson(
                                   headerVersion == 1 ? QStringLiteral("public_key_hash") : QStringLiteral("table_hash"),
                                   anchor));
    }
    if (ok && isDumpFile) {
        QFile file(dumpFileName);
        QString reason;
        if (fileio::openInput(file, &reason)) {
            const QByteArray bytes = file.read(64 * 1024);
            root[QStringLiteral("header")] = program::headerJson(image::parseImage(
                reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<size_t>(bytes.size())));
        }
    }
    root[QStringLiteral("warnings")] = QJsonArray::fromStringList(program::transcriptWarnings());
    return root;
}

} // namespace

void begin(const QStringList &args)
{
    state().json = program::startJsonReport(args, report);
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
        program::reportInterruptsAsJson(report);
}

void noteDigest(const QByteArray &digest)
{
    state().digest = digest;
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
