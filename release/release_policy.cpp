/*
 * Judges a release by its policy at two moments: the planned values first, where each failed check
 * becomes a Problem at a manifest position, and later the report of a built image, where the
 * failed checks are joined into one Policy failure. Both passes run policy::checkImage over facts
 * about the image and share the wording of brokenRule. The policy has to be loaded before either,
 * since both take it parsed.
 */
#include "release_policy.h"

#include "release_build.h"

#include <QDir>
#include <QFileInfo>

namespace release {

namespace {

// The manifest key whose value a broken rule is about, in the order to try.
QStringList valueKeysOf(const std::string &check)
{
    // The names must equal those checkImage gives its checks. One not listed yields an empty list,
    // so its problem falls back to the image's own position.
    const QMap<QString, QStringList> keys = {
        {"policy type", {"type"}},
        {"policy signed", {"option_flags", "keyset"}},
        {"policy header_version", {"header_version", "keyset"}},
        {"policy algorithm", {"keyset"}},
        {"policy anchor", {"keyset"}},
        {"policy revoked key", {"keyset"}},
        {"policy image_version", {"image_version"}},
        {"policy load_address", {"load_address"}},
        {"policy entry_point", {"entry_point"}},
        {"policy encrypted", {"option_flags"}},
    };
    return keys.value(QString::fromStdString(check));
}

// The first listed key the manifest states wins: a header_version refusal points at keyset when
// only that is written.
SourcePos positionOf(const ImagePlan &image, const std::string &check)
{
    for (const QString &key : valueKeysOf(check)) {
        if (image.valuePos.contains(key))
            return image.valuePos.value(key);
    }
    if (check == "policy max_size" && image.input.given())
        return image.input.pos;
    return image.pos;
}

QString brokenRule(const policy::Policy &rules, const ImagePlan &image, const imagecheck::Check &c)
{
    return QStringLiteral("image \"%1\" breaks the policy %2: %3: %4")
        .arg(image.name, rules.file, QString::fromStdString(c.name), QString::fromStdString(c.detail));
}

} // namespace

QString policyPathOf(const ReleasePlan &plan, const QString &commandLine)
{
    return !commandLine.isEmpty() ? commandLine : plan.policy.path;
}

bool loadReleasePolicy(const QString &path, const ReleasePlan &plan, const QString &display, policy::Policy *out,
                       QVector<Problem> &problems)
{
    const policy::ReadResult read = policy::loadPolicy(path);
    // A --policy path equal to the manifest's counts as the manifest's too; given() keeps two
    // empty paths from matching.
    const bool fromManifest = plan.policy.given() && path == plan.policy.path;
    for (const policy::Problem &p : read.problems) {
        if (p.unreadable && fromManifest)
            problems.append({display, plan.policy.pos, QStringLiteral("policy %1: %2").arg(path, p.message)});
        else
            problems.append({p.file, {p.line, p.column}, p.message});
    }
    // On failure *out keeps its old value, so callers must look at the result first.
    if (read.ok())
        *out = read.policy;
    return read.ok();
}

void checkPlanAgainstPolicy(const ReleasePlan &plan, const policy::Policy &rules, const QString &display,
                            QVector<Problem> &problems)
{
    for (const ImagePlan &image : plan.images) {
        const KeySetPlan *set = plan.keySetOf(image);
        const imagelib::ImageSettings settings = settingsOf(image, set);
        policy::ImageFacts facts =
            policy::settingsFacts(settings, imagelib::flagsPlan(image.headerVersion, image.optionFlags));
        // Without a settled position or loaded keys, the key facts stay out and only the settings
        // are judged.
        if (set != nullptr && set->position && !set->publicKeyXY.isEmpty())
            facts = policy::withKeys(facts, imagelib::PublicKeySet {set->publicKeyXY, *set->position});
        for (const imagecheck::Check &c : policy::checkImage(rules, facts)) {
            if (c.verdict == imagecheck::Verdict::Fail)
                problems.append({display, positionOf(image, c.name), brokenRule(rules, image, c)});
        }
    }
}

imagelib::Status checkBuiltImage(const policy::Policy &rules, const ImagePlan &image,
                                 const imagecheck::Report &report)
{
    QStringList broken;
    for (const imagecheck::Check &c : policy::checkImage(rules, policy::factsOf(report))) {
        if (c.verdict == imagecheck::Verdict::Fail)
            broken << brokenRule(rules, image, c);
    }
    return broken.isEmpty() ? imagelib::Status::success()
                            : imagelib::Status::fail(imagelib::FailureKind::Policy, broken.join(QStringLiteral("; ")));
}

} // namespace release
