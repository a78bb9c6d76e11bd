// image_release: builds and signs every image of a release manifest, all or
// nothing. This front end owns the options, the console and the exit status.

#include "attestation.h"
#include "commands.h"
#include "interrupt_cleanup.h"
#include "json_console.h"
#include "exit.h"
#include "key_unlock.h"
#include "leftovers.h"
#include "file_identity.h"
#include "manifest.h"
#include "messages.h"
#include "password_option.h"
#include "release_build.h"
#include "release_log.h"
#include "release_options.h"
#include "release_policy.h"
#include "release_report.h"
#include "release_run.h"
#include "release_signers.h"
#include "console.h"
#include "crypto.h"
#include "filewriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using release::KeySetPlan;
using release::Problem;
using release::Secret;

// A secret typed on the terminal, without echo. In JSON mode the prompt goes
// to standard error, so that standard output stays one JSON object. False
// when standard input ended first.
bool askSecret(const Settings &s, const QString &prompt, Secret *out)
{
    QString line;
    bool answered = false;
    {
        // Echo is off before the prompt shows: an answer typed the moment it
        // appears is not echoed either.
        console::EchoOff echoOff;
        if (s.json) {
            std::fputs(prompt.toLocal8Bit().constData(), stderr);
            std::fflush(stderr);
        } else {
            MessageOut(prompt, MSG_PROMPT);
        }
        answered = console::readLineUntilEnd(&line);
    }
    if (!answered && !s.json)
        console::endOfInput();
    std::fputs("\n", s.json ? stderr : stdout);
    QByteArray bytes = line.toUtf8();
    wipe(line);
    out->take(bytes);
    return answered;
}

// The secret of a key set, from where the manifest says.
bool secretOf(const Settings &s, const KeySetPlan &set, const QString &what, Secret *out, QString *error)
{
    if (set.secret.kind == release::SecretSource::Kind::Terminal) {
        if (!askSecret(s, QStringLiteral("Enter the %1 of key set \"%2\": ").arg(what, set.name), out)) {
            *error = QStringLiteral("standard input ended before the %1 of key set \"%2\" was given")
                         .arg(what, set.name);
            return false;
        }
        if (passwordProblem(out->bytes()) != PasswordProblem::None) {
            *error = QStringLiteral("the %1 of key set \"%2\" must be %3 to %4 characters")
                         .arg(what, set.name)
                         .arg(kMinPasswordLength)
                         .arg(kMaxPasswordLength);
            return false;
        }
        return true;
    }
    if (!release::readSecret(set.secret, out, error)) {
        *error = QStringLiteral("the %1 of key set \"%2\": %3").arg(what, set.name, *error);
        return false;
    }
    return true;
}

// Everything that signs a release, one signer per key set, and the anchors.
struct Signers {
    std::vector<keysource::RunSigner> opened;
    std::vector<std::unique_ptr<imagelib::DigestSigner>> of;
    QVector<release::KeySetResult> anchors;

    // Frees the decrypted keys and closes the tokens; the run ends through
    // program::exit, which runs no destructor of main's.
    void clear()
    {
        of.clear();
        opened.clear();
    }
};

// Opens the set's source, asking its secret on the terminal when the
// manifest says so. False with a problem when it cannot be opened.
bool openAsking(const Settings &settings, KeySetPlan &set, keysource::RunSigner *out, QVector<Problem> &problems)
{
    const QString &display = settings.manifest;
    const QString what = QLatin1String(set.source->secretName ? set.source->secretName : "secret");
    Secret secret;
    QString error;
    release::SourcePos where;
    if (!secretOf(settings, set, what, &secret, &error)) {
        // A secret typed on the terminal has no line: the set's file stands for it.
        where = set.secret.pos.line               ? set.secret.pos
                : release::opensInEveryRun(set) ? set.pos
                                                  : set.file.pos;
        problems.append({display, where, error});
        return false;
    }
    if (!release::openKeySet(set, std::move(secret), out, &where, &error)) {
        problems.append({display, where, error});
        return false;
    }
    return true;
}

