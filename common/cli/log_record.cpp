/*
 * Builds the JSON records of images and key sets and carries finished records into the signing
 * log. imageRecord and keySetRecord both start from recordHead and end in canonicalJson, so their
 * bytes share one form. imageRecord works on a parsed header, such as stagedHeader reads back from
 * a staged image. logRecords takes the record bytes as they are, appends them and hands the staged
 * proof files to its caller, which still has to commit them.
 */
#include "log_record.h"

#include "crypto.h"
#include "hash_table.h"
#include "image_layout.h"
#include "json_report.h"
#include "log_folder.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdlib>

namespace program {

namespace {

// The binary type names as -t and the manifests take them.
QJsonValue typeName(uint32_t code)
{
    switch (code) {
    case 0x00:
        return QStringLiteral("ssbl");
    case 0x10:
        return QStringLiteral("fsbl");
    case 0x20:
        return QStringLiteral("teeh");
    case 0x21:
        return QStringLiteral("teex");
    case 0x22:
        return QStringLiteral("teed");
    case 0x30:
        return QStringLiteral("copro");
    default:
        // An unknown code gives a JSON null, not a failure: the record then still has its "type"
        // member.
        return QJsonValue();
    }
}

// The members common to both kinds of record; event is what tells an image record from a key set
// record.
QJsonObject recordHead(const QString &program, const QString &version, const QString &event)
{
    QJsonObject o;
    o[QStringLiteral("program")] = program;
    o[QStringLiteral("version")] = version;
    o[QStringLiteral("time")] = recordTime();
    o[QStringLiteral("event")] = event;
    return o;
}

} // namespace

QString recordTime()
{
    const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
    bool ok = false;
    // ok tells a real zero from a failed parse. "0" gives 1970-01-01T00:00:00Z, while an unset
    // variable, "abc" or "-5" falls back to the clock.
    const qlonglong seconds = epoch ? QByteArray(epoch).toLongLong(&ok) : 0;
    const QDateTime when = ok && seconds >= 0 ? QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
                                              : QDateTime::currentDateTimeUtc();
    // The Z is plain text in the format, true only because both branches above give a UTC time.
    return when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

QByteArray canonicalJson(const QJsonObject &record)
{
    // QJsonObject keeps its keys sorted; the compact form has no blanks.
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

image::ParsedImage stagedHeader(const ReadStaged &read, uint64_t size)
{
    // The minimum is taken in 64 bits before the cast to int, so a huge size cannot wrap. An image
    // shorter than the header gives a shorter buffer, and parseImage is told that length.
    QByteArray header(static_cast<int>(std::min<uint64_t>(size, layout::v2::kHeaderSize)), '\0');
    if (!read(0, header.data(), static_cast<size_t>(header.size())))
        return image::ParsedImage();
    return image::parseImage(reinterpret_cast<const uint8_t *>(header.constData()), static_cast<size_t>(header.size()));
}

QByteArray imageRecord(const ImageRecordFacts &facts, const image::ParsedImage &p, bool isSigned)
{
    const bool v1 = p.version == image::HeaderVersion::V1;
    // Everything below dereferences these parts without asking again: v1 for version 1, v2 for any
    // other version, and the authentication header as well when a version 2 image is signed.
    if (!p.base || (v1 && !p.v1) || (!v1 && (!p.v2 || (isSigned && !p.v2->authentication))))
        return QByteArray();
    QJsonObject o = recordHead(facts.program, facts.version, QStringLiteral("image"));
    o[QStringLiteral("output")] = facts.output;
    o[QStringLiteral("sha256")] = QString::fromLatin1(facts.sha256.toHex());
    // JSON numbers are kept as doubles here, which hold whole numbers exactly up to 2^53.
    o[QStringLiteral("size")] = double(facts.size);
    o[QStringLiteral("header_version")] = v1 ? 1 : 2;
    o[QStringLiteral("type")] = v1 ? typeName(p.v1->binaryType.value) : typeName(p.v2->binaryType.value);
    o[QStringLiteral("image_version")] = double(p.base->imageVersion.value);
    o[QStringLiteral("load_address")] = double(p.base->loadAddress.value);
    o[QStringLiteral("entry_point")] = double(p.base->entryPoint.value);
    o[QStringLiteral("signed")] = isSigned;
    // Both stay null for an unsigned image, so "key" and "anchor" are members of every image
    // record.
    QJsonValue key;
    QJsonValue anchor;
    if (isSigned) {
        const image::FieldBytes<64> &xy = v1 ? p.v1->publicKey : p.v2->authentication->publicKey;
        const QByteArray publicKey(reinterpret_cast<const char *>(xy.bytes.data()), int(xy.bytes.size()));
        // The digest covers the 64 key bytes just as the header holds them. For a version 1 image
        // it serves twice, as public_key_sha256 and as the anchor.
        const QByteArray keyHash = sha256(publicKey);
        key = QJsonObject{{QStringLiteral("source"), facts.keySource},
                          {QStringLiteral("public_key_sha256"), QString::fromLatin1(keyHash.toHex())},
                          {QStringLiteral("key_index"), v1 ? 0.0 : double(p.v2->authentication->keyIndex.value)}};
        // The trust anchor: a version 1 image's key hash, a version 2 image's
        // table hash over its key hash entries.
        if (v1) {
            anchor = anchorJson(AnchorKind::PublicKeyHash, keyHash);
        } else {
            // Every key hash of the header goes in, in header order, and the count handed on is
            // the number of entries copied.
            QVector<QByteArray> entries;
            for (const image::Digest &d : p.v2->authentication->keyHashes)
                entries.append(QByteArray(reinterpret_cast<const char *>(d.data()), int(d.size())));
            anchor = anchorJson(AnchorKind::TableHash,
                                hashtable::calculateTableHashValue(entries, entries.size()));
        }
    }
    o[QStringLiteral("key")] = key;
    o[QStringLiteral("anchor")] = anchor;
    o[QStringLiteral("release")] = facts.release;
    return canonicalJson(o);
}

QByteArray keySetRecord(const QString &program, const QString &version, const QString &algorithm,
                        const QList<QByteArray> &keyHashes, const QJsonObject &anchor)
{
    QJsonObject o = recordHead(program, version, QStringLiteral("key_set"));
    o[QStringLiteral("algorithm")] = algorithm;
    // An array keeps the caller's order of the hashes, unlike the members of an object, which are
    // sorted.
    QJsonArray keys;
    for (const QByteArray &h : keyHashes)
        keys.append(QString::fromLatin1(h.toHex()));
    o[QStringLiteral("keys")] = keys;
    o[QStringLiteral("anchor")] = anchor;
    return canonicalJson(o);
}

QString proofPath(const QString &output) { return output + QStringLiteral(".logproof"); }

// outputs and the bundles of the append are matched by index, so outputs must not be longer than
// the list of bundles. proofs is set only on success; on an early return the staged files go away
// with the local vector.
bool logRecords(const QString &dir, const QString &keyPath, const std::vector<QByteArray> &records,
                const QStringList &outputs, std::vector<std::unique_ptr<fileio::StagedFile>> *proofs,
                QStringList *warnings, QString *why)
{
    ossl::PKey key;
    if (!signlog::loadLogKey(keyPath.isEmpty() ? signlog::defaultKeyPath(dir) : keyPath, &key, why))
        return false;
    // The bundles' files are made before the log changes, so that a folder
    // that cannot take them fails the run with the log untouched.
    std::vector<std::unique_ptr<fileio::StagedFile>> staged;
    for (int i = 0; i < outputs.size(); ++i) {
        // An entry is made for an empty output too, so that indexes keep matching: "a.bin", "" and
        // "c.bin" give three entries, the second never begun. The caller receives that one as
        // well.
        staged.push_back(std::make_unique<fileio::StagedFile>());
        QString reason;
        if (!outputs[i].isEmpty() && !staged.back()->begin(proofPath(outputs[i]), &reason)) {
            *why = QStringLiteral("cannot write %1: %2").arg(proofPath(outputs[i]), reason);
            return false;
        }
    }
    signlog::AppendResult appended;
    if (!signlog::appendRecords(dir, key.get(), records, &appended, why))
        return false;
    warnings->append(appended.warnings);
    for (int i = 0; i < outputs.size(); ++i) {
        if (outputs[i].isEmpty())
            continue;
        // The bundle exists only after the append, so its file is filled here. A failure from this
        // point on returns false with the records already in the log.
        const QByteArray json = signlog::proofBundleJson(appended.bundles[size_t(i)]);
        QString reason;
        if (!staged[size_t(i)]->writeAt(0, json.constData(), size_t(json.size()), &reason) ||
            !staged[size_t(i)]->finish(fileio::kPublicFileMode, &reason)) {
            *why = QStringLiteral("cannot write %1: %2").arg(proofPath(outputs[i]), reason);
            return false;
        }
    }
    *proofs = std::move(staged);
    return true;
}

} // namespace program
