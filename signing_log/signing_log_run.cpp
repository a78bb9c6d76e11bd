/*
 * Runs one signing_log command, from its arguments to its exit status. The arguments become a
 * Settings, which is checked against a table of the options each command takes; the command's
 * function then calls the signlog library and collects warnings and facts in a Run. Most ways out
 * pass through finish(), which prints the warnings and error as text or everything as one JSON
 * object, so a command prints its own text only when JSON is off. Parsing must come first, because
 * the commands rely on a known command name and a log folder that is not empty.
 */
#include "option_table.h"
#include "signing_log_run.h"

#include "json_console.h"

#include "filewriter.h"
#include "log_folder.h"
#include "signing_log.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

QString version()
{
    // FST_VERSION_TEXT must be a macro for a string literal, since QStringLiteral builds its data
    // at compile time.
    return QStringLiteral(FST_VERSION_TEXT);
}

// Exit statuses are zero or more, which lets the negative kGoOn share parse()'s return value with
// them.
constexpr int kGood = 0;
constexpr int kBad = 1;
constexpr int kUnusable = 2;
// What parse returns besides an exit status: the command runs.
constexpr int kGoOn = -1;

const char kUsage[] =
    "Usage: signing_log COMMAND DIR [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  init DIR --origin NAME [--log-key FILE]\n"
    "                     Make a new log: the folder, an Ed25519 key pair (the private key\n"
    "                     in DIR/log.key unless --log-key names another file), the verifier\n"
    "                     key DIR/log.vkey and the signed checkpoint of the empty log\n"
    "  verify DIR [--vkey FILE] [--since OLD_CHECKPOINT]\n"
    "                     Recompute every record's hash and the root, check the checkpoint's\n"
    "                     signature with the verifier key (DIR/log.vkey when none is given),\n"
    "                     and with --since that the old checkpoint's tree is a prefix of today's\n"
    "  show DIR           Print the log's origin, tree size, root and verifier key\n"
    "  prove DIR --sha256 HEX [-o FILE | --output FILE]\n"
    "                     Write the proof bundle of the image with that SHA-256 to FILE\n"
    "                     (default: standard output)\n"
    "\n"
    "Options:\n"
    "  --json             Print one JSON object instead of text\n"
    "  -h, --help         Show this help\n"
    "  -v, --version      Show the version\n"
    "\n"
    "Exit status: 0 good, 1 the log or a proof is bad, 2 the command line or a file cannot be used.\n";

// A new option needs a row in kOptionRows and a place in the row of each command that takes it.
// One with a value also needs a case in valueOf(), because parseOptions() writes through the
// pointer that returns.
enum class Opt { Origin, LogKey, Vkey, Since, Sha256, Output, ShortOutput, Json, Help, Version };

// The help is the usage text as a whole, not a line per option. Names are
// case-sensitive here; -o and --output may both be given, and --output's
// value counts.
constexpr cli::Option<Opt> kOptionRows[] = {
    {Opt::Json, {"--json"}, cli::kNoValue, nullptr},
    {Opt::LogKey, {"--log-key"}, cli::kOneValue, nullptr},
    {Opt::Origin, {"--origin"}, cli::kOneValue, nullptr},
    {Opt::Output, {"--output"}, cli::kOneValue, nullptr},
    {Opt::ShortOutput, {"-o"}, cli::kOneValue, nullptr},
    {Opt::Sha256, {"--sha256"}, cli::kOneValue, nullptr},
    {Opt::Since, {"--since"}, cli::kOneValue, nullptr},
    {Opt::Vkey, {"--vkey"}, cli::kOneValue, nullptr},
    {Opt::Help, {"-h", "--help"}, cli::kNoValue, nullptr},
    {Opt::Version, {"-v", "--version"}, cli::kNoValue, nullptr},
};
constexpr cli::OptionTable<Opt, std::size(kOptionRows)> kOptions(kOptionRows);

// A command and the options it takes.
struct CommandRow {
    const char *name;
    // Only the first count entries mean anything. The unused ones are zero, which is Opt::Origin:
    // "show" lists Json alone, so its other three slots read as Origin, and only its count of 1
    // keeps --origin from being accepted there.
    std::array<Opt, 4> options;
    int count;

