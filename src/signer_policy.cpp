#include "signer_policy.h"

#include "signer.h"

#include "messages.h"

namespace {

// The failed checks as the error lines of a refusal, or nothing.
QString refusalOf(const std::vector<imagecheck::Check> &checks)
{
    QString lines;
    for (const imagecheck::Check &c : checks) {
        if (c.verdict == imagecheck::Verdict::Fail)
            lines += QStringLiteral("Error: %1: %2\n").arg(QString::fromStdString(c.name), QString::fromStdString(c.detail));
    }
    return lines;
}

QString notWritten(const policy::Policy &rules)
{
    return QStringLiteral("Error: the policy %1 refuses this image: nothing was written\n").arg(rules.file);
}

// Ends the run (exit 1) when facts break a rule of the policy.
void refuseBroken(const policy::Policy &rules, const policy::ImageFacts &facts)
{
    const QString refusal = refusalOf(policy::checkImage(rules, facts));
    if (refusal.isEmpty())
        return;
    MessageOut(refusal + notWritten(rules), MSG_ERROR);
    exitSign(1);
}

} // namespace

SignerPolicy loadSignerPolicy(const QString &path)
{
    SignerPolicy p;
    if (path.isEmpty())
        return p;
    const policy::ReadResult read = policy::loadPolicy(path);
    if (!read.ok()) {
        for (const policy::Problem &problem : read.problems)
            MessageOut(QStringLiteral("Error: ") + problem.text() + QStringLiteral("\n"), MSG_ERROR);
        exitSign(1);
    }
    p.active = true;
    p.rules = read.policy;
    return p;
}

void checkSettingsAgainstPolicy(SignerPolicy &p, const imagelib::ImageSettings &settings,
                                const imagelib::ImagePlan &plan)
{
    if (!p.active)
        return;
    p.known = policy::settingsFacts(settings, plan);
    refuseBroken(p.rules, p.known);
}

void addPolicyChecks(const SignerPolicy &p, imagelib::ImageRequest &request)
{
    if (!p.active)
        return;
    const auto judged = [&p](const policy::ImageFacts &facts) {
        const QString refusal = refusalOf(policy::checkImage(p.rules, facts));
        return refusal.isEmpty() ? imagelib::Status::success()
                                 : imagelib::Status::failure(refusal + notWritten(p.rules));
    };
    request.keysNamed = [&p, judged](const imagelib::PublicKeySet &keys) {
        return judged(policy::withKeys(p.known, keys));
    };
    request.stagedChecked = [judged](const imagecheck::Report &report) { return judged(policy::factsOf(report)); };
}

void checkPreparedAgainstPolicy(const QString &path, const imagecheck::Report &prepared)
{
    const SignerPolicy p = loadSignerPolicy(path);
    if (!p.active)
        return;
    refuseBroken(p.rules, policy::factsOf(prepared));
}