// Builds the signers; problems say what stops the release. A build opens
// each set's source once (a key file's decryption settles its position); a
// two-phase run needs only the public keys and the positions, and opens only
// the sources that name their own keys.
void makeSigners(const Settings &settings, release::ReleasePlan &plan, release::RunKind kind, Signers *s,
                 QVector<Problem> &problems)
{
    const QString &display = settings.manifest;
    const bool build = kind == release::RunKind::Build;
    if (build)
        s->opened = release::openWithoutAsking(plan, display, problems);
    s->opened.resize(static_cast<size_t>(plan.keySets.size()));
    s->of.resize(static_cast<size_t>(plan.keySets.size()));
    for (auto it = plan.keySets.begin(); it != plan.keySets.end() && problems.isEmpty(); ++it) {
        KeySetPlan &set = *it;
        const int i = static_cast<int>(it - plan.keySets.begin());
        const auto at = static_cast<size_t>(i);
        keysource::RunSigner &opened = s->opened[at];
        const bool opens = set.source != nullptr && set.source->openForRun != nullptr &&
                           (build || release::opensInEveryRun(set));
        if (!set.usedByImage) {
            // Warned about already: it signs nothing, and nothing is asked for it.
        } else if (opens) {
            if (!opened.signer && !openAsking(settings, set, &opened, problems))
                continue;
            if (build)
                s->of[at] = std::move(opened.signer);
            else // the signature is made elsewhere
                s->of[at] = std::make_unique<release::KnownKeysSigner>(opened.keys, nullptr);
        } else if (!build) {
            const imagelib::PublicKeySet keys = release::fileKeysOf(set);
            if (keys.active < 0) {
                problems.append({display, set.pos,
                                 QStringLiteral("key set \"%1\" has eight keys: a two-phase run reads no private key, "
                                                "so active_keyindex (0 to 7) must say which one signs")
                                     .arg(set.name)});
                continue;
            }
            s->of[at] = std::make_unique<release::KnownKeysSigner>(keys, nullptr);
        } else if (set.source != nullptr && set.source->signerPerImage) {
            // The stager gives each image a signer of its own; this one
            // stands for the set.
            imagelib::Status why;
            s->of[at] = set.source->make(release::setValues(set), &why);
            if (!s->of[at]) {
                problems.append({display, set.pos, QStringLiteral("key set \"%1\": %2").arg(set.name, why.oneLine())});
                continue;
            }
        }
        // A reproducible release needs signers that can promise the same
        // signature twice; a set that cannot must opt out by name.
        QString whyNot;
        if (s->of[at] && s->of[at]->signDeterministically(&whyNot))
            whyNot.clear();
        const QString refusal = release::deterministicRefusal(plan, set, whyNot);
        if (!refusal.isEmpty()) {
            problems.append({display, set.pos, refusal});
            continue;
        }
        const imagelib::PublicKeySet keys = opened.keys.keys.isEmpty() ? release::fileKeysOf(set) : opened.keys;
        release::KeySetResult anchor;
        anchor.name = set.name;
        anchor.algorithm = set.algorithm;
        anchor.keys = set.source && set.source->namesOwnKeys ? set.keyCount() : keys.keys.size();
        anchor.anchor = release::trustAnchor(set.algorithm, keys.keys);
        s->anchors.append(anchor);
    }
}