    bool takes(Opt opt) const
    {
        return std::find(options.begin(), options.begin() + count, opt) != options.begin() + count;
    }
};
// Each count must equal the number of options listed in its row: too low hides the last ones, too
// high lets --origin in through the zero slots. A command with more than four options needs a
// larger array.
constexpr CommandRow kCommands[] = {
    {"init", {Opt::Origin, Opt::LogKey, Opt::Json}, 3},
    {"verify", {Opt::Vkey, Opt::Since, Opt::Json}, 3},
    {"show", {Opt::Json}, 1},
    {"prove", {Opt::Sha256, Opt::Output, Opt::ShortOutput, Opt::Json}, 4},
};

const CommandRow *findCommand(const QString &name)
{
    // The match is exact and case-sensitive, so "Verify" is not found.
    for (const CommandRow &row : kCommands) {
        if (name == QLatin1String(row.name))
            return &row;
    }
    return nullptr;
}

// The command line, as one run uses it.
struct Settings {
    QString command;
    QString dir;
    bool json = false;
    QString origin; // --origin
    QString logKey; // --log-key
    QString vkey;   // --vkey
    QString since;  // --since
    QString sha256; // --sha256
    QString output; // --output, else -o
    QString shortOutput;
};

// Maps an option to the field that holds its value; null for Json, Help and Version, which take
// none.
QString *valueOf(Settings &s, Opt opt)
{
    switch (opt) {
    case Opt::Origin:
        return &s.origin;
    case Opt::LogKey:
        return &s.logKey;
    case Opt::Vkey:
        return &s.vkey;
    case Opt::Since:
        return &s.since;
    case Opt::Sha256:
        return &s.sha256;
    case Opt::Output:
        return &s.output;
    case Opt::ShortOutput:
        return &s.shortOutput;
    default:
        return nullptr;
    }
}

// What one run found: its warnings and the facts its JSON report shows.
struct Run {
    // A reference, so the Settings must outlive the Run; runSigningLog() keeps both on its stack
    // until the command returns.
    const Settings &settings;
    QStringList warnings;
    QJsonObject facts;
};

void put(FILE *to, const QString &text)
{
    // Text leaves in the locale's 8-bit encoding. It is written by length and not as a format, so
    // a percent sign in a path or file name prints as it is.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
}

QJsonObject reportHead(bool ok, const QString &error, const QStringList &warnings)
{
    QJsonObject o;
    o[QStringLiteral("ok")] = ok;
    // The key is present in every report: null when there is no error, so a reader need not test
    // for a missing key.
    o[QStringLiteral("error")] = error.isEmpty() ? QJsonValue() : QJsonValue(error);
    o[QStringLiteral("warnings")] = QJsonArray::fromStringList(warnings);
    o[QStringLiteral("program")] = QStringLiteral("signing_log");
    o[QStringLiteral("version")] = version();
    o[QStringLiteral("schema_version")] = 1;
    return o;
}

// The end of a run: its warnings and error, as text or as one JSON object.
int finish(const Run &run, int status, const QString &error = QString())
{
    // In JSON form nothing goes to stderr from here: warnings and error travel inside the object,
    // and "ok" is true for kGood alone.
    if (run.settings.json) {
        QJsonObject o = reportHead(status == kGood, error, run.warnings);
        // Empty when the command line failed before its command was recognised; the report then
        // has no "command" key.
        if (!run.settings.command.isEmpty())
            o[QStringLiteral("command")] = run.settings.command;
        // Facts go in after the head, so a fact named like a head key ("ok", "error", "version")
        // would replace it. New facts need names of their own.
        for (auto it = run.facts.begin(); it != run.facts.end(); ++it)
            o[it.key()] = it.value();
        // A report that cannot be written is a failure of its own.
        return program::printJsonReport(o, status);
    }
    for (const QString &w : run.warnings)
        put(stderr, QStringLiteral("Warning: %1\n").arg(w));
    if (!error.isEmpty())
        put(stderr, QStringLiteral("Error: %1\n").arg(error));
    return status;
}

// Takes the Settings and not a Run, because parse() fails before a Run exists. A command that
// calls it drops the facts and warnings it had gathered so far.
int usageError(const Settings &s, const QString &error)
{
    if (!s.json)
        put(stderr, QStringLiteral("Error: %1\nUse signing_log --help for help\n").arg(error));
    else
        finish(Run {s, {}, {}}, kUnusable, error);
    return kUnusable;
}

