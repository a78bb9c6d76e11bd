/*
 * Describes an image release as an in-toto statement with SLSA provenance and signs it in a DSSE
 * envelope. attestationStatement walks the release plan, hashes the input files from disk, takes
 * output digests, anchors and times from the facts it is given, and writes compact JSON. Those
 * bytes must reach signAttestation unchanged, since the signature covers them exactly. The small
 * functions before them settle the formats of digests, words, identifiers and times.
 */
#include "attestation.h"

#include "crypto.h"
#include "dsse.h"
#include "filewriter.h"
#include "input_file.h"

#include <QCryptographicHash>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <vector>

namespace release {

namespace {

QString hexOf(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Pads to eight hex digits, so 31 becomes 0x0000001f.
QString word(uint32_t value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

QJsonObject sha256Digest(const QByteArray &sha256)
{
    return QJsonObject{{QStringLiteral("sha256"), hexOf(sha256)}};
}

// SHA-256 of a whole file, read as every input is (no FIFO, no device).
bool fileSha256(const QString &path, QByteArray *out, QString *error)
{
    const fileio::InputFile file(path);
    if (!file.isOpen()) {
        *error = QStringLiteral("cannot read %1 to hash it for the attestation%2")
                     .arg(path, file.reason().isEmpty() ? QString() : QStringLiteral(": ") + file.reason());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> chunk(1 << 20);
    // Each read takes at most 1 MiB, so a 2.5 MiB file needs three and the length fits the int
    // passed to addData. An empty file skips the loop and gets the SHA-256 of no bytes.
    for (uint64_t done = 0; done < file.size();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(file.size() - done, chunk.size()));
        if (!fileio::readFullyAt(file.fd(), done, chunk.data(), n)) {
            *error = QStringLiteral("cannot read %1 to hash it for the attestation").arg(path);
            return false;
        }
        hash.addData(chunk.data(), static_cast<int>(n));
        done += n;
    }
    *out = hash.result();
    return true;
}

} // namespace

// Keeps only the text before the first dot: 4.2.1 gives 4, so versions with the same major number
// share a build type. attestationBuilderId uses its version whole.
QString attestationBuildType()
{
    const QString version = QStringLiteral(FST_VERSION_TEXT);
    return QStringLiteral("urn:velkor:image_release:build:%1").arg(version.section(QLatin1Char('.'), 0, 0));
}

QString attestationBuilderId(const QString &toolVersion)
{
    return QStringLiteral("urn:velkor:image_release:%1").arg(toolVersion);
}

// Uses the given epoch seconds if they parse as a number of 0 or more, otherwise now; 86400 gives
// 1970-01-02T00:00:00Z. Both branches must be in UTC because the Z in the format is plain text,
// not a conversion.
QString attestationTime(const QByteArray &sourceDateEpoch, const QDateTime &now)
{
    bool ok = false;
    const qint64 seconds = sourceDateEpoch.trimmed().toLongLong(&ok);
    const QDateTime at = ok && seconds >= 0 ? QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC) : now.toUTC();
    return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

// Stops with false at the first file that cannot be hashed; *statement is written only at the end,
// so a failed call leaves it as it was. The times come from facts, not from a clock read here,
// which lets a repeated run produce the same bytes.
bool attestationStatement(const ReleasePlan &plan, const AttestationFacts &facts, QByteArray *statement,
                          QString *error)
{
    const QDir base(plan.baseDir);
    // With base /rel, /rel/in/a.bin becomes in/a.bin and /keys/k.pem becomes ../keys/k.pem.
    const auto relative = [&](const QString &path) { return base.relativeFilePath(path); };

    QJsonArray subjects;
    QJsonArray images;
    QJsonArray dependencies;
    QSet<QString> named;
    // Lists a path once, however many images or sets use it: a repeat returns true without
    // hashing, and the first role given stays. Paths are compared as text, so two spellings of one
    // file make two entries.
    const auto depend = [&](const QString &path, const char *role) {
        if (named.contains(path))
            return true;
        named.insert(path);
        QByteArray digest;
        if (!fileSha256(path, &digest, error))
            return false;
        dependencies.append(QJsonObject{{QStringLiteral("name"), relative(path)},
                                        {QStringLiteral("digest"), sha256Digest(digest)},
                                        {QStringLiteral("annotations"),
                                         QJsonObject{{QStringLiteral("role"), QLatin1String(role)}}}});
        return true;
    };

    for (int i = 0; i < plan.images.size(); ++i) {
        const ImagePlan &image = plan.images[i];
        // Digests are looked up by position, so facts.imageSha256 must follow the order of
        // plan.images. The output files are not read here.
        subjects.append(QJsonObject{{QStringLiteral("name"), relative(image.output.path)},
                                    {QStringLiteral("digest"), sha256Digest(facts.imageSha256.value(i))}});
        const KeySetPlan *set = plan.keySetOf(image);
        QJsonObject entry{{QStringLiteral("name"), image.name},
                          {QStringLiteral("input"), relative(image.input.path)},
                          {QStringLiteral("output"), relative(image.output.path)},
                          {QStringLiteral("keyset"), set ? QJsonValue(set->name) : QJsonValue()},
                          {QStringLiteral("type"), image.typeName},
                          {QStringLiteral("header_version"), image.headerVersion},
                          {QStringLiteral("option_flags"), word(image.optionFlags)},
                          {QStringLiteral("load_address"), word(image.loadAddress)},
                          {QStringLiteral("entry_point"), word(image.entryPoint)},
                          {QStringLiteral("image_version"), word(image.imageVersion)},
                          {QStringLiteral("deterministic"), image.deterministic}};
        if (image.fsblEncryption)
            entry[QStringLiteral("enc_dc")] = word(image.derivationConstant);
        images.append(entry);
        if (!depend(image.input.path, "input"))
            return false;
        if (image.fsblEncryption && !depend(image.encryptionKey.path, "fsbl_secret"))
            return false;
    }

    QJsonObject keySets;
    for (const KeySetPlan &set : plan.keySets) {
        // A set that no image uses is left out whole, so its key files need not even be readable.
        if (!set.usedByImage)
            continue;
        for (const PathRef &key : set.publicKeys) {
            if (!depend(key.path, "public_key"))
                return false;
        }
        // Anchors are matched by set name; if none matches, the field becomes null rather than an
        // empty string.
        QByteArray anchor;
        for (const KeySetResult &a : facts.anchors) {
            if (a.name == set.name)
                anchor = a.anchor;
        }
        const char *kind = set.source ? set.source->attestedKind : "public_keys";
        keySets[set.name] = QJsonObject{{QStringLiteral("kind"), QString::fromLatin1(kind)},
                                        {QStringLiteral("algorithm"), static_cast<int>(set.algorithm)},
                                        {QStringLiteral("curve"), set.curveName()},
                                        {QStringLiteral("anchor"), anchor.isEmpty() ? QJsonValue() : hexOf(anchor)}};
    }

    // Hashed apart from depend because this digest belongs to externalParameters, not to the list
    // of dependencies.
    QByteArray manifestSha256;
    if (!fileSha256(plan.manifestPath, &manifestSha256, error))
        return false;

    const QJsonObject buildDefinition{
        {QStringLiteral("buildType"), attestationBuildType()},
        {QStringLiteral("externalParameters"),
         QJsonObject{{QStringLiteral("manifest"),
                      QJsonObject{{QStringLiteral("path"), relative(plan.manifestPath)},
                                  {QStringLiteral("digest"), sha256Digest(manifestSha256)}}},
                     {QStringLiteral("images"), images}}},
        {QStringLiteral("internalParameters"),
         QJsonObject{{QStringLiteral("tool_version"), facts.toolVersion},
                     {QStringLiteral("deterministic"), plan.deterministic},
                     {QStringLiteral("keysets"), keySets}}},
        {QStringLiteral("resolvedDependencies"), dependencies},
    };
    const QJsonObject runDetails{
        {QStringLiteral("builder"), QJsonObject{{QStringLiteral("id"), attestationBuilderId(facts.toolVersion)}}},
        {QStringLiteral("metadata"), QJsonObject{{QStringLiteral("startedOn"), facts.startedOn},
                                                 {QStringLiteral("finishedOn"), facts.finishedOn}}},
    };
    const QJsonObject root{
        {QStringLiteral("_type"), QLatin1String(dsse::kStatementType)},
        {QStringLiteral("subject"), subjects},
        {QStringLiteral("predicateType"), QLatin1String(dsse::kSlsaProvenance)},
        {QStringLiteral("predicate"), QJsonObject{{QStringLiteral("buildDefinition"), buildDefinition},
                                                  {QStringLiteral("runDetails"), runDetails}}},
    };
    *statement = QJsonDocument(root).toJson(QJsonDocument::Compact);
    return true;
}

imagelib::Status signAttestation(const QByteArray &statement, imagelib::DigestSigner &signer,
                                 const QByteArray &publicKeyXY, QByteArray *envelopeLine)
{
    const QByteArray type(dsse::kPayloadType);
    QByteArray rs;
    // The pre-authentication encoding binds the payload type to the statement, so the envelope
    // below must carry the same type and bytes, or a verifier would compute another digest.
    const imagelib::Status signedOk = signer.signDigest(sha256(dsse::preAuthEncoding(type, statement)), &rs);
    if (!signedOk)
        return imagelib::Status::fail(signedOk.kind,
                                      QStringLiteral("the attestation cannot be signed: %1").arg(signedOk.oneLine()));
    // The signer returns raw r || s, 32 bytes each, while the envelope takes DER, at most 72 bytes
    // for such a pair. An empty result is reported as a signature of the wrong length.
    const QByteArray der = dsse::derOfRaw(rs);
    if (der.isEmpty())
        return imagelib::Status::fail(imagelib::FailureKind::Signature,
                                      QStringLiteral("the attestation's signature has %1 bytes, expected 64")
                                          .arg(rs.size()));
    dsse::Envelope envelope;
    envelope.payloadType = type;
    envelope.payload = statement;
    // publicKeyXY serves only to derive the key id, so the caller must pass the public half of the
    // signer's own key.
    envelope.signatures.append({dsse::keyIdOf(publicKeyXY), der});
    *envelopeLine = dsse::envelopeLine(envelope);
    return imagelib::Status::success();
}

} // namespace release