// What a dry run checks of the key sets beyond the files: it opens each
// source that names its own keys whose secret comes from the environment or
// a file and reads every key (the plan then holds them), and asks nothing.
// Returns, per key set, why it was not checked (empty when it was, or when
// there is nothing more to check); refusals go to problems. Key sets no
// image uses are left alone: nothing of theirs is read.
QStringList checkKeySetsDry(const Settings &settings, release::ReleasePlan &plan, release::RunKind kind,
                            QVector<Problem> &problems)
{
    const QString &display = settings.manifest;
    QStringList notChecked;
    for (KeySetPlan &set : plan.keySets) {
        notChecked << QString();
        QString &note = notChecked.last();
        const bool terminal = set.source != nullptr && set.source->secretName != nullptr &&
                              set.secret.kind == release::SecretSource::Kind::Terminal;
        // The source's own words for why it cannot sign deterministically:
        // refused before any secret is asked for it.
        const QString refusal = release::deterministicRefusal(
            plan, set, kind == release::RunKind::Build && set.source && set.source->nonceReason
                           ? QString::fromLatin1(set.source->nonceReason)
                           : QString());
        if (!refusal.isEmpty()) {
            problems.append({display, set.pos, refusal});
            continue;
        }
        const bool opens = set.source != nullptr && set.source->openForRun != nullptr &&
                           (kind == release::RunKind::Build || release::opensInEveryRun(set));
        if (!set.usedByImage) {
            note = QStringLiteral("no image uses it");
        } else if (opens && terminal) {
            note = QStringLiteral("its %1 is asked on the terminal when the release is built")
                       .arg(QLatin1String(set.source->secretName));
        } else if (opens && set.source->secretName != nullptr && release::environmentUnset(set.secret)) {
            // A pipeline checks its manifest before the secrets are there;
            // the build refuses the set until they are.
            note = QStringLiteral("%1 is not set").arg(set.secret.variable);
        } else if (release::opensInEveryRun(set)) {
            Secret secret;
            QString error;
            if (!secretOf(settings, set, QLatin1String(set.source->secretName), &secret, &error)) {
                problems.append({display, set.secret.pos, error});
                continue;
            }
            keysource::RunSigner opened;
            release::SourcePos where;
            if (!release::openKeySet(set, std::move(secret), &opened, &where, &error)) {
                problems.append({display, where, error});
                continue;
            }
            set.publicKeyXY = opened.keys.keys;
        }
    }
    return notChecked;
}

// The run's policy, read before anything else is checked: a policy that
// cannot be used ends the run.
struct RunPolicy {
    QString path;
    policy::Policy rules;

    bool active() const { return !path.isEmpty(); }
    // The report names the policy applied and whether it held.
    void note(release::ReleaseResult &result, bool held) const
    {
        if (!active())
            return;
        result.policy = rules.file;
        result.policySha256 = rules.sha256;
        result.policyOk = held;
    }
};

RunPolicy readRunPolicy(const release::ReleasePlan &plan, const Settings &settings)
{
    RunPolicy p;
    p.path = release::policyPathOf(plan, settings.policy);
    QVector<Problem> problems;
    if (p.active() && !release::loadReleasePolicy(p.path, plan, settings.manifest, &p.rules, problems))
        finish(settings, release::refusalResult(settings.manifest, problems));
    return p;
}

// The plan's values against the policy; a refusal names each value it refuses.
void checkPlanPolicy(const release::ReleasePlan &plan, const RunPolicy &runPolicy, const Settings &settings,
                     QVector<Problem> &problems)
{
    if (!runPolicy.active())
        return;
    QVector<Problem> broken;
    release::checkPlanAgainstPolicy(plan, runPolicy.rules, settings.manifest, broken);
    if (broken.isEmpty())
        return;
    problems += broken;
    release::ReleaseResult result = release::refusalResult(settings.manifest, problems);
    runPolicy.note(result, false);
    finish(settings, result);
}

// --anchor-header is refused before anything is built when it cannot be
// written: in a dry run, for a key set name that gives no C identifier (or
// two that give one), and at the path of a file the release reads or writes.
void checkAnchorHeader(const Settings &settings, const release::ReleasePlan &plan, const QString &folder)
{
    const QString &header = settings.anchorHeader;
    if (settings.dryRun)
        refuse(settings, QStringLiteral("--anchor-header is written with the images: a dry run writes nothing"),
               false);
    QStringList identifiers;
    for (const KeySetPlan &set : plan.keySets) {
        QString why;
        const QString id = release::anchorIdentifier(set.name, &why);
        if (id.isEmpty())
            refuse(settings, QStringLiteral("--anchor-header: %1").arg(why), false);
        if (identifiers.contains(id))
            refuse(settings,
                   QStringLiteral("--anchor-header: two key sets give the identifier %1: rename one").arg(id), false);
        identifiers << id;
    }
    QStringList taken;
    for (const release::PathRef &in : release::releaseInputs(plan))
        taken << in.path;
    for (const release::ImagePlan &image : plan.images)
        taken << image.output.path;
    if (plan.attestationKeySet >= 0)
        taken << plan.attestation.path;
    if (!settings.exportDir.isEmpty()) {
        taken << release::digestsJsonPath(folder);
        for (const release::ImagePlan &image : plan.images)
            taken << release::preparedPath(folder, image.name) << release::digestPath(folder, image.name);
    }
    for (const QString &path : taken) {
        if (fileio::sameFile(path, header))
            refuse(settings,
                   QStringLiteral("--anchor-header %1 names %2, a file the release reads or writes").arg(header, path),
                   false);
    }
}

int workerCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 16u));
}

release::RunKind runKind(const Settings &s)
{
    return !s.exportDir.isEmpty()   ? release::RunKind::ExportDigests
           : !s.importDir.isEmpty() ? release::RunKind::ImportSignatures
                                    : release::RunKind::Build;
}

// The folder of a two-phase run, as an absolute path; empty for a build.
QString phaseFolder(const Settings &s, release::RunKind kind)
{
    return kind == release::RunKind::ExportDigests      ? QDir(s.exportDir).absolutePath()
           : kind == release::RunKind::ImportSignatures ? QDir(s.importDir).absolutePath()
                                                        : QString();
}

// The manifest's plan with what the command line changes in it; a manifest
// that cannot be used ends the run.
release::ReleasePlan loadPlan(const Settings &settings, release::RunKind kind, const QString &folder)
{
    const release::ManifestResult manifest = release::loadManifest(settings.manifest, kind, folder, settings.dryRun);
    if (!manifest.ok()) {
        release::ReleaseResult result = release::refusalResult(settings.manifest, manifest.problems);
        for (const release::Problem &warning : manifest.plan.warnings)
            result.warnings.append(warning.text());
        finish(settings, result);
    }
    release::ReleasePlan plan = manifest.plan;
    if (!settings.attest.isEmpty()) {
        plan.attestationKeySet = -1;
        for (int i = 0; i < plan.keySets.size(); ++i) {
            if (plan.keySets[i].name == settings.attest)
                plan.attestationKeySet = i;
        }
        if (plan.attestationKeySet < 0)
            refuse(settings,
                   QStringLiteral("--attest names key set \"%1\", which the manifest does not define").arg(settings.attest),
                   false);
        if (kind != release::RunKind::Build)
            refuse(settings,
                   QStringLiteral("--attest signs the release when it is built: a two-phase run writes no attestation"),
                   false);
        plan.keySets[plan.attestationKeySet].usedByImage = true;
        if (plan.attestation.path.isEmpty())
            plan.attestation.path = QDir::cleanPath(plan.outputDir.path + QLatin1Char('/') +
                                                    QLatin1String(release::kDefaultAttestationName));
    }
    if (!settings.log.isEmpty()) {
        plan.logDir.path = QFileInfo(settings.log).absoluteFilePath();
        plan.logKey = release::PathRef();
    }
    if (kind == release::RunKind::ExportDigests && !settings.log.isEmpty())
        refuse(settings,
               QStringLiteral("--log records finished images: give it to the run that imports the signatures"), false);
    if (kind == release::RunKind::ExportDigests)
        plan.logDir = release::PathRef(); // the images are logged when the signatures come back
    if (kind != release::RunKind::Build && plan.attestationKeySet >= 0) {
        plan.warnings.append({settings.manifest, plan.attestation.pos,
                              QStringLiteral("the attestation is signed when the release is built: this two-phase "
                                             "run writes none")});
        plan.attestationKeySet = -1;
    }
    return plan;
}

// A dry run of a build still decrypts the key files it can (the password
// is checked, and the position settled); it asks nothing, writes nothing.
[[noreturn]] void dryRun(const Settings &settings, release::ReleasePlan &plan, release::RunKind kind,
                         const RunPolicy &runPolicy)
{
    QVector<release::Problem> problems;
    if (kind == release::RunKind::Build)
        release::openWithoutAsking(plan, settings.manifest, problems); // the keys are freed at once
    const QStringList notChecked = checkKeySetsDry(settings, plan, kind, problems);
    checkPlanPolicy(plan, runPolicy, settings, problems);
    if (!problems.isEmpty()) {
        release::ReleaseResult result = release::refusalResult(settings.manifest, problems);
        for (const release::Problem &warning : plan.warnings)
            result.warnings.append(warning.text());
        finish(settings, result);
    }
    release::ReleaseResult result = release::planResult(plan);
    result.manifest = settings.manifest;
    runPolicy.note(result, true);
    for (int i = 0; i < result.keySets.size() && i < notChecked.size(); ++i)
        result.keySets[i].notChecked = notChecked[i];
    finish(settings, result);
}