// Help and version, wherever they stand, end the run before anything else
// is looked at; help wins.
void answerHelpOrVersion(const QStringList &args)
{
    std::vector<Commands> options;
    // Only exact option names are handed on. Commands, folders and unknown options are passed over
    // here and judged later, so "signing_log nonsense --help" still gets the help.
    for (const QString &a : args) {
        if (kOptions.findExact(a) != nullptr)
            options.push_back(Commands {a, 0, {}});
    }
    cli::StandardOptions how;
    how.showHelp = [] { put(stdout, QString::fromLatin1(kUsage)); };
    how.showVersion = [] { put(stdout, QStringLiteral("Version: %1\n").arg(version())); };
    how.helpBeforeVersion = true;
    cli::answerStandardOptions(kOptions, options, Opt::Help, Opt::Version, how);
}

// The options after the command: the log folder, and each option the
// command takes, at most once, with its value.
int parseOptions(const QStringList &args, const CommandRow &command, Settings &s)
{
    // Holds what each option means, not how it was spelled. -o and --output have separate Opt
    // values, so giving both is no repetition, while a second --output is.
    std::vector<Opt> given;
    // Starts at 1, since args[0] is the command.
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // Anything without a leading dash is the log folder, before or after the options. A folder
        // whose name begins with a dash has to be written as a path, such as ./-log.
        if (!a.startsWith(QLatin1Char('-'))) {
            if (!s.dir.isEmpty())
                return usageError(s, QStringLiteral("one log folder only: %1").arg(a));
            s.dir = a;
            continue;
        }
        const cli::Option<Opt> *row = kOptions.findExact(a);
        if (row == nullptr || !command.takes(row->opt))
            return usageError(s, QStringLiteral("%1 takes no option %2").arg(s.command, a));
        if (std::find(given.begin(), given.end(), row->opt) != given.end())
            return usageError(s, QStringLiteral("option %1 is given twice").arg(a));
        given.push_back(row->opt);
        // Of the options a command takes, only --json has no value, and parse() has set it
        // already.
        if (row->arity.max == 0)
            continue;
        // A next word with a leading dash is not taken as a value: "init DIR --origin --json" is
        // an error, not an origin called "--json". The write below steps i over the value, so the
        // loop does not read it as the folder.
        if (i + 1 >= args.size() || args[i + 1].isEmpty() || args[i + 1].startsWith(QLatin1Char('-')))
            return usageError(s, QStringLiteral("option %1 takes a value").arg(a));
        *valueOf(s, row->opt) = args[++i];
    }
    if (s.dir.isEmpty())
        return usageError(s, QStringLiteral("the log folder is mandatory: signing_log %1 DIR").arg(s.command));
    // An empty output means --output was not given, since empty values are refused above. With "-o
    // a --output b" the result is b in either order.
    if (s.output.isEmpty())
        s.output = s.shortOutput;
    return kGoOn;
}

int parse(const QStringList &args, Settings &s)
{
    // Looks for --json before anything can fail, so that even the first usage error comes out in
    // the form asked for.
    for (const QString &a : args) {
        const cli::Option<Opt> *row = kOptions.findExact(a);
        s.json = s.json || (row != nullptr && row->opt == Opt::Json);
    }
    // Must precede the reads of args[0] below.
    if (args.isEmpty())
        return usageError(s, QStringLiteral("a command is mandatory: init, verify, show or prove"));
    answerHelpOrVersion(args);
    const CommandRow *command = findCommand(args[0]);
    if (command == nullptr)
        return usageError(s, QStringLiteral("unknown command '%1': init, verify, show or prove").arg(args[0]));
    // Set only once the name is known, so the report of an unknown command carries the name in its
    // error text alone.
    s.command = args[0];
    return parseOptions(args, *command, s);
}

