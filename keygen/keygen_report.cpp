#include "keygen_report.h"

#include "keygen.h"

#include "crypto.h"
#include "ec_crypto.h"
#include "input_file.h"
#include "interrupt_cleanup.h"
#include "json_console.h"
#include "message_sink.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace keygenreport {

namespace {

constexpr int kHashSize = 32;

bool g_json = false;

// The 32 bytes of a hash file the run wrote; empty when it cannot be read.
QByteArray readHash(const QString &path)
{
    QFile file(path);
    if (!fileio::openInput(file))
        return QByteArray();
    const QByteArray bytes = file.read(kHashSize + 1);
    return bytes.size() == kHashSize ? bytes : QByteArray();
}

QString hexOrEmpty(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QJsonObject report(int status, const QString &error)
{
    const bool ok = status == 0;
    QJsonObject root;
    root[QStringLiteral("ok")] = ok;
    if (!ok)
        root[QStringLiteral("error")] = error;
    root[QStringLiteral("algorithm")] =
        QLatin1String(curveNameOf(brainpoolP256t1 ? kAlgorithmBrainpool : kAlgorithmP256));

    QJsonArray keys;
    QByteArray anchor;
    const QString tablePath = runTableHashPath();
    if (ok) {
        EC_Crypto ec(imagelib::consoleSink(), brainpoolP256t1 ? kNidBrainpoolP256t1 : kNidPrime256v1);
        const QVector<KeyPairFiles> files = runKeyFiles();
        for (int i = 0; i < files.size(); ++i) {
            QByteArray xy;
            if (ec.GetPubKeyBin(files[i].publicPath, xy) != 1)
                xy.clear();
            const QByteArray hash = readHash(files[i].hashFilePath);
            QJsonObject key{
                {QStringLiteral("index"), i},
                {QStringLiteral("public_key"), hexOrEmpty(xy)},
                {QStringLiteral("public_key_sha256"), hexOrEmpty(hash)},
                {QStringLiteral("public_key_file"), files[i].publicPath},
                {QStringLiteral("public_key_hash_file"), files[i].hashFilePath},
            };
            // A token key has no private key file: its URI names it instead.
            if (tokenKeys.on) {
                key[QStringLiteral("uri")] = tokenKeys.uris.value(i);
                key[QStringLiteral("key_index")] = static_cast<qint64>(tokenKeys.keyIndexes.value(i));
                key[QStringLiteral("label")] = tokenKeyLabel(i);
            } else {
                key[QStringLiteral("private_key")] = files[i].privatePath;
            }
            keys.append(key);
            if (files.size() == 1)
                anchor = hash;
        }
        if (!tablePath.isEmpty())
            anchor = readHash(tablePath);
    }
    root[QStringLiteral("keys")] = keys;
    root[QStringLiteral("table_hash_file")] = ok && !tablePath.isEmpty() ? QJsonValue(tablePath) : QJsonValue();
    root[QStringLiteral("anchor")] =
        anchor.isEmpty() ? QJsonValue()
                         : QJsonValue(program::anchorJson(
                               tablePath.isEmpty() ? QStringLiteral("public_key_hash") : QStringLiteral("table_hash"),
                               anchor));
    root[QStringLiteral("warnings")] = QJsonArray::fromStringList(program::transcriptWarnings());
    return root;
}

} // namespace

void begin(const QStringList &args)
{
    g_json = program::startJsonReport(args, report);
}

bool jsonMode()
{
    return g_json;
}

void reportInterrupts()
{
    if (g_json)
        program::reportInterruptsAsJson(report);
}

} // namespace keygenreport