// Opens what signs the release; a key set that cannot be used ends the run.
void openSigners(const Settings &settings, release::ReleasePlan &plan, release::RunKind kind, Signers &signers)
{
    QVector<release::Problem> problems;
    makeSigners(settings, plan, kind, &signers, problems);
    // Every secret has been read: the environment's copies go too.
    for (const KeySetPlan &set : plan.keySets) {
        if (set.secret.kind == release::SecretSource::Kind::Environment)
            program::clearEnvironmentVariable(set.secret.variable);
    }
    if (!problems.isEmpty()) {
        signers.clear();
        finish(settings, release::refusalResult(settings.manifest, problems));
    }
}

// The folders a build creates for its outputs (they go again when it
// fails), deepest first.
QStringList foldersToCreate(const release::ReleasePlan &plan, release::RunKind kind)
{
    QStringList paths;
    if (kind != release::RunKind::ExportDigests) {
        for (const release::ImagePlan &image : plan.images)
            paths << image.output.path;
    }
    if (plan.attestationKeySet >= 0)
        paths << plan.attestation.path;
    QStringList created;
    for (const QString &path : paths) {
        for (QString dir = QFileInfo(path).absolutePath(); !QFileInfo::exists(dir); dir = QFileInfo(dir).absolutePath()) {
            if (!created.contains(dir))
                created << dir;
        }
    }
    std::sort(created.begin(), created.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    return created;
}

// Every file the run puts in place.
QStringList plannedOutputs(const release::ReleasePlan &plan, release::RunKind kind, const QString &folder)
{
    QStringList outputs;
    if (kind == release::RunKind::ExportDigests)
        outputs << release::digestsJsonPath(folder);
    else
        for (const release::ImagePlan &image : plan.images)
            outputs << image.output.path;
    if (plan.attestationKeySet >= 0)
        outputs << plan.attestation.path;
    return outputs;
}

// What the release writes besides its images, staged once every image is
// signed and put in place after them.
struct ExtraOutputs {
    release::CommitTail tail;
    release::StagedTail stagedTail;
    fileio::StagedFile attestationFile;
    QByteArray attestationSha256;
    fileio::StagedFile headerFile;
};

// An export is complete with its digests.json, written with the images.
void addDigests(ExtraOutputs &extra, const release::ReleasePlan &plan, const QString &folder,
                const release::LibraryStager &builds)
{
    extra.tail = [&plan, folder, &builds] {
        QString error;
        const QByteArray json = release::digestsJson(plan, folder, builds.exportedDigests(), &error);
        if (json.isEmpty())
            return imagelib::Status::fail(imagelib::FailureKind::Internal, error);
        QString reason;
        if (!fileio::writeFileAtomically(release::digestsJsonPath(folder), json, fileio::kPublicFileMode, &reason))
            return imagelib::Status::fail(imagelib::FailureKind::Output,
                QStringLiteral("cannot write %1: %2").arg(release::digestsJsonPath(folder), reason));
        return imagelib::Status::success();
    };
}

// The attestation: signed once every image has passed, staged beside its
// path, and put in place after the images.
imagelib::Status stageAttestation(ExtraOutputs &extra, const release::ReleasePlan &plan, Signers &signers,
                                  const QDateTime &started, const QVector<QByteArray> &imageSha256)
{
    const KeySetPlan &set = plan.keySets[plan.attestationKeySet];
    imagelib::DigestSigner *signer = signers.of[static_cast<size_t>(plan.attestationKeySet)].get();
    release::AttestationFacts facts;
    facts.toolVersion = releaseToolVersion();
    const QByteArray epoch = qgetenv("SOURCE_DATE_EPOCH");
    facts.startedOn = release::attestationTime(epoch, started);
    facts.finishedOn = release::attestationTime(epoch, QDateTime::currentDateTimeUtc());
    facts.imageSha256 = imageSha256;
    facts.anchors = signers.anchors;
    QByteArray statement;
    QString error;
    if (signer == nullptr)
        return imagelib::Status::fail(imagelib::FailureKind::Key,
                                      QStringLiteral("key set \"%1\" has no signer for the attestation").arg(set.name));
    if (!release::attestationStatement(plan, facts, &statement, &error))
        return imagelib::Status::fail(imagelib::FailureKind::Internal, error);
    imagelib::PublicKeySet keys;
    const imagelib::Status named = signer->publicKeys(set.curveNid(), &keys);
    if (!named || keys.active < 0 || keys.active >= keys.keys.size())
        return imagelib::Status::fail(imagelib::FailureKind::Key,
            QStringLiteral("key set \"%1\" names no signing key for the attestation").arg(set.name));
    QByteArray line;
    const imagelib::Status signedOk = release::signAttestation(statement, *signer, keys.keys[keys.active], &line);
    if (!signedOk)
        return signedOk;
    QString reason;
    if (!QDir().mkpath(QFileInfo(plan.attestation.path).absolutePath()) ||
        !extra.attestationFile.stage(plan.attestation.path, line, fileio::kPublicFileMode, &reason))
        return imagelib::Status::fail(imagelib::FailureKind::Output,
            QStringLiteral("cannot write the attestation %1: %2").arg(plan.attestation.path, reason));
    extra.attestationSha256 = sha256(line);
    return imagelib::Status::success();
}

void addAttestation(ExtraOutputs &extra, const release::ReleasePlan &plan, Signers &signers, const QDateTime &started)
{
    extra.stagedTail = [&extra, &plan, &signers, started](const QVector<QByteArray> &imageSha256) {
        return stageAttestation(extra, plan, signers, started, imageSha256);
    };
    extra.tail = [&extra, &plan] {
        QString reason;
        if (!extra.attestationFile.commit(&reason))
            return imagelib::Status::fail(imagelib::FailureKind::Output,
                QStringLiteral("cannot write the attestation %1: %2").arg(plan.attestation.path, reason));
        return imagelib::Status::success();
    };
}

// The anchor header: staged after whatever else is staged, put in place
// last, with the release.
void addAnchorHeader(ExtraOutputs &extra, const Settings &settings, const Signers &signers)
{
    const release::StagedTail stageFirst = extra.stagedTail;
    const QString &path = settings.anchorHeader;
    extra.stagedTail = [&extra, &path, &signers, stageFirst](const QVector<QByteArray> &imageSha256) {
        if (stageFirst) {
            const imagelib::Status staged = stageFirst(imageSha256);
            if (!staged)
                return staged;
        }
        QString reason;
        const QByteArray text = release::anchorHeader(signers.anchors, QFileInfo(path).completeBaseName(), &reason);
        if (text.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()) ||
            !extra.headerFile.stage(path, text, fileio::kPublicFileMode, &reason))
            return imagelib::Status::fail(imagelib::FailureKind::Output,
                                          QStringLiteral("cannot write the anchor header %1: %2").arg(path, reason));
        return imagelib::Status::success();
    };
    const release::CommitTail commitFirst = extra.tail;
    extra.tail = [&extra, &path, commitFirst] {
        if (commitFirst) {
            const imagelib::Status committed = commitFirst();
            if (!committed)
                return committed;
        }
        QString reason;
        if (!extra.headerFile.commit(&reason))
            return imagelib::Status::fail(imagelib::FailureKind::Output,
                                          QStringLiteral("cannot write the anchor header %1: %2").arg(path, reason));
        return imagelib::Status::success();
    };
}