bool readSmall(const QString &path, QByteArray *data, QString *why)
{
    QFile file(path);
    // Tested before opening, so that a folder gets a message of its own in place of the system's.
    // The read below takes at most 1 << 20 = 1048576 bytes, which bounds the memory used whatever
    // file is named.
    if (QFileInfo(path).isDir()) {
        *why = QStringLiteral("%1 is a folder").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *data = file.read(1 << 20);
    return true;
}

int runInit(Run &run)
{
    const QString origin = run.settings.origin;
    // Only the origin is checked here. An empty logKey goes to initLog() as it is, and stands for
    // the default place of the private key.
    if (origin.isEmpty())
        return usageError(run.settings, QStringLiteral("init needs --origin NAME"));
    QByteArray vkey;
    QString why;
    // Whatever stops the creation counts as unusable: there is no log yet that could be bad, so
    // init does not use status 1.
    if (!signlog::initLog(run.settings.dir, origin, run.settings.logKey, &vkey, &why))
        return finish(run, kUnusable, why);
    run.facts[QStringLiteral("log")] = run.settings.dir;
    run.facts[QStringLiteral("origin")] = origin;
    run.facts[QStringLiteral("verifier_key")] = QString::fromUtf8(vkey);
    if (!run.settings.json)
        put(stdout, QStringLiteral("Log created: %1\nVerifier key: %2\n").arg(run.settings.dir, QString::fromUtf8(vkey)));
    return finish(run, kGood);
}

int runVerify(Run &run)
{
    QString vkeyPath = run.settings.vkey;
    if (vkeyPath.isEmpty()) {
        // The warning is added before the key is read, so it is reported even when the run ends on
        // an unreadable key.
        vkeyPath = signlog::verifierKeyPath(run.settings.dir);
        run.warnings.append(QStringLiteral("no --vkey given: checked with %1, which anyone who can rewrite the log "
                                           "can replace")
                                .arg(vkeyPath));
    }
    QByteArray vkeyText;
    QString why;
    if (!readSmall(vkeyPath, &vkeyText, &why))
        return finish(run, kUnusable, why);
    signlog::VerifierKey key;
    if (!signlog::parseVerifierKey(vkeyText, &key, &why))
        return finish(run, kUnusable, QStringLiteral("%1: %2").arg(vkeyPath, why));
    QByteArray since;
    // Decided by the option and not by the file's content: an empty old checkpoint file still
    // reaches verifyLog() and is judged there, where testing the bytes would silently skip the
    // comparison.
    const bool hasSince = !run.settings.since.isEmpty();
    if (hasSince && !readSmall(run.settings.since, &since, &why))
        return finish(run, kUnusable, why);

    const signlog::VerifyReport report = signlog::verifyLog(run.settings.dir, key, hasSince ? &since : nullptr);
    run.warnings.append(report.warnings);
    // The facts are filled in before the verdict is looked at, so the JSON report of a bad log
    // still shows what was found.
    run.facts[QStringLiteral("log")] = run.settings.dir;
    run.facts[QStringLiteral("origin")] = report.checkpoint.origin;
    // JSON numbers in Qt are doubles, exact for whole numbers up to 2^53.
    run.facts[QStringLiteral("records")] = double(report.records);
    run.facts[QStringLiteral("tree_size")] = double(report.checkpoint.size);
    run.facts[QStringLiteral("uncovered")] = double(report.uncovered);
    run.facts[QStringLiteral("root")] = QString::fromLatin1(report.checkpoint.root.toHex());
    // A negative size stands for no old tree and becomes null; 0 is a real size, that of an empty
    // log, and stays 0.
    run.facts[QStringLiteral("since_tree_size")] = report.sinceSize < 0 ? QJsonValue() : double(report.sinceSize);
    // Bad gives status 1; any other verdict but Good gives 2, so a caller can tell a log that
    // failed its check from one that could not be checked.
    if (report.verdict != signlog::Verdict::Good)
        return finish(run, report.verdict == signlog::Verdict::Bad ? kBad : kUnusable, report.problem);
    if (!run.settings.json) {
        put(stdout, QStringLiteral("Log: %1 (origin %2)\n").arg(run.settings.dir, report.checkpoint.origin));
        put(stdout, QStringLiteral("Records: %1, the checkpoint covers %2\n")
                        .arg(report.records)
                        .arg(report.checkpoint.size));
        if (hasSince)
            put(stdout, QStringLiteral("Consistent with the old checkpoint of %1 records\n").arg(report.sinceSize));
        put(stdout, QStringLiteral("Result: the log is good\n"));
    }
    return finish(run, kGood);
}

int runShow(Run &run)
{
    signlog::LogSummary summary;
    QString why;
    // A summary that cannot be read gives status 2. There is no verdict here as in runVerify(), so
    // show has no use for status 1.
    if (!signlog::readLogSummary(run.settings.dir, &summary, &why))
        return finish(run, kUnusable, why);
    run.facts[QStringLiteral("log")] = run.settings.dir;
    run.facts[QStringLiteral("origin")] = summary.checkpoint.origin;
    run.facts[QStringLiteral("tree_size")] = double(summary.checkpoint.size);
    run.facts[QStringLiteral("records")] = double(summary.records);
    run.facts[QStringLiteral("root")] = QString::fromLatin1(summary.checkpoint.root.toHex());
    run.facts[QStringLiteral("verifier_key")] = QString::fromUtf8(summary.verifierKey);
    // A torn last record is only a warning: the status stays 0 and the summary is still printed.
    if (summary.tornTail)
        run.warnings.append(QStringLiteral("the last record is torn (no line break); the next append cuts it back"));
    if (!run.settings.json) {
        put(stdout, QStringLiteral("Log:          %1\n").arg(run.settings.dir));
        put(stdout, QStringLiteral("Origin:       %1\n").arg(summary.checkpoint.origin));
        put(stdout, QStringLiteral("Tree size:    %1\n").arg(summary.checkpoint.size));
        put(stdout, QStringLiteral("Records:      %1\n").arg(summary.records));
        put(stdout, QStringLiteral("Root:         %1\n").arg(QString::fromLatin1(summary.checkpoint.root.toHex())));
        put(stdout, QStringLiteral("Verifier key: %1\n").arg(QString::fromUtf8(summary.verifierKey)));
    }
    return finish(run, kGood);
}

int runProve(Run &run)
{
    // Lower case first, because toHex() writes lower case and the comparison below would otherwise
    // refuse valid capitals.
    const QByteArray hex = run.settings.sha256.toLatin1().toLower();
    // fromHex() skips characters that are not hex digits, so the round trip finds them: "zz" and
    // 62 digits have the right length of 64 but come back as 62 digits. A missing --sha256 fails
    // on the length.
    if (hex.size() != 64 || QByteArray::fromHex(hex).toHex() != hex)
        return usageError(run.settings, QStringLiteral("prove needs --sha256 and 64 hex digits"));
    signlog::ProofBundle bundle;
    QString why;
    const signlog::Verdict v = signlog::proveImage(run.settings.dir, hex, &bundle, &why);
    if (v != signlog::Verdict::Good)
        return finish(run, v == signlog::Verdict::Bad ? kBad : kUnusable, why);
    const QByteArray json = signlog::proofBundleJson(bundle);
    const QString output = run.settings.output;
    run.facts[QStringLiteral("index")] = double(bundle.index);
    run.facts[QStringLiteral("sha256")] = QString::fromLatin1(hex);
    // Null tells a JSON reader that no file was asked for and the bundle is in the report itself.
    run.facts[QStringLiteral("output")] = output.isEmpty() ? QJsonValue() : QJsonValue(output);
    if (!output.isEmpty()) {
        // Written atomically, so a failed write does not leave half a proof under the output's
        // name.
        if (!fileio::writeFileAtomically(output, json, fileio::kPublicFileMode, &why))
            return finish(run, kUnusable, QStringLiteral("cannot write %1: %2").arg(output, why));
        if (!run.settings.json)
            put(stdout, QStringLiteral("Proof of record %1 written: %2\n").arg(bundle.index).arg(output));
    } else if (run.settings.json) {
        // Nested as an object, so that standard output still holds a single JSON document.
        run.facts[QStringLiteral("bundle")] = QJsonDocument::fromJson(json).object();
    } else {
        // The bundle goes out alone, with no line of text around it, so it can be redirected into
        // a file.
        put(stdout, QString::fromUtf8(json));
    }
    return finish(run, kGood);
}

} // namespace

int runSigningLog(const QStringList &args)
{
    Settings settings;
    const int parsed = parse(args, settings);
    // Zero or more is a final exit status, already reported; only kGoOn lets the command run.
    if (parsed >= 0)
        return parsed;
    Run run {settings, {}, {}};
    if (settings.command == QLatin1String("init"))
        return runInit(run);
    if (settings.command == QLatin1String("verify"))
        return runVerify(run);
    if (settings.command == QLatin1String("show"))
        return runShow(run);
    // No test is needed for prove, since parse() lets only the names in kCommands through. A
    // command added there needs its own branch above, or it would run as prove.
    return runProve(run);
}

QStringList cli::programOptionNames()
{
    // Taken from the table that also parses the command line, so the list and the accepted options
    // cannot drift apart.
    return kOptions.names();
}
