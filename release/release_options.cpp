// image_release's command line: its option table and help, the one
// settings value a run uses, and the end of a run as text or JSON.
#include "release_options.h"

#include "commands.h"
#include "exit.h"
#include "json_console.h"
#include "messages.h"
#include "option_table.h"

#include <algorithm>
#include <iterator>
#include <vector>

// Turns the arguments of a run into one Settings value and ends the run with a report and an exit
// status. parseCommandLine splits the arguments, settles JSON or text output, lets the shared
// option code deal with help, version and unknown names, and then fills the settings and checks
// them against each other. The option table drives the lookup, the help text and the value counts
// alike. A bad command line goes to refuse, which ends the run through program::exit, so the
// parsing code carries on after each check as if it had passed. JSON mode has to be known before
// the first refusal, because it decides the form the refusal takes.
QString releaseToolVersion()
{
    return QStringLiteral(FST_VERSION_TEXT);
}

namespace {

// The table holds twelve different options, so a command line that gives each of them once stays
// within this limit.
constexpr int kMaxOptions = 13;

// A new option that carries a setting needs an enumerator here, a row in the table and a case in
// takeValue. Without the case it would be accepted and then dropped by the default branch.
enum class Opt {
    Help,
    Version,
    File,
    DryRun,
    Json,
    ExportDigests,
    ImportSignatures,
    CheckReproducible,
    Attest,
    Policy,
    AnchorHeader,
    Log,
};

// In the order of the help. Help and version end the run before any value
// is looked at.
constexpr cli::Option<Opt> kOptionRows[] = {
    {Opt::Help, {"-?", "-h", "--help"}, cli::kAnyValues, "--help       -h   -?    : Show help\n"},
    {Opt::Version, {"-v", "--version"}, cli::kAnyValues, "--version    -v         : Display this program version\n\n"},
    {Opt::File, {"-f", "--file"}, cli::kOneValue,
     "--file       -f         : Release manifest (TOML) naming every image and key set\n"
     "                          Syntax: -f <release.toml>\n"},
    {Opt::DryRun, {"-n", "--dry-run"}, cli::kNoValue,
     "--dry-run    -n         : Check the manifest and every file it names, print the plan,\n"
     "                          write nothing\n"},
    {Opt::Json, {"--json"}, cli::kNoValue,
     "--json                  : Print one JSON object instead of text, for build pipelines\n"},
    {Opt::ExportDigests, {"--export-digests"}, cli::kOneValue,
     "--export-digests        : Two-phase signing: build every image with an empty signature\n"
     "                          and write its digest into the folder\n"
     "                          Syntax: --export-digests <Folder>\n"},
    {Opt::ImportSignatures, {"--import-signatures"}, cli::kOneValue,
     "--import-signatures     : Two-phase signing: complete every image with its signature\n"
     "                          from the folder\n"
     "                          Syntax: --import-signatures <Folder>\n"},
    {Opt::CheckReproducible, {"--check-reproducible"}, cli::kNoValue,
     "--check-reproducible    : Build every image twice and compare the builds byte for byte;\n"
     "                          a reproducible image that differs fails the release\n"},
    {Opt::Attest, {"--attest"}, cli::kOneValue,
     "--attest                : Write a signed in-toto statement of the release, signed by this\n"
     "                          key set, into the output folder\n"
     "                          Syntax: --attest <Key_Set>\n"},
    {Opt::Policy, {"--policy"}, cli::kOneValue,
     "--policy                : Policy file (TOML) of what may be flashed, in place of the\n"
     "                          manifest's policy: a release it refuses writes nothing\n"
     "                          Syntax: --policy <policy.toml>\n"},
    {Opt::AnchorHeader, {"--anchor-header"}, cli::kOneValue,
     "--anchor-header         : Also write every key set's trust anchor into one C header, put in\n"
     "                          place with the images: NAME_ANCHOR[32] and NAME_ANCHOR_WORDS[8]\n"
     "                          Syntax: --anchor-header <anchors.h>\n"},
    {Opt::Log, {"--log"}, cli::kOneValue,
     "--log                   : Record every image in this signing log (instead of the manifest's\n"
     "                          [log] dir) and write each image's proof bundle beside it\n"
     "                          Syntax: --log <Log_Folder>\n"},
};
// The row count comes from the array itself, so adding a row needs no number changed here.
constexpr cli::OptionTable<Opt, std::size(kOptionRows)> kOptions(kOptionRows);

void printHelp()
{
    MessageOut("\n", MSG_SUCCESS);
    MessageOut("Available commands:\n\n", MSG_SUCCESS);
    kOptions.printHelpLines();
}

// The name a refusal of a repeated option gives: its long spelling, which
// stands for every spelling of the option.
QString longName(const cli::Option<Opt> &row)
{
    // The last spelling that is not null wins, so each row must list its long spelling last:
    // {"-f", "--file"} gives "--file".
    QString name;
    for (const char *spelling : row.names) {
        if (spelling != nullptr)
            name = QString::fromLatin1(spelling);
    }
    return name;
}

void takeValue(Settings &s, Opt opt, const QString &value)
{
    switch (opt) {
    case Opt::File:
        s.manifest = value;
        break;
    case Opt::DryRun:
        s.dryRun = true;
        break;
    case Opt::ExportDigests:
        s.exportDir = value;
        break;
    case Opt::ImportSignatures:
        s.importDir = value;
        break;
    case Opt::CheckReproducible:
        s.checkReproducible = true;
        break;
    case Opt::Attest:
        s.attest = value;
        break;
    case Opt::Policy:
        s.policy = value;
        break;
    case Opt::AnchorHeader:
        s.anchorHeader = value;
        break;
    case Opt::Log:
        s.log = value;
        break;
    // Help, Version and Json land here. Json has no work left, since parseCommandLine set it
    // before the values are taken.
    default:
        break;
    }
}

// rows runs parallel to commands: rows[i] is the table row of commands[i] and is dereferenced
// without a null check, so both must have the same length and order.
void takeValues(Settings &s, const std::vector<Commands> &commands, const std::vector<const cli::Option<Opt> *> &rows)
{
    std::vector<Opt> seen;
    for (size_t i = 0; i < commands.size(); ++i) {
        const Commands &c = commands[i];
        const cli::Option<Opt> &row = *rows[i];
        // Repeats are found by option and not by spelling: "-f a.toml --file b.toml" is refused
        // with "--file is given twice". This comes before the value count is checked, so a repeat
        // is reported as such even if its values are wrong too.
        if (std::find(seen.begin(), seen.end(), row.opt) != seen.end())
            refuse(s, QStringLiteral("%1 is given twice").arg(longName(row)), true);
        seen.push_back(row.opt);
        // The message depends on the row: "-n x" gives "-n takes no value", while "-f a b" gives
        // "-f takes one value, 2 given". It quotes the name held in the command, not the long
        // spelling.
        if (!row.arity.fits(c.numberOfValues))
            refuse(s,
                   row.arity.max == 0 ? QStringLiteral("%1 takes no value").arg(c.name)
                                      : QStringLiteral("%1 takes one value, %2 given").arg(c.name).arg(c.numberOfValues),
                   true);
        takeValue(s, row.opt, c.value());
    }
}

} // namespace