// Builds, signs and puts in place every image (or its prepared form and
// digest), all or nothing.
release::ReleaseResult buildRelease(const Settings &settings, release::ReleasePlan &plan, release::RunKind kind,
                                    const QString &folder, const RunPolicy &runPolicy, Signers &signers,
                                    const QDateTime &started)
{
    const QStringList created = foldersToCreate(plan, kind);
    const QStringList leftovers = program::warnAboutStagingLeftovers(plannedOutputs(plan, kind, folder));
    release::LibraryStager builds(kind, folder);
    if (runPolicy.active())
        builds.checkWith(&runPolicy.rules);
    ExtraOutputs extra;
    if (kind == release::RunKind::ExportDigests)
        addDigests(extra, plan, folder, builds);
    const bool attesting = plan.attestationKeySet >= 0;
    if (attesting)
        addAttestation(extra, plan, signers, started);
    if (!settings.anchorHeader.isEmpty())
        addAnchorHeader(extra, settings, signers);
    std::vector<std::unique_ptr<fileio::StagedFile>> proofs;
    QStringList logRepairs;
    release::ReproducibilityCheck checked(builds);
    release::ImageStager &stager = settings.checkReproducible ? static_cast<release::ImageStager &>(checked) : builds;
    // Every image is signed once the staged tail runs: what signs (a token
    // logged in with its PIN, a decrypted key) goes before anything is put
    // in place.
    const release::StagedTail signedAll = [&](const QVector<QByteArray> &imageSha256) {
        const imagelib::Status staged = extra.stagedTail ? extra.stagedTail(imageSha256) : imagelib::Status::success();
        signers.clear();
        return staged;
    };
    release::ReleaseResult result = release::runRelease(
        plan, stager, [&](int keySet) { return signers.of[static_cast<size_t>(keySet)].get(); }, workerCount(),
        signers.anchors, extra.tail, signedAll,
        plan.logDir.given() ? release::logRelease(plan, proofs, logRepairs) : release::LoggedTail());
    result.warnings << logRepairs;
    result.manifest = settings.manifest;
    runPolicy.note(result, !builds.policyRefused());
    // The text run has printed these on standard error already.
    if (settings.json)
        result.warnings = leftovers + result.warnings;
    if (result.ok && attesting) {
        result.attestation = plan.attestation.path;
        result.attestationSha256 = extra.attestationSha256;
    }
    if (settings.checkReproducible) {
        for (release::ImageResult &image : result.images)
            image.reproducible = checked.verdict(image.name);
    }
    if (result.ok && kind == release::RunKind::ExportDigests) {
        result.exportFolder = folder;
        for (int i = 0; i < result.images.size(); ++i)
            result.images[i].output = release::preparedPath(folder, plan.images[i].name);
    }
    if (!result.ok) {
        for (const QString &dir : created)
            QDir().rmdir(dir); // only when empty
    }
    signers.clear(); // nothing secret outlives the run
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    program::keepClosedStandardStreams();
    const QDateTime started = QDateTime::currentDateTimeUtc();
    QCoreApplication app(argc, argv);
    program::installInterruptCleanup();
    const Settings settings =
        parseCommandLine(takeArguments(argc, argv, QStringLiteral("Velkan Image Release"), releaseToolVersion()));

    if (settings.json)
        program::reportInterruptsWith([&settings](const QString &message) {
            release::ReleaseResult interrupted;
            interrupted.manifest = settings.manifest;
            interrupted.error = message;
            return release::jsonReport(interrupted);
        });

    const release::RunKind kind = runKind(settings);
    const QString folder = phaseFolder(settings, kind);
    release::ReleasePlan plan = loadPlan(settings, kind, folder);
    const RunPolicy runPolicy = readRunPolicy(plan, settings);
    if (!settings.anchorHeader.isEmpty())
        checkAnchorHeader(settings, plan, folder);
    if (settings.dryRun)
        dryRun(settings, plan, kind, runPolicy);
    {
        // Before any folder is made or secret asked for.
        QVector<release::Problem> problems;
        checkPlanPolicy(plan, runPolicy, settings, problems);
    }
    if (kind == release::RunKind::ImportSignatures && !QFileInfo(folder).isDir())
        refuse(settings, QStringLiteral("the signature folder %1 does not exist").arg(folder), false);
    if (kind == release::RunKind::ExportDigests && !QDir().mkpath(folder))
        refuse(settings, QStringLiteral("cannot create the digest folder %1").arg(folder), false);

    Signers signers;
    openSigners(settings, plan, kind, signers);
    finish(settings, buildRelease(settings, plan, kind, folder, runPolicy, signers, started));
}
