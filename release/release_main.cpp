// image_release: builds and signs every image of a release manifest, all or
// nothing. This front end owns the options, the console and the exit status.

#include "commands.h"
#include "exit.h"
#include "key_unlock.h"
#include "manifest.h"
#include "messages.h"
#include "release_report.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace {

const QString ReleaseToolVersion = QStringLiteral(FST_VERSION_TEXT);

constexpr int kMaxOptions = 8;

const QStringList tab_command_name = {
    "-f", "--file", "-n", "--dry-run", "--json", "--export-digests", "--import-signatures",
    "-?", "-h", "--help", "-v", "--version",
};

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
}

// In JSON mode a refusal is one JSON object too, so a pipeline always reads JSON.
[[noreturn]] void finish(const release::ReleaseResult &result)
{
    if (jsonMode) {
        const QByteArray text = release::jsonReport(result);
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    } else {
        release::printReport(result);
    }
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
};

Settings parseCommandLine(const QStringList &args)
{
    std::vector<Commands> commands;
    const SplitStatus split = splitCommands(args, kMaxOptions, commands);
    for (const Commands &c : commands)
        jsonMode = jsonMode || c.is({"--json"});
    if (!jsonMode)
        printBanner(QStringLiteral("Velkor Image Release"), ReleaseToolVersion, 21);
    if (split == SplitStatus::NotAnOption)
        refuse(QString(), QStringLiteral("Argument error. Use -? for help"), true);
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
                                option == QLatin1String("--import-signatures");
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
    }
    if (settings.manifest.isEmpty())
        refuse(QString(), QStringLiteral("the manifest is mandatory: -f <release.toml>"), true);
    if (!settings.exportDir.isEmpty() && !settings.importDir.isEmpty())
        refuse(settings.manifest,
               QStringLiteral("--export-digests and --import-signatures are the two phases of one release: give one"),
               true);
    return settings;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const Settings settings =
        parseCommandLine(takeArguments(argc, argv, QStringLiteral("Velkan Image Release"), ReleaseToolVersion));

    const release::RunKind kind = !settings.exportDir.isEmpty()   ? release::RunKind::ExportDigests
                                  : !settings.importDir.isEmpty() ? release::RunKind::ImportSignatures
                                                                  : release::RunKind::Build;
    const release::ManifestResult manifest = release::loadManifest(settings.manifest, kind);
    if (!manifest.ok()) {
        release::ReleaseResult result = release::refusalResult(settings.manifest, manifest.problems);
        for (const release::Problem &warning : manifest.plan.warnings)
            result.warnings.append(warning.text());
        finish(result);
    }

    // A build decrypts each key file set's private key once, which also
    // settles the position of its signing key.
    release::ReleasePlan plan = manifest.plan;
    if (kind == release::RunKind::Build) {
        QVector<release::Problem> problems;
        const std::vector<release::UnlockedKey> keys = release::unlockKeyFiles(plan, settings.manifest, problems);
        if (!problems.isEmpty())
            finish(release::refusalResult(settings.manifest, problems));
    }

    release::ReleaseResult result = release::planResult(plan);
    result.manifest = settings.manifest;
    if (settings.dryRun)
        finish(result);

    // Building, two-phase export and import come with the image library; until
    // then this program checks and plans releases only, and says so.
    result.ok = false;
    result.dryRun = false;
    result.images.clear();
    result.keySets.clear();
    result.error = QStringLiteral("this build of image_release cannot build images yet: only --dry-run is available");
    finish(result);
}