// In JSON mode a refusal is one JSON object too, so a pipeline always reads JSON.
void finish(const Settings &s, const release::ReleaseResult &result)
{
    program::beginEnding();
    // The exit status is whatever printJsonReport returns, having been handed 0 or 1 from the
    // result. The text report below must not follow the JSON object, so this relies on
    // program::exit not coming back.
    if (s.json)
        program::exit(program::printJsonReport(release::jsonReport(result), result.ok ? 0 : 1));
    release::printReport(result);
    program::exit(result.ok ? 0 : 1);
}

void refuse(const Settings &s, const QString &message, bool withHelp)
{
    // JSON mode wins over withHelp, because help text would break the single JSON object. A
    // refusal without help takes the same way in text mode, as an ordinary report that holds only
    // the manifest and the error. The manifest is still empty if the refusal comes before -f has
    // been taken.
    if (s.json || !withHelp) {
        release::ReleaseResult result;
        result.manifest = s.manifest;
        result.error = message;
        finish(s, result);
    }
    MessageOut(QStringLiteral("Error: ") + message + QStringLiteral("\n"), MSG_ERROR);
    printHelp();
    program::exit(1);
}

Settings parseCommandLine(const QStringList &args)
{
    Settings s;
    std::vector<Commands> commands;
    // The status is only kept here and acted on further down, once the output mode is settled.
    // Refusing at this point would print text even when --json was given.
    const SplitStatus split = splitCommands(args, kMaxOptions, commands);
    // Every argument: one the split did not reach is an option all the same
    // (no value begins with "-"), and a refusal of the split is JSON too.
    for (const QString &arg : args) {
        const cli::Option<Opt> *row = kOptions.find(arg);
        s.json = s.json || (row != nullptr && row->opt == Opt::Json);
    }
    // Standard output is kept for the report alone: a closed one stays
    // closed, so that no file the run opens takes its place.
    if (s.json)
        program::divertConsoleForJson();
    else
        printBanner(QStringLiteral("Velkor Image Release"), releaseToolVersion(), 21);
    if (split == SplitStatus::NotAnOption) {
        // The split stopped at the first argument it could not place: after
        // every option and value taken so far.
        int placed = 0;
        // Each command takes up one argument for its name and one for each value. After "-n -f
        // a.toml" the sum is 1 + 2 = 3, so args.value(3), the fourth argument, is the one to name.
        // With no command taken it is the first argument.
        for (const Commands &c : commands)
            placed += 1 + c.numberOfValues;
        refuse(s,
               QStringLiteral("Argument error: '%1' is not an option (an option begins with \"-\"). Use -? for help")
                   .arg(args.value(placed)),
               true);
    }
    if (split == SplitStatus::TooManyOptions)
        refuse(s, QStringLiteral("too many options, at most %1 are accepted").arg(kMaxOptions), true);
    cli::StandardOptions how;
    how.version = releaseToolVersion();
    how.showHelp = printHelp;
    // Only JSON mode is answered here, with the refusal as an object. In text mode the callback
    // returns without doing anything and leaves the unknown name to takeStandardOptions.
    how.invalid = [&s](const QString &name) {
        if (s.json)
            refuse(s, QStringLiteral("Invalid command '%1'").arg(name), false);
    };
    // The inner call is an argument, so it finishes before takeValues starts: help, version and
    // unknown names are dealt with before any value is stored. It also supplies the rows that
    // takeValues pairs with the commands.
    takeValues(s, commands, cli::takeStandardOptions(kOptions, commands, Opt::Help, Opt::Version, how));
    // The checks from here on need every option taken first, so that the order on the command line
    // does not matter. An empty manifest stands for a missing -f, and "-f" with an empty string is
    // refused in the same way.
    if (s.manifest.isEmpty())
        refuse(s, QStringLiteral("the manifest is mandatory: -f <release.toml>"), true);
    if (!s.exportDir.isEmpty() && !s.importDir.isEmpty())
        refuse(s, QStringLiteral("--export-digests and --import-signatures are the two phases of one release: give one"),
               true);
    // Only the import phase rules out the double build. --check-reproducible together with
    // --export-digests passes, since that phase does build the images.
    if (s.checkReproducible && !s.importDir.isEmpty())
        refuse(s, QStringLiteral("--check-reproducible builds the images twice: --import-signatures builds none"), true);
    return s;
}


// Hands out the names from the same table the parser searches, so the two cannot drift apart. It
// stands outside the unnamed namespace because it defines a function declared in cli.
QStringList cli::programOptionNames()
{
    return kOptions.names();
}
