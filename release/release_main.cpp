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

const QString ReleaseToolVersion = QStringLiteral(FST_VERSION_TEXT);

constexpr int kMaxOptions = 13;

bool jsonMode = false;

void ShowHelp()
{
    MessageOut("\n", MSG_SUCCESS);
    MessageOut("Available commands:\n\n", MSG_SUCCESS);
    MessageOut("--help       -h   -?    : Show help\n", MSG_INFO);
    MessageOut("--version    -v         : Display this program version\n\n", MSG_INFO);
    MessageOut("--file       -f         : Release manifest (TOML) naming every image and key set\n"
               "                          Syntax: -f <release.toml>\n",
               MSG_INFO);
    MessageOut("--dry-run    -n         : Check the manifest and every file it names, print the plan,\n"
               "                          write nothing\n",
               MSG_INFO);
    MessageOut("--json                  : Print one JSON object instead of text, for build pipelines\n", MSG_INFO);
    MessageOut("--export-digests        : Two-phase signing: build every image with an empty signature\n"
               "                          and write its digest into the folder\n"
               "                          Syntax: --export-digests <Folder>\n",
               MSG_INFO);
    MessageOut("--import-signatures     : Two-phase signing: complete every image with its signature\n"
               "                          from the folder\n"
               "                          Syntax: --import-signatures <Folder>\n",
               MSG_INFO);
    MessageOut("--check-reproducible    : Build every image twice and compare the builds byte for byte;\n"
               "                          a reproducible image that differs fails the release\n",
               MSG_INFO);
    MessageOut("--attest                : Write a signed in-toto statement of the release, signed by this\n"
               "                          key set, into the output folder\n"
               "                          Syntax: --attest <Key_Set>\n",
               MSG_INFO);
    MessageOut("--policy                : Policy file (TOML) of what may be flashed, in place of the\n"
               "                          manifest's policy: a release it refuses writes nothing\n"
               "                          Syntax: --policy <policy.toml>\n",
               MSG_INFO);
    MessageOut("--anchor-header         : Also write every key set's trust anchor into one C header, put in\n"
               "                          place with the images: NAME_ANCHOR[32] and NAME_ANCHOR_WORDS[8]\n"
               "                          Syntax: --anchor-header <anchors.h>\n",
               MSG_INFO);
    MessageOut("--log                   : Record every image in this signing log (instead of the manifest's\n"
               "                          [log] dir) and write each image's proof bundle beside it\n"
               "                          Syntax: --log <Log_Folder>\n",
               MSG_INFO);
}

// In JSON mode a refusal is one JSON object too, so a pipeline always reads JSON.
[[noreturn]] void finish(const release::ReleaseResult &result)
{
    program::beginEnding();
    if (jsonMode)
        program::exit(program::printJsonReport(release::jsonReport(result), result.ok ? 0 : 1));
    release::printReport(result);
    program::exit(result.ok ? 0 : 1);
}

[[noreturn]] void refuse(const QString &manifest, const QString &message, bool withHelp)
{
    if (jsonMode || !withHelp) {
        release::ReleaseResult result;
        result.manifest = manifest;
        result.error = message;
        finish(result);
    }
    MessageOut(QStringLiteral("Error: ") + message + QStringLiteral("\n"), MSG_ERROR);
    ShowHelp();
    program::exit(1);
}

struct Settings {
    QString manifest;
    bool dryRun = false;
    QString exportDir;
    QString importDir;
    bool checkReproducible = false;
    QString attest; // key set name
    QString policy; // --policy: wins over the manifest's
    QString anchorHeader; // the C header of the anchors, empty when not asked for
    QString log;    // --log: the signing log folder
};

