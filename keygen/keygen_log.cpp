// key_generator's signing log step: a key set's record, appended before its
// files are put in place.
#include "keygen.h"

#include "crypto.h"
#include "json_report.h"
#include "log_record.h"
#include "messages.h"

#include <cstdio>
#include <memory>
#include <vector>

bool logKeySet(const QVector<QByteArray> &xys, const QByteArray &tableHash)
{
    if (logDir.isEmpty() && logKeyPath.isEmpty())
        return true;
    if (logDir.isEmpty()) {
        MessageOut(QStringLiteral("Error: --log-key names the key of a signing log: give --log <Log_Folder>\n"),
                   MSG_ERROR);
        return false;
    }
    QList<QByteArray> hashes;
    for (const QByteArray &xy : xys)
        hashes << sha256(xy);
    const QJsonObject anchor = !tableHash.isEmpty() ? program::anchorJson(program::AnchorKind::TableHash, tableHash)
                               : hashes.size() == 1 ? program::anchorJson(program::AnchorKind::PublicKeyHash, hashes[0])
                                                    : QJsonObject();
    const QByteArray record = program::keySetRecord(
        QStringLiteral("key_generator"), KeyGenVersion,
        brainpoolP256t1 ? QStringLiteral("brainpoolP256t1") : QStringLiteral("prime256v1"), hashes, anchor);
    std::vector<std::unique_ptr<fileio::StagedFile>> none;
    QStringList warnings;
    QString why;
    const bool logged = program::logRecords(logDir, logKeyPath, {record}, {QString()}, &none, &warnings, &why);
    for (const QString &w : warnings)
        std::fprintf(stderr, "Warning: %s\n", w.toLocal8Bit().constData());
    if (!logged)
        MessageOut(QStringLiteral("Error: the signing log %1: %2; nothing was written\n").arg(logDir, why), MSG_ERROR);
    return logged;
}
