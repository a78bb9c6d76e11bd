// What the front ends write into a signing log: one canonical JSON record per
// image or key set, and the proof bundle staged beside each logged image.
#pragma once

#include "filewriter.h"
#include "image_reader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace program {

// The record time: SOURCE_DATE_EPOCH when it is set to a number, else now,
// as RFC 3339 UTC ("2027-01-04T07:06:55Z").
QString recordTime();

// A record's JSON as the log keeps it: keys sorted, no blanks, UTF-8.
QByteArray canonicalJson(const QJsonObject &record);

// Reads length bytes at offset of a staged image; false when it cannot.
using ReadStaged = std::function<bool(uint64_t offset, char *data, size_t length)>;
// The header of a staged image, read back from its first bytes (the image
// itself was checked whole when it was staged).
image::ParsedImage stagedHeader(const ReadStaged &read, uint64_t size);

// The record of one image, from the header of the bytes that were staged.
struct ImageRecordFacts {
    QString program;
    QString version;
    QString output;           // as given
    QByteArray sha256;        // of the written file, raw
    uint64_t size = 0;
    QString keySource;        // the key source's kind; empty for an unsigned image
    QJsonValue release;       // {"manifest_sha256", "name"} or null
};
// Empty when the header is not a whole version 1 or 2 header (with its
// authentication header when signed).
QByteArray imageRecord(const ImageRecordFacts &facts, const image::ParsedImage &header, bool isSigned);

// The record of a key set: its curve name, the public key hashes
// (SHA-256 of X || Y) and its anchor object.
QByteArray keySetRecord(const QString &program, const QString &version, const QString &algorithm,
                        const QList<QByteArray> &keyHashes, const QJsonObject &anchor);

// The proof bundle's name beside a file: "<path>.logproof".
QString proofPath(const QString &output);

// Appends the records to the log in dir (signed with keyPath, dir/log.key
// when empty) and stages the proof bundle of each record i beside
// outputs[i] (none where outputs[i] is empty), ready to be committed with
// the files they prove. Warnings of repairs go to warnings.
bool logRecords(const QString &dir, const QString &keyPath, const std::vector<QByteArray> &records,
                const QStringList &outputs, std::vector<std::unique_ptr<fileio::StagedFile>> *proofs,
                QStringList *warnings, QString *why);

} // namespace program