Settings parseCommandLine(const QStringList &args)
{
    std::vector<Commands> commands;
    const SplitStatus split = splitCommands(args, kMaxOptions, commands);
    // Every argument: one the split did not reach is an option all the same
    // (no value begins with "-"), and a refusal of the split is JSON too.
    for (const QString &arg : args)
        jsonMode = jsonMode || sameOptionName(arg, "--json");
    // Standard output is kept for the report alone: a closed one stays
    // closed, so that no file the run opens takes its place.
    if (jsonMode)
        program::divertConsoleForJson();
    else
        printBanner(QStringLiteral("Velkor Image Release"), ReleaseToolVersion, 21);
    if (split == SplitStatus::NotAnOption) {
        // The split stopped at the first argument it could not place: after
        // every option and value taken so far.
        int placed = 0;
        for (const Commands &c : commands)
            placed += 1 + c.numberOfValues;
        refuse(QString(),
               QStringLiteral("Argument error: '%1' is not an option (an option begins with \"-\"). Use -? for help")
                   .arg(args.value(placed)),
               true);
    }
    if (split == SplitStatus::TooManyOptions)
        refuse(QString(), QStringLiteral("too many options, at most %1 are accepted").arg(kMaxOptions), true);
    for (const Commands &c : commands) {
        if (!isKnownCommand(tab_command_name, c.name)) {
            if (jsonMode)
                refuse(QString(), QStringLiteral("Invalid command '%1'").arg(c.name), false);
            MessageOut("Error: Invalid command ", MSG_ERROR);
            MessageOut(QStringLiteral("'") + c.name + QStringLiteral("'\n\n"), MSG_INFO);
            ShowHelp();
            program::exit(1);
        }
    }
    for (const Commands &c : commands) {
        if (c.is({"-?", "-h", "--help"})) {
            ShowHelp();
            program::exit(0);
        }
        if (c.is({"-v", "--version"})) {
            MessageOut(QStringLiteral("Version: ") + ReleaseToolVersion + QStringLiteral("\n"), MSG_INFO);
            program::exit(0);
        }
    }

    Settings settings;
    QStringList seen;
    for (const Commands &c : commands) {
        // One spelling per option: the long name stands for both.
        const QString option = c.is({"-f", "--file"})      ? QStringLiteral("--file")
                               : c.is({"-n", "--dry-run"}) ? QStringLiteral("--dry-run")
                                                           : c.name.toLower();
        if (seen.contains(option))
            refuse(settings.manifest, QStringLiteral("%1 is given twice").arg(option), true);
        seen << option;
        const bool takesValue = option == QLatin1String("--file") || option == QLatin1String("--export-digests") ||
                                option == QLatin1String("--import-signatures") || option == QLatin1String("--attest") ||
                                option == QLatin1String("--policy") ||
                                option == QLatin1String("--anchor-header") || option == QLatin1String("--log");
        if (takesValue && c.numberOfValues != 1)
            refuse(settings.manifest, QStringLiteral("%1 takes one value, %2 given").arg(c.name).arg(c.numberOfValues),
                   true);
        if (!takesValue && c.numberOfValues != 0)
            refuse(settings.manifest, QStringLiteral("%1 takes no value").arg(c.name), true);
        if (option == QLatin1String("--file"))
            settings.manifest = c.value();
        else if (option == QLatin1String("--dry-run"))
            settings.dryRun = true;
        else if (option == QLatin1String("--export-digests"))
            settings.exportDir = c.value();
        else if (option == QLatin1String("--import-signatures"))
            settings.importDir = c.value();
        else if (option == QLatin1String("--check-reproducible"))
            settings.checkReproducible = true;
        else if (option == QLatin1String("--attest"))
            settings.attest = c.value();
        else if (option == QLatin1String("--policy"))
            settings.policy = c.value();
        else if (option == QLatin1String("--anchor-header"))
            settings.anchorHeader = c.value();
        else if (option == QLatin1String("--log"))
            settings.log = c.value();
    }
    if (settings.manifest.isEmpty())
        refuse(QString(), QStringLiteral("the manifest is mandatory: -f <release.toml>"), true);
    if (!settings.exportDir.isEmpty() && !settings.importDir.isEmpty())
        refuse(settings.manifest,
               QStringLiteral("--export-digests and --import-signatures are the two phases of one release: give one"),
               true);
    if (settings.checkReproducible && !settings.importDir.isEmpty())
        refuse(settings.manifest,
               QStringLiteral("--check-reproducible builds the images twice: --import-signatures builds none"), true);
    return settings;
}

} // namespace


