// key_generator's result and its two printers: what the run generated (the
// files it put in place, each public key and its hash, the set's trust
// anchor, the token's keys), the warnings it gave and the error that ended
// it, all kept as values when they happen. The text printer says the
// conclusion of a run on the console; the JSON printer makes the one object
// --json prints on standard output whatever way the run ends.
#pragma once

#include "curves.h"
#include "run_record.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <optional>

// One key pair the run put in place.
struct GeneratedKey {
    QString privateKey;       // the private key file; empty for a token's key
    QString publicKeyFile;
    QString hashFile;
    QByteArray xy;            // the public key, X || Y
    QByteArray hash;          // what the hash file holds: SHA-256 of the algorithm and X || Y
    // A key made in a token: the URI naming its private key, its CKA_ID
    // source and its label.
    QString uri;
    std::optional<unsigned long> tokenKeyId;
    QString label;
};

struct KeygenResult {
    KeygenResult() = default;
    KeygenResult(const KeygenResult &) = delete;
    KeygenResult &operator=(const KeygenResult &) = delete;

    uint32_t algorithm = kAlgorithmP256;
    // The cipher of the private key files (OpenSSL's name, "aes-256-cbc");
    // empty when the run writes no encrypted key (a token's or a provider's).
    QString cipher;
    // The key pairs, once all of the run's files are in place.
    QVector<GeneratedKey> keys;
    // A numbered set: its table hash file and what it holds (the anchor);
    // empty for one key pair or before the files are in place.
    QString tableHashFile;
    QByteArray tableHash;
    // The warnings the run gave and the error that ended it, kept as said.
    program::RunRecord record;

    // The anchor a device trusts for the keys: the table hash of a set, the
    // public key hash of one pair; empty when no key was put in place.
    QByteArray anchor() const;
};

namespace keygenreport {

// Chooses the console at start-up: with --json among the arguments the text
// goes to standard error, and the report of result goes to standard output
// when the run ends, whichever way. True in JSON mode.
bool begin(const QStringList &args, const KeygenResult &result);

// From here on a signal ends the run with its report.
void reportInterrupts(const KeygenResult &result);

// The JSON report of the run that ends with status; interrupted, when not
// empty, is the interrupt's message that ended it.
QJsonObject jsonReport(const KeygenResult &result, int status, const QString &interrupted = QString());

// The text printer: the lines that tell of one key pair of a set ("Keys
// packet i generated successfully" with its files), and the run's
// conclusion once every file is in place (the single pair's files, the
// token's keys, the table hash file).
void printKeyPacket(const KeygenResult &result, int position);
void printConclusion(const KeygenResult &result, bool packetsShown);

} // namespace keygenreport
