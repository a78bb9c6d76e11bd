// The signing log's folder: records (one canonical JSON object a line,
// append-only), hashes (the tree's stored hashes, 32 bytes each) and offsets
// (where each record ends), both rebuilt from the records whenever they
// disagree with them, checkpoint (the latest signed
// tree head), log.vkey (the verifier key text) and log.key (the Ed25519
// private key, mode 0400, unless the log was made with another key file).
//
// A writer holds an exclusive lock on the records file for the whole
// append: it cuts back a torn last record, brings the stored hashes level
// with the records, appends the new records and flushes them to disk, adds
// their hashes, then signs the new checkpoint, stages it, renames it into
// place and flushes the folder. A run killed at any point leaves a log that
// verifyLog accepts: at worst records not yet covered by the checkpoint,
// which the next append covers.
#pragma once

#include "ossl.h"
#include "signing_log.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace signlog {

QString recordsPath(const QString &dir);
QString checkpointPath(const QString &dir);
QString verifierKeyPath(const QString &dir);
QString defaultKeyPath(const QString &dir);

// Makes a new log: the folder (when missing), an Ed25519 key pair (the
// private key in keyPath, DIR/log.key when empty), the verifier key text,
// empty records and the signed checkpoint of the empty tree. Refuses a
// folder that holds a log already. The verifier key text on success.
bool initLog(const QString &dir, const QString &origin, const QString &keyPath, QByteArray *verifierKey,
             QString *why);

// Reads the log's private key (a PEM Ed25519 key).
bool loadLogKey(const QString &path, ossl::PKey *key, QString *why);

struct AppendResult {
    std::vector<ProofBundle> bundles; // one per record, against the new checkpoint
    QByteArray checkpoint;
    QStringList warnings;             // repairs made on the way
};
// Appends the records (each one line of canonical JSON, without its line
// break) under the log's lock and signs a checkpoint covering them; the
// bundles prove each against it. On failure nothing of these records is
// covered by a checkpoint; a record may be in the file already (the
// checkpoint after it covers it).
bool appendRecords(const QString &dir, EVP_PKEY *key, const std::vector<QByteArray> &records,
                   AppendResult *result, QString *why);

enum class Verdict { Good, Bad, Unusable };

struct VerifyReport {
    Verdict verdict = Verdict::Unusable;
    QString problem; // why it is not good
    QStringList warnings;
    Checkpoint checkpoint;
    int64_t records = 0;   // complete records in the file
    int64_t uncovered = 0; // of which the checkpoint does not cover
    int64_t sinceSize = -1; // the old checkpoint's tree size, with one
};
// Recomputes every leaf and the root from the records and checks them, and
// the checkpoint's signature, against key; with since (an older checkpoint's
// text), also that its signature is good and its tree a prefix of today's.
VerifyReport verifyLog(const QString &dir, const VerifierKey &key, const QByteArray *since);

// The proof bundle of the newest covered record naming an image's SHA-256
// (64 hex digits), against the current checkpoint.
Verdict proveImage(const QString &dir, const QByteArray &sha256Hex, ProofBundle *bundle, QString *why);

// What the log holds: its checkpoint and the number of complete records.
struct LogSummary {
    Checkpoint checkpoint;
    QByteArray verifierKey;
    int64_t records = 0;
    bool tornTail = false;
};
bool readLogSummary(const QString &dir, LogSummary *summary, QString *why);

} // namespace signlog
