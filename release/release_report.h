// What a release run reports: one line per image and the trust anchor of
// each key set, as text on the console or as one JSON object. A dry run
// reports its plan in the same shape, without the written files' hashes.
#pragma once

#include "release_plan.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

namespace release {

struct ImageResult {
    QString name;
    QString input;
    QString output;
    int headerVersion = 1;
    uint32_t binaryType = 0;
    uint32_t imageVersion = 0;
    uint32_t loadAddress = 0;
    uint32_t entryPoint = 0;
    QString keySet;                // empty: unsigned
    std::optional<int> keyIndex;   // position of the signing key in its set
    uint32_t algorithm = 0;        // of the key set, when signed
    QByteArray anchor;             // of the key set, when signed and known
    QByteArray sha256;             // of the written file; empty in a dry run
    std::optional<qint64> size;    // of the written file
    // --check-reproducible: "reproducible" or "not reproducible: <reason>";
    // empty when not checked.
    QString reproducible;

    bool isSigned() const { return !keySet.isEmpty(); }
};

struct KeySetResult {
    QString name;
    uint32_t algorithm = kAlgorithmP256;
    int keys = 0;
    // Header version 1: the public key hash; eight keys: the table hash.
    // Empty when not known (a token's keys before the token is read).
    QByteArray anchor;
    // A dry run: why the set's secret and keys were not checked, or empty.
    QString notChecked;
};

struct ReleaseResult {
    QString manifest;
    bool ok = false;
    bool dryRun = false;
    QVector<ImageResult> images;
    QVector<KeySetResult> keySets;
    QString error; // when not ok
    QStringList warnings;
    // A two-phase export: the folder of the prepared images and digests
    // (the images' outputs are the prepared images then).
    QString exportFolder;
    // The attestation written with the images, and its SHA-256.
    QString attestation;
    QByteArray attestationSha256;
    // The policy of what may be flashed that the run applied (empty: none),
    // its SHA-256, and whether every image kept every rule.
    QString policy;
    QByteArray policySha256;
    bool policyOk = true;
};

// The anchor a device trusts for these keys (X || Y, 64 bytes each): for one
// key SHA-256(X || Y), for eight the SHA-256 of the eight hash table entries.
// Empty when the keys are not 1 or 8 of 64 bytes.
QByteArray trustAnchor(uint32_t algorithm, const QVector<QByteArray> &publicKeys);

// One image's line as the plan gives it: names, paths, header version, and
// its key set with the position the plan settled (none when unsigned).
ImageResult plannedImageResult(const ReleasePlan &plan, const ImagePlan &image);

// The plan as a dry run reports it.
ReleaseResult planResult(const ReleasePlan &plan);

// A refusal before anything was built.
ReleaseResult refusalResult(const QString &manifest, const QVector<Problem> &problems);

// "0x33221100 0x77665544 ...": the anchor as eight 32-bit words read little-endian.
QString wordsText(const QByteArray &digest);

// The identifier of a key set's anchor in the anchor header: the key set's
// name as a C identifier, then "_ANCHOR" ("rom" gives ROM_ANCHOR and
// ROM_ANCHOR_WORDS). Empty, with why, when the name gives none.
QString anchorIdentifier(const QString &keySet, QString *why);

// The C header of every key set whose anchor is known, in the given order;
// empty, with why, when one of them gives no identifier.
QByteArray anchorHeader(const QVector<KeySetResult> &keySets, const QString &guardName, QString *why);

// The text report, through MessageOut.
void printReport(const ReleaseResult &result);

// The JSON report in the programs' shared vocabulary (docs/json.md):
// {"ok", "error", "warnings", ..., "manifest", "dry_run", "images": [...]
// (each with every fact of one image, and "reproducible" and
// "not_reproducible_because" when checked), "keysets": {...}, "policy":
// {"file", "sha256", "ok"} when one was applied}, indented, with a final
// line break.
QByteArray jsonReport(const ReleaseResult &result);

} // namespace release