namespace {

using release::KeySetPlan;
using release::Problem;
using release::Secret;

// A secret typed on the terminal, without echo. In JSON mode the prompt goes
// to standard error, so that standard output stays one JSON object. False
// when standard input ended first.
bool askSecret(const QString &prompt, Secret *out)
{
    QString line;
    bool answered = false;
    {
        // Echo is off before the prompt shows: an answer typed the moment it
        // appears is not echoed either.
        console::EchoOff echoOff;
        if (jsonMode) {
            std::fputs(prompt.toLocal8Bit().constData(), stderr);
            std::fflush(stderr);
        } else {
            MessageOut(prompt, MSG_PROMPT);
        }
        answered = console::readLineUntilEnd(&line);
    }
    if (!answered && !jsonMode)
        console::endOfInput();
    std::fputs("\n", jsonMode ? stderr : stdout);
    QByteArray bytes = line.toUtf8();
    wipe(line);
    out->take(bytes);
    return answered;
}

// The secret of a key set, from where the manifest says.
bool secretOf(const KeySetPlan &set, const QString &what, Secret *out, QString *error)
{
    if (set.secret.kind == release::SecretSource::Kind::Terminal) {
        if (!askSecret(QStringLiteral("Enter the %1 of key set \"%2\": ").arg(what, set.name), out)) {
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
bool openAsking(KeySetPlan &set, const QString &display, keysource::RunSigner *out, QVector<Problem> &problems)
{
    const QString what = QLatin1String(set.source->secretName ? set.source->secretName : "secret");
    Secret secret;
    QString error;
    release::SourcePos where;
    if (!secretOf(set, what, &secret, &error)) {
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
void makeSigners(release::ReleasePlan &plan, release::RunKind kind, const QString &display, Signers *s,
                 QVector<Problem> &problems)
{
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
            if (!opened.signer && !openAsking(set, display, &opened, problems))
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
QStringList checkKeySetsDry(release::ReleasePlan &plan, release::RunKind kind, const QString &display,
                            QVector<Problem> &problems)
{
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
            if (!secretOf(set, QLatin1String(set.source->secretName), &secret, &error)) {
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
        finish(release::refusalResult(settings.manifest, problems));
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
    finish(result);
}

// --anchor-header is refused before anything is built when it cannot be
// written: in a dry run, for a key set name that gives no C identifier (or
// two that give one), and at the path of a file the release reads or writes.
void checkAnchorHeader(const Settings &settings, const release::ReleasePlan &plan, const QString &folder)
{
    const QString &header = settings.anchorHeader;
    if (settings.dryRun)
        refuse(settings.manifest, QStringLiteral("--anchor-header is written with the images: a dry run writes nothing"),
               false);
    QStringList identifiers;
    for (const KeySetPlan &set : plan.keySets) {
        QString why;
        const QString id = release::anchorIdentifier(set.name, &why);
        if (id.isEmpty())
            refuse(settings.manifest, QStringLiteral("--anchor-header: %1").arg(why), false);
        if (identifiers.contains(id))
            refuse(settings.manifest,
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
            refuse(settings.manifest,
                   QStringLiteral("--anchor-header %1 names %2, a file the release reads or writes").arg(header, path),
                   false);
    }
}

int workerCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 16u));
}

} // namespace

int main(int argc, char *argv[])
{
    program::keepClosedStandardStreams();
    const QDateTime started = QDateTime::currentDateTimeUtc();
    QCoreApplication app(argc, argv);
    program::installInterruptCleanup();
    const Settings settings =
        parseCommandLine(takeArguments(argc, argv, QStringLiteral("Velkan Image Release"), ReleaseToolVersion));

    if (jsonMode)
        program::reportInterruptsWith([&](const QString &message) {
            release::ReleaseResult interrupted;
            interrupted.manifest = settings.manifest;
            interrupted.error = message;
            return release::jsonReport(interrupted);
        });

    const release::RunKind kind = !settings.exportDir.isEmpty()   ? release::RunKind::ExportDigests
                                  : !settings.importDir.isEmpty() ? release::RunKind::ImportSignatures
                                                                  : release::RunKind::Build;
    const QString folder = kind == release::RunKind::ExportDigests    ? QDir(settings.exportDir).absolutePath()
                           : kind == release::RunKind::ImportSignatures ? QDir(settings.importDir).absolutePath()
                                                                        : QString();
    const release::ManifestResult manifest = release::loadManifest(settings.manifest, kind, folder, settings.dryRun);
    if (!manifest.ok()) {
        release::ReleaseResult result = release::refusalResult(settings.manifest, manifest.problems);
        for (const release::Problem &warning : manifest.plan.warnings)
            result.warnings.append(warning.text());
        finish(result);
    }

    release::ReleasePlan plan = manifest.plan;
    if (!settings.attest.isEmpty()) {
        plan.attestationKeySet = -1;
        for (int i = 0; i < plan.keySets.size(); ++i) {
            if (plan.keySets[i].name == settings.attest)
                plan.attestationKeySet = i;
        }
        if (plan.attestationKeySet < 0)
            refuse(settings.manifest,
                   QStringLiteral("--attest names key set \"%1\", which the manifest does not define").arg(settings.attest),
                   false);
        if (kind != release::RunKind::Build)
            refuse(settings.manifest,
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
        refuse(settings.manifest,
               QStringLiteral("--log records finished images: give it to the run that imports the signatures"), false);
    if (kind == release::RunKind::ExportDigests)
        plan.logDir = release::PathRef(); // the images are logged when the signatures come back
    if (kind != release::RunKind::Build && plan.attestationKeySet >= 0) {
        plan.warnings.append({settings.manifest, plan.attestation.pos,
                              QStringLiteral("the attestation is signed when the release is built: this two-phase "
                                             "run writes none")});
        plan.attestationKeySet = -1;
    }
    const RunPolicy runPolicy = readRunPolicy(plan, settings);
    if (!settings.anchorHeader.isEmpty())
        checkAnchorHeader(settings, plan, folder);
    if (settings.dryRun) {
        // A dry run of a build still decrypts the key files it can (the
        // password is checked, and the position settled); it asks nothing.
        QVector<release::Problem> problems;
        if (kind == release::RunKind::Build)
            release::openWithoutAsking(plan, settings.manifest, problems); // the keys are freed at once
        const QStringList notChecked = checkKeySetsDry(plan, kind, settings.manifest, problems);
        checkPlanPolicy(plan, runPolicy, settings, problems);
        if (!problems.isEmpty()) {
            release::ReleaseResult result = release::refusalResult(settings.manifest, problems);
            for (const release::Problem &warning : plan.warnings)
                result.warnings.append(warning.text());
            finish(result);
        }
        release::ReleaseResult result = release::planResult(plan);
        result.manifest = settings.manifest;
        runPolicy.note(result, true);
        for (int i = 0; i < result.keySets.size() && i < notChecked.size(); ++i)
            result.keySets[i].notChecked = notChecked[i];
        finish(result);
    }

    {
        // Before any folder is made or secret asked for.
        QVector<release::Problem> problems;
        checkPlanPolicy(plan, runPolicy, settings, problems);
    }
    if (kind == release::RunKind::ImportSignatures && !QFileInfo(folder).isDir())
        refuse(settings.manifest, QStringLiteral("the signature folder %1 does not exist").arg(folder), false);
    if (kind == release::RunKind::ExportDigests && !QDir().mkpath(folder))
        refuse(settings.manifest, QStringLiteral("cannot create the digest folder %1").arg(folder), false);

    Signers signers;
    QVector<release::Problem> problems;
    makeSigners(plan, kind, settings.manifest, &signers, problems);
    // Every secret has been read: the environment's copies go too.
    for (const KeySetPlan &set : plan.keySets) {
        if (set.secret.kind == release::SecretSource::Kind::Environment)
            program::clearEnvironmentVariable(set.secret.variable);
    }
    if (!problems.isEmpty()) {
        signers.clear();
        finish(release::refusalResult(settings.manifest, problems));
    }

    // The folders a build creates for its outputs go again when it fails.
    QStringList created;
    if (kind != release::RunKind::ExportDigests) {
        for (const release::ImagePlan &image : plan.images) {
            for (QString dir = QFileInfo(image.output.path).absolutePath(); !QFileInfo::exists(dir);
                 dir = QFileInfo(dir).absolutePath()) {
                if (!created.contains(dir))
                    created << dir;
            }
        }
    }

    const bool attesting = plan.attestationKeySet >= 0;
    if (attesting) {
        for (QString dir = QFileInfo(plan.attestation.path).absolutePath(); !QFileInfo::exists(dir);
             dir = QFileInfo(dir).absolutePath()) {
            if (!created.contains(dir))
                created << dir;
        }
    }

    QStringList outputs;
    if (kind == release::RunKind::ExportDigests)
        outputs << release::digestsJsonPath(folder);
    else
        for (const release::ImagePlan &image : plan.images)
            outputs << image.output.path;
    if (attesting)
        outputs << plan.attestation.path;
    const QStringList leftovers = program::warnAboutStagingLeftovers(outputs);

    release::LibraryStager builds(kind, folder);
    if (runPolicy.active())
        builds.checkWith(&runPolicy.rules);
    // An export is complete with its digests.json, written with the images.
    release::CommitTail tail;
    if (kind == release::RunKind::ExportDigests)
        tail = [&] {
            QString error;
            const QByteArray json = release::digestsJson(plan, folder, builds.exportedDigests(), &error);
            if (json.isEmpty())
                return imagelib::Status::failure(error);
            QString reason;
            if (!fileio::writeFileAtomically(release::digestsJsonPath(folder), json, fileio::kPublicFileMode, &reason))
                return imagelib::Status::failure(
                    QStringLiteral("cannot write %1: %2").arg(release::digestsJsonPath(folder), reason));
            return imagelib::Status::success();
        };
    // The attestation: signed once every image has passed, staged beside
    // its path, and put in place after the images.
    fileio::StagedFile attestationFile;
    QByteArray attestationSha256;
    release::StagedTail stagedTail;
    if (attesting) {
        stagedTail = [&](const QVector<QByteArray> &imageSha256) {
            const KeySetPlan &set = plan.keySets[plan.attestationKeySet];
            imagelib::DigestSigner *signer = signers.of[static_cast<size_t>(plan.attestationKeySet)].get();
            release::AttestationFacts facts;
            facts.toolVersion = ReleaseToolVersion;
            const QByteArray epoch = qgetenv("SOURCE_DATE_EPOCH");
            facts.startedOn = release::attestationTime(epoch, started);
            facts.finishedOn = release::attestationTime(epoch, QDateTime::currentDateTimeUtc());
            facts.imageSha256 = imageSha256;
            facts.anchors = signers.anchors;
            QByteArray statement;
            QString error;
            if (signer == nullptr)
                return imagelib::Status::failure(
                    QStringLiteral("key set \"%1\" has no signer for the attestation").arg(set.name));
            if (!release::attestationStatement(plan, facts, &statement, &error))
                return imagelib::Status::failure(error);
            imagelib::PublicKeySet keys;
            const imagelib::Status named = signer->publicKeys(set.curveNid(), &keys);
            if (!named || keys.active < 0 || keys.active >= keys.keys.size())
                return imagelib::Status::failure(
                    QStringLiteral("key set \"%1\" names no signing key for the attestation").arg(set.name));
            QByteArray line;
            const imagelib::Status signedOk = release::signAttestation(statement, *signer, keys.keys[keys.active], &line);
            if (!signedOk)
                return signedOk;
            QString reason;
            if (!QDir().mkpath(QFileInfo(plan.attestation.path).absolutePath()) ||
                !attestationFile.stage(plan.attestation.path, line, fileio::kPublicFileMode, &reason))
                return imagelib::Status::failure(
                    QStringLiteral("cannot write the attestation %1: %2").arg(plan.attestation.path, reason));
            attestationSha256 = sha256(line);
            return imagelib::Status::success();
        };
        tail = [&] {
            QString reason;
            if (!attestationFile.commit(&reason))
                return imagelib::Status::failure(
                    QStringLiteral("cannot write the attestation %1: %2").arg(plan.attestation.path, reason));
            return imagelib::Status::success();
        };
    }
    // The anchor header: staged after whatever else is staged, put in place
    // last, with the release.
    fileio::StagedFile headerFile;
    if (!settings.anchorHeader.isEmpty()) {
        const release::StagedTail stageFirst = stagedTail;
        stagedTail = [&, stageFirst](const QVector<QByteArray> &imageSha256) {
            if (stageFirst) {
                const imagelib::Status staged = stageFirst(imageSha256);
                if (!staged)
                    return staged;
            }
            QString reason;
            const QByteArray text =
                release::anchorHeader(signers.anchors, QFileInfo(settings.anchorHeader).completeBaseName(), &reason);
            if (text.isEmpty() || !QDir().mkpath(QFileInfo(settings.anchorHeader).absolutePath()) ||
                !headerFile.stage(settings.anchorHeader, text, fileio::kPublicFileMode, &reason))
                return imagelib::Status::failure(
                    QStringLiteral("cannot write the anchor header %1: %2").arg(settings.anchorHeader, reason));
            return imagelib::Status::success();
        };
        const release::CommitTail commitFirst = tail;
        tail = [&, commitFirst] {
            if (commitFirst) {
                const imagelib::Status committed = commitFirst();
                if (!committed)
                    return committed;
            }
            QString reason;
            if (!headerFile.commit(&reason))
                return imagelib::Status::failure(
                    QStringLiteral("cannot write the anchor header %1: %2").arg(settings.anchorHeader, reason));
            return imagelib::Status::success();
        };
    }
    std::vector<std::unique_ptr<fileio::StagedFile>> proofs;
    QStringList logRepairs;
    release::ReproducibilityCheck checked(builds);
    release::ImageStager &stager = settings.checkReproducible ? static_cast<release::ImageStager &>(checked) : builds;
    // Every image is signed once the staged tail runs: what signs (a token
    // logged in with its PIN, a decrypted key) goes before anything is put
    // in place.
    const release::StagedTail signedAll = [&](const QVector<QByteArray> &imageSha256) {
        const imagelib::Status staged = stagedTail ? stagedTail(imageSha256) : imagelib::Status::success();
        signers.clear();
        return staged;
    };
    release::ReleaseResult result = release::runRelease(
        plan, stager, [&](int keySet) { return signers.of[static_cast<size_t>(keySet)].get(); }, workerCount(),
        signers.anchors, tail, signedAll,
        plan.logDir.given() ? release::logRelease(plan, proofs, logRepairs) : release::LoggedTail());
    result.warnings << logRepairs;
    result.manifest = settings.manifest;
    runPolicy.note(result, !builds.policyRefused());
    // The text run has printed these on standard error already.
    if (jsonMode)
        result.warnings = leftovers + result.warnings;
    if (result.ok && attesting) {
        result.attestation = plan.attestation.path;
        result.attestationSha256 = attestationSha256;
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
        std::sort(created.begin(), created.end(),
                  [](const QString &a, const QString &b) { return a.size() > b.size(); }); // deepest first
        for (const QString &dir : created)
            QDir().rmdir(dir); // only when empty
    }
    signers.clear(); // nothing secret outlives the run
    finish(result);
}
