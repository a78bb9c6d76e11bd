/*
 * Holds a signing run to one loaded policy at several points and turns each broken rule into an
 * error message. Loading comes first; the settings check then stores its facts in SignerPolicy,
 * and the key check hooked into the request adds the public keys to those stored facts, so the
 * settings must be checked before staging runs. A refusal of the settings or of a prepared image
 * ends the run through exitSign, while one met during staging goes back as a failed Status.
 */
#include "signer_policy.h"

#include "signer.h"

#include "messages.h"

namespace {

// A refusal: one error line per broken rule, in the verifier's words, then
// what became of the image. Empty when every rule holds.
std::vector<imagelib::Message> refusalOf(const policy::Policy &rules, const policy::ImageFacts &facts)
{
    std::vector<imagelib::Message> lines;
    for (const imagecheck::Check &c : policy::checkImage(rules, facts)) {
        if (c.verdict == imagecheck::Verdict::Fail)
            lines.push_back({MSG_ERROR, false,
                             QStringLiteral("%1: %2").arg(QString::fromStdString(c.name), QString::fromStdString(c.detail)),
                             QByteArray(), true});
    }
    // Must stay the last line: addPolicyChecks takes refusal.back() as the sentence of its Status.
    if (!lines.empty())
        lines.push_back({MSG_ERROR, false,
                         QStringLiteral("the policy %1 refuses this image: nothing was written").arg(rules.file),
                         QByteArray(), true});
    return lines;
}

// Ends the run (exit 1) when facts break a rule of the policy.
void refuseBroken(SignerRun &run, const policy::Policy &rules, const policy::ImageFacts &facts)
{
    const std::vector<imagelib::Message> refusal = refusalOf(rules, facts);
    if (refusal.empty())
        return;
    for (const imagelib::Message &m : refusal)
        run.result.record.sink().write(m);
    exitSign(1);
}

} // namespace

SignerPolicy loadSignerPolicy(SignerRun &run, const QString &path)
{
    SignerPolicy p;
    if (path.isEmpty())
        return p;
    const policy::ReadResult read = policy::loadPolicy(path);
    if (!read.ok()) {
        // Each problem is reported before the run ends, so one run shows what a user has to
        // correct in the policy.
        for (const policy::Problem &problem : read.problems)
            run.result.record.sayErrorLine(problem.text());
        exitSign(1);
    }
    p.active = true;
    p.rules = read.policy;
    return p;
}

void checkSettingsAgainstPolicy(SignerRun &run, SignerPolicy &p, const imagelib::ImageSettings &settings,
                                const imagelib::ImagePlan &plan)
{
    if (!p.active)
        return;
    p.known = policy::settingsFacts(settings, plan);
    refuseBroken(run, p.rules, p.known);
}

void addPolicyChecks(const SignerPolicy &p, imagelib::ImageRequest &request)
{
    if (!p.active)
        return;
    // Both callbacks hold a copy of this lambda, but the lambda refers to p, so the caller's
    // SignerPolicy must outlive the request.
    const auto judged = [&p](const policy::ImageFacts &facts) {
        std::vector<imagelib::Message> refusal = refusalOf(p.rules, facts);
        if (refusal.empty())
            return imagelib::Status::success();
        // What became of the image is the sentence; every broken rule is told.
        imagelib::Status refused = imagelib::Status::fail(imagelib::FailureKind::Policy, refusal.back().text, p.rules.file);
        // Moved only after refusal.back() has been read for the sentence above.
        refused.messages = std::move(refusal);
        return refused;
    };
    request.keysNamed = [&p, judged](const imagelib::PublicKeySet &keys) {
        return judged(policy::withKeys(p.known, keys));
    };
    request.stagedChecked = [judged](const imagecheck::Report &report) { return judged(policy::factsOf(report)); };
}

void checkPreparedAgainstPolicy(SignerRun &run, const QString &path, const imagecheck::Report &prepared)
{
    const SignerPolicy p = loadSignerPolicy(run, path);
    if (p.active)
        refuseBroken(run, p.rules, policy::factsOf(prepared));
}
