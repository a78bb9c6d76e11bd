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

bool verifiesDer(EVP_PKEY *key, const QByteArray &message, const QByteArray &der)
{
    ossl::MdCtx md(EVP_MD_CTX_new());
    const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char *>(der.constData()),
                                     static_cast<size_t>(der.size()),
                                     reinterpret_cast<const unsigned char *>(message.constData()),
                                     static_cast<size_t>(message.size())) == 1;
    ERR_clear_error();
    return ok;
}

Check signatureCheck(const dsse::Envelope &envelope, const QByteArray &keyXY, int curveNid,
                     const std::string &noKeyReason)
{
    if (keyXY.isEmpty())
        return fail(kSignature, QString::fromStdString(noKeyReason));
    QString error;
    const ossl::PKey key = publicKeyFromXY(curveNid, keyXY, error);
    if (!key)
        return fail(kSignature, QStringLiteral("the attestation key cannot be used: %1").arg(error));
    const QByteArray pae = dsse::preAuthEncoding(envelope.payloadType.toUtf8(), envelope.payload);
    const QString keyId = dsse::keyIdOf(keyXY);
    for (int i = 0; i < envelope.signatures.size(); ++i) {
        if (verifiesDer(key.get(), pae, envelope.signatures[i].sig))
            return pass(kSignature, QStringLiteral("signature %1 of %2 verifies with key %3")
                                        .arg(i + 1)
                                        .arg(envelope.signatures.size())
                                        .arg(keyId));
    }
    return fail(kSignature, QStringLiteral("no signature of the envelope verifies with key %1").arg(keyId));
}

} // namespace

std::vector<Check> checkAttestation(const QByteArray &text, const QByteArray &imageSha256, const QByteArray &keyXY,
                                    int curveNid, const std::string &noKeyReason)
{
    dsse::Envelope envelope;
    QString why;
    if (!dsse::readEnvelope(text, &envelope, &why)) {
        const QString detail = QStringLiteral("not an attestation: %1").arg(why);
        return {fail(kSignature, detail), fail(kStatement, detail), fail(kSubject, detail)};
    }
    std::vector<Check> checks;
    checks.push_back(signatureCheck(envelope, keyXY, curveNid, noKeyReason));

    QJsonDocument doc;
    QString jsonError;
    const bool parsed = dsse::parseJson(envelope.payload, &doc, &jsonError);
    const QJsonObject statement = doc.object();
    const QString type = statement.value(QStringLiteral("_type")).toString();
    const QString predicate = statement.value(QStringLiteral("predicateType")).toString();
    if (envelope.payloadType != QLatin1String(dsse::kPayloadType))
        checks.push_back(fail(kStatement, QStringLiteral("the payload type is \"%1\", not %2")
                                              .arg(envelope.payloadType, QLatin1String(dsse::kPayloadType))));
    else if (!parsed)
        checks.push_back(fail(kStatement, QStringLiteral("the payload is %1").arg(jsonError)));
    else if (!doc.isObject())
        checks.push_back(fail(kStatement, QStringLiteral("the payload is not a JSON object")));
    else if (type != QLatin1String(dsse::kStatementType))
        checks.push_back(fail(kStatement, QStringLiteral("_type is \"%1\", not %2")
                                              .arg(type, QLatin1String(dsse::kStatementType))));
    else if (predicate != QLatin1String(dsse::kSlsaProvenance))
        checks.push_back(fail(kStatement, QStringLiteral("predicateType is \"%1\", not %2")
                                              .arg(predicate, QLatin1String(dsse::kSlsaProvenance))));
    else
        checks.push_back(pass(kStatement, QStringLiteral("an in-toto Statement v1 with SLSA provenance v1")));

    const QString hex = QString::fromLatin1(imageSha256.toHex());
    const QJsonArray subjects = statement.value(QStringLiteral("subject")).toArray();
    QString found;
    bool matched = false;
    for (const QJsonValue &subject : subjects) {
        const QJsonObject s = subject.toObject();
        if (!matched && s.value(QStringLiteral("digest")).toObject().value(QStringLiteral("sha256")).toString() == hex) {
            matched = true;
            found = s.value(QStringLiteral("name")).toString();
        }
    }
    if (!hex.isEmpty() && matched)
        checks.push_back(pass(kSubject, QStringLiteral("the image is subject \"%1\" (SHA-256 %2)").arg(found, hex)));
    else
        checks.push_back(fail(kSubject, QStringLiteral("no subject of %1 has the image's SHA-256 %2")
                                            .arg(subjects.size())
                                            .arg(hex)));
    return checks;
}

} // namespace attestcheck
