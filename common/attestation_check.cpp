/*
 * Judges a release attestation in three stages, each of which gates the next: signature,
 * statement, subject. checkAttestation splits the text into DSSE envelopes, has signatureCheck try
 * the key on them, passes each payload to statementProblem, and then looks for the image's hash
 * among the subjects. Whichever stage ends the run, the result holds three checks in the same
 * order, so a caller can rely on their positions. The helpers keep no state between calls; a fault
 * travels back as text, with an empty string meaning no fault.
 */
#include "attestation_check.h"

#include "crypto.h"
#include "dsse.h"
#include "ec_crypto.h"
#include "ossl.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/err.h>

namespace attestcheck {

namespace {

using imagecheck::Check;
using imagecheck::Verdict;

Check pass(const char *name, const QString &detail)
{
    return {name, Verdict::Pass, detail.toStdString()};
}

Check fail(const char *name, const QString &detail)
{
    return {name, Verdict::Fail, detail.toStdString()};
}

// True when der is a signature over message by key with SHA-256. EVP_DigestVerify hashes the
// message itself, so callers pass the raw bytes and not a digest. It returns 1 for a match, 0 for
// a mismatch and may return a negative value for an error such as malformed DER, hence the
// comparison with 1 instead of a test for non-zero.
bool verifiesDer(EVP_PKEY *key, const QByteArray &message, const QByteArray &der)
{
    ossl::MdCtx md(EVP_MD_CTX_new());
    const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char *>(der.constData()),
                                     static_cast<size_t>(der.size()),
                                     reinterpret_cast<const unsigned char *>(message.constData()),
                                     static_cast<size_t>(message.size())) == 1;
    // A signature that does not match can leave entries in OpenSSL's per-thread error queue.
    // Trying several signatures is normal here, so the queue is emptied lest a later call report a
    // stale error.
    ERR_clear_error();
    return ok;
}

// Which of the envelope's signatures verifies with the key: its index, or -1.
int verifiedSignature(const dsse::Envelope &envelope, EVP_PKEY *key)
{
    // The signature covers this encoding of payload type and payload together, not the payload
    // alone, so neither can be changed without breaking it. It is the same for every signature of
    // the envelope and is built once.
    const QByteArray pae = dsse::preAuthEncoding(envelope.payloadType.toUtf8(), envelope.payload);
    for (int i = 0; i < envelope.signatures.size(); ++i) {
        if (verifiesDer(key, pae, envelope.signatures[i].sig))
            return i;
    }
    return -1;
}

// "" for a file of one envelope, else "line N: ", so that a fault is found.
QString lineOf(int index, int count)
{
    return count == 1 ? QString() : QStringLiteral("line %1: ").arg(index + 1);
}

Check signatureCheck(const QVector<dsse::Envelope> &envelopes, const QByteArray &keyXY, int curveNid,
                     const std::string &noKeyReason)
{
    // Tested before the key is built, so that the report gives the caller's reason for the missing
    // key instead of a key parsing error.
    if (keyXY.isEmpty())
        return fail(kSignature, QString::fromStdString(noKeyReason));
    QString error;
    const ossl::PKey key = publicKeyFromXY(curveNid, keyXY, error);
    if (!key)
        return fail(kSignature, QStringLiteral("the attestation key cannot be used: %1").arg(error));
    const QString keyId = dsse::keyIdOf(keyXY);
    int verified = -1;
    // One envelope without a matching signature fails the whole file, while within an envelope one
    // match is enough.
    for (int e = 0; e < envelopes.size(); ++e) {
        verified = verifiedSignature(envelopes[e], key.get());
        if (verified < 0)
            return fail(kSignature, QStringLiteral("%1no signature of the envelope verifies with key %2")
                                        .arg(lineOf(e, envelopes.size()), keyId));
    }
    // With a single envelope, verified still holds its zero-based index: index 1 of 2 signatures
    // reads "signature 2 of 2".
    if (envelopes.size() == 1)
        return pass(kSignature, QStringLiteral("signature %1 of %2 verifies with key %3")
                                    .arg(verified + 1)
                                    .arg(envelopes[0].signatures.size())
                                    .arg(keyId));
    return pass(kSignature,
                QStringLiteral("each of the %1 envelopes has a signature that verifies with key %2").arg(envelopes.size()).arg(keyId));
}

// A missing key yields an undefined value, which is no string, so absent, wrongly typed and empty
// members are all refused alike.
bool isNonEmptyString(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty();
}

// What the statement lacks that an in-toto Statement v1 with SLSA
// provenance v1 must hold; empty when it holds all of it.
QString statementProblem(const QByteArray &payload)
{
    QJsonDocument doc;
    QString jsonError;
    if (!dsse::parseJson(payload, &doc, &jsonError))
        return QStringLiteral("the payload is %1").arg(jsonError);
    if (!doc.isObject())
        return QStringLiteral("the payload is not a JSON object");
    const QJsonObject statement = doc.object();
    // toString() turns a missing or non-string member into an empty string, which then fails the
    // comparison below and is reported as "".
    const QString type = statement.value(QStringLiteral("_type")).toString();
    const QString predicateType = statement.value(QStringLiteral("predicateType")).toString();
    if (type != QLatin1String(dsse::kStatementType))
        return QStringLiteral("_type is \"%1\", not %2").arg(type, QLatin1String(dsse::kStatementType));
    if (predicateType != QLatin1String(dsse::kSlsaProvenance))
        return QStringLiteral("predicateType is \"%1\", not %2").arg(predicateType, QLatin1String(dsse::kSlsaProvenance));
    const QJsonValue subjects = statement.value(QStringLiteral("subject"));
    if (!subjects.isArray() || subjects.toArray().isEmpty())
        return QStringLiteral("the statement has no subject");
    // Here a digest need only be an object. Whether it holds a sha256 entry is looked at when the
    // image is searched for.
    for (const QJsonValue &subject : subjects.toArray()) {
        if (!subject.toObject().value(QStringLiteral("digest")).isObject())
            return QStringLiteral("a subject has no digest");
    }
    // SLSA provenance v1: buildDefinition with buildType and
    // externalParameters, runDetails with builder.id.
    const QJsonValue predicate = statement.value(QStringLiteral("predicate"));
    if (!predicate.isObject())
        return QStringLiteral("the statement has no predicate, which SLSA provenance v1 requires");
    // toObject() gives an empty object for anything that is not one, so a missing level needs no
    // test of its own: the lookups below find nothing and report it.
    const QJsonObject build = predicate.toObject().value(QStringLiteral("buildDefinition")).toObject();
    const QJsonObject run = predicate.toObject().value(QStringLiteral("runDetails")).toObject();
    if (!isNonEmptyString(build.value(QStringLiteral("buildType"))) ||
        !build.value(QStringLiteral("externalParameters")).isObject())
        return QStringLiteral("the predicate has no buildDefinition with buildType and externalParameters, which SLSA "
                              "provenance v1 requires");
    if (!isNonEmptyString(run.value(QStringLiteral("builder")).toObject().value(QStringLiteral("id"))))
        return QStringLiteral("the predicate has no runDetails.builder.id, which SLSA provenance v1 requires");
    return QString();
}

} // namespace

