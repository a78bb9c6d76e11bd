// The release's attestation: an in-toto Statement v1 with SLSA provenance v1
// as its predicate, in a DSSE envelope signed by one of the release's key
// sets. It names every written image by SHA-256 (its subjects), the manifest
// and every input binary, public key file and FSBL secret file by SHA-256
// only (never their content), and each key set's kind, curve and anchor.
// Paths are relative to the manifest's folder, and the times come from
// SOURCE_DATE_EPOCH when it is set, so that a deterministic release built in
// two folders has the same attestation byte for byte.
#pragma once

#include "digest_signer.h"
#include "release_plan.h"
#include "release_report.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

namespace release {

// The buildType and builder id of the statements this tool writes.
QString attestationBuildType();
QString attestationBuilderId(const QString &toolVersion);

// RFC 3339 UTC ("2024-01-01T00:00:00Z"): the time of SOURCE_DATE_EPOCH when
// sourceDateEpoch is a number of seconds, else now.
QString attestationTime(const QByteArray &sourceDateEpoch, const QDateTime &now);

struct AttestationFacts {
    QString toolVersion;
    QString startedOn;
    QString finishedOn;
    QVector<QByteArray> imageSha256; // of each written image, in the plan's order
    QVector<KeySetResult> anchors;   // of the key sets, by name
};

// The statement (compact JSON). Reads the manifest and the files it names to
// hash them; false, with error, when one cannot be read.
bool attestationStatement(const ReleasePlan &plan, const AttestationFacts &facts, QByteArray *statement,
                          QString *error);

// The envelope line of a statement, signed by signer with the public key
// (64-byte X || Y) its key id names.
imagelib::Status signAttestation(const QByteArray &statement, imagelib::DigestSigner &signer,
                                 const QByteArray &publicKeyXY, QByteArray *envelopeLine);

} // namespace release
