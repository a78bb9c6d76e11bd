/*
 * Turns a signing log's proof bundle into three report lines. The verifier key is parsed first,
 * then the bundle, and the proof itself is checked only once both have parsed.
 */
#include "log_proof_check.h"

#include "signing_log.h"

namespace logcheck {

std::vector<imagecheck::Check> checkLogProof(const QByteArray &bundleJson, const QByteArray &verifierKey,
                                             const QByteArray &imageSha256)
{
    // Input that cannot be parsed still yields all three lines, each failed with the same reason,
    // so callers get the same names in the same order as below.
    const auto allFail = [](const QString &why) {
        std::vector<imagecheck::Check> checks;
        for (const char *name : {"log record", "log inclusion", "log checkpoint"})
            checks.push_back({name, imagecheck::Verdict::Fail, why.toStdString()});
        return checks;
    };
    signlog::VerifierKey key;
    QString why;
    if (!signlog::parseVerifierKey(verifierKey, &key, &why))
        return allFail(QStringLiteral("the log verifier key cannot be used: ") + why);
    signlog::ProofBundle bundle;
    if (!signlog::parseProofBundle(bundleJson, &bundle, &why))
        return allFail(why);
    // toHex gives lowercase digits, two per byte, so a 32-byte digest is passed as 64 characters.
    const signlog::ProofVerdict v = signlog::checkProofBundle(bundle, imageSha256.toHex(), key);
    const auto check = [](const char *name, const signlog::ProofCheck &c) {
        return imagecheck::Check{name, c.ok ? imagecheck::Verdict::Pass : imagecheck::Verdict::Fail,
                                 c.detail.toStdString()};
    };
    return {check("log record", v.record), check("log inclusion", v.inclusion),
            check("log checkpoint", v.checkpoint)};
}

} // namespace logcheck
