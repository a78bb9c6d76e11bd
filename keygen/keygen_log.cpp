// key_generator's signing log step: a key set's record, appended before its
// files are put in place.
#include "keygen.h"
#include "keygen_report.h"

#include "crypto.h"
#include "json_report.h"
#include "log_record.h"

#include <memory>
#include <vector>

// Appends one record of a key set to a signing log: it hashes each entry of xys, picks an anchor
// and hands the record to program::logRecords. Without a log folder or log key it succeeds and
// does nothing. On false the error is already in result, and its "nothing was written" holds only
// if the caller has not yet put its files in place.
bool logKeySet(const KeygenSettings &settings, KeygenResult &result, const QVector<QByteArray> &xys,
               const QByteArray &tableHash)
{
    if (settings.logDir.isEmpty() && settings.logKeyPath.isEmpty())
        return true;
    if (settings.logDir.isEmpty()) {
        result.record.sayErrorLine(QStringLiteral("--log-key names the key of a signing log: give --log <Log_Folder>"));
        return false;
    }
    QList<QByteArray> hashes;
    for (const QByteArray &xy : xys)
        hashes << sha256(xy);
    // A table hash wins over the key hashes; a lone key is its own anchor, and several keys
    // without a table hash give an empty one.
    const QJsonObject anchor = !tableHash.isEmpty() ? program::anchorJson(program::AnchorKind::TableHash, tableHash)
                               : hashes.size() == 1 ? program::anchorJson(program::AnchorKind::PublicKeyHash, hashes[0])
                                                    : QJsonObject();
    const QByteArray record = program::keySetRecord(QStringLiteral("key_generator"), keygenVersion(),
                                                    QString::fromLatin1(curveNameOf(settings.algorithm)), hashes,
                                                    anchor);
    std::vector<std::unique_ptr<fileio::StagedFile>> none;
    QStringList warnings;
    QString why;
    const bool logged =
        program::logRecords(settings.logDir, settings.logKeyPath, {record}, {QString()}, &none, &warnings, &why);
    // Passed on even when the append failed.
    for (const QString &w : warnings)
        result.record.warn(w);
    if (!logged)
        result.record.sayErrorLine(QStringLiteral("the signing log %1: %2; nothing was written").arg(settings.logDir, why));
    return logged;
}