std::vector<Check> checkAttestation(const QByteArray &text, const QByteArray &imageSha256, const QByteArray &keyXY,
                                    int curveNid, const std::string &noKeyReason)
{
    QVector<dsse::Envelope> envelopes;
    QString why;
    if (!dsse::readEnvelopes(text, &envelopes, &why)) {
        const QString detail = QStringLiteral("not an attestation: %1").arg(why);
        return {fail(kSignature, detail), fail(kStatement, detail), fail(kSubject, detail)};
    }
    std::vector<Check> checks;
    checks.push_back(signatureCheck(envelopes, keyXY, curveNid, noKeyReason));
    // What an envelope says counts only once it is known who said it: an
    // unverified statement is neither judged nor shown.
    if (checks.back().verdict != Verdict::Pass) {
        const char *detail = "not judged: the attestation's signature does not verify";
        checks.push_back({kStatement, Verdict::NotApplicable, detail});
        checks.push_back({kSubject, Verdict::NotApplicable, detail});
        return checks;
    }

    // The payload type is compared first, and a payload of another type is never parsed as a
    // statement. The first envelope with a problem settles the check for the file.
    for (int e = 0; e < envelopes.size(); ++e) {
        const QString problem = envelopes[e].payloadType != QLatin1String(dsse::kPayloadType)
                                    ? QStringLiteral("the payload type is \"%1\", not %2")
                                          .arg(envelopes[e].payloadType, QLatin1String(dsse::kPayloadType))
                                    : statementProblem(envelopes[e].payload);
        if (!problem.isEmpty()) {
            checks.push_back(fail(kStatement, lineOf(e, envelopes.size()) + problem));
            checks.push_back({kSubject, Verdict::NotApplicable, "not judged: the statement is not one of a release"});
            return checks;
        }
    }
    checks.push_back(pass(kStatement, envelopes.size() == 1
                                          ? QStringLiteral("an in-toto Statement v1 with SLSA provenance v1")
                                          : QStringLiteral("%1 in-toto Statements v1 with SLSA provenance v1")
                                                .arg(envelopes.size())));

    // toHex() writes lower case and the comparison below is exact, so a digest matches in
    // lower-case hex.
    const QString hex = QString::fromLatin1(imageSha256.toHex());
    int subjectCount = 0;
    for (int e = 0; e < envelopes.size(); ++e) {
        // Each payload has already passed statementProblem, so the subject array is taken without
        // further tests.
        const QJsonArray subjects =
            QJsonDocument::fromJson(envelopes[e].payload).object().value(QStringLiteral("subject")).toArray();
        // Summed over the envelopes for the failure message: envelopes with 3 and 2 subjects give
        // "no subject of 5".
        subjectCount += subjects.size();
        for (const QJsonValue &subject : subjects) {
            const QJsonObject s = subject.toObject();
            // Without the test for an empty hash, a subject lacking a sha256 entry, which reads as
            // "", would equal a missing image hash and pass.
            if (!hex.isEmpty() &&
                s.value(QStringLiteral("digest")).toObject().value(QStringLiteral("sha256")).toString() == hex) {
                checks.push_back(pass(kSubject, QStringLiteral("%1the image is subject \"%2\" (SHA-256 %3)")
                                                    .arg(lineOf(e, envelopes.size()),
                                                         s.value(QStringLiteral("name")).toString(), hex)));
                return checks;
            }
        }
    }
    checks.push_back(fail(kSubject, QStringLiteral("no subject of %1 has the image's SHA-256 %2").arg(subjectCount).arg(hex)));
    return checks;
}

} // namespace attestcheck
