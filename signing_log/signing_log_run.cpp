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

#include <cstdio>
#include <map>

namespace {

const QString kVersion = QStringLiteral(FST_VERSION_TEXT);

constexpr int kGood = 0;
constexpr int kBad = 1;
constexpr int kUnusable = 2;
// What parse returns besides an exit status: the command runs, or help or
// the version was printed and the run is over.
constexpr int kGoOn = -1;
constexpr int kDone = -2;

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

// The options each command takes, with whether they take a value.
const std::map<QString, std::map<QString, bool>> kCommands = {
    {QStringLiteral("init"), {{"--origin", true}, {"--log-key", true}, {"--json", false}}},
    {QStringLiteral("verify"), {{"--vkey", true}, {"--since", true}, {"--json", false}}},
    {QStringLiteral("show"), {{"--json", false}}},
    {QStringLiteral("prove"), {{"--sha256", true}, {"-o", true}, {"--output", true}, {"--json", false}}},
};

} // namespace

// Every option name, for the manual page and completion checks.
const QStringList tab_command_name = [] {
    QStringList names;
    for (const auto &command : kCommands) {
        for (const auto &option : command.second) {
            if (!names.contains(option.first))
                names << option.first;
        }
    }
    return names << QStringLiteral("-h") << QStringLiteral("--help") << QStringLiteral("-v")
                 << QStringLiteral("--version");
}();

namespace {

struct Run {
    QString command;
    QString dir;
    std::map<QString, QString> options;
    bool json = false;
    QStringList warnings;
    QJsonObject facts;

    QString option(const QString &name) const
    {
        const auto it = options.find(name);
        return it == options.end() ? QString() : it->second;
    }
    bool has(const QString &name) const { return options.count(name) != 0; }
};

void put(FILE *to, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
}

QJsonObject reportHead(bool ok, const QString &error, const QStringList &warnings)
{
    QJsonObject o;
    o[QStringLiteral("ok")] = ok;
    o[QStringLiteral("error")] = error.isEmpty() ? QJsonValue() : QJsonValue(error);
    o[QStringLiteral("warnings")] = QJsonArray::fromStringList(warnings);
    o[QStringLiteral("program")] = QStringLiteral("signing_log");
    o[QStringLiteral("version")] = kVersion;
    o[QStringLiteral("schema_version")] = 1;
    return o;
}

// The end of a run: its warnings and error, as text or as one JSON object.
int finish(const Run &run, int status, const QString &error = QString())
{
    if (run.json) {
        QJsonObject o = reportHead(status == kGood, error, run.warnings);
        if (!run.command.isEmpty())
            o[QStringLiteral("command")] = run.command;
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

int usageError(Run &run, const QString &error)
{
    if (!run.json)
        put(stderr, QStringLiteral("Error: %1\nUse signing_log --help for help\n").arg(error));
    else
        finish(run, kUnusable, error);
    return kUnusable;
}

int parse(const QStringList &args, Run *run)
{
    run->json = args.contains(QStringLiteral("--json"));
    if (args.isEmpty())
        return usageError(*run, QStringLiteral("a command is mandatory: init, verify, show or prove"));
    if (args.contains(QStringLiteral("-h")) || args.contains(QStringLiteral("--help"))) {
        put(stdout, QString::fromLatin1(kUsage));
        return kDone;
    }
    if (args.contains(QStringLiteral("-v")) || args.contains(QStringLiteral("--version"))) {
        put(stdout, QStringLiteral("Version: %1\n").arg(kVersion));
        return kDone;
    }
    const auto command = kCommands.find(args[0]);
    if (command == kCommands.end())
        return usageError(*run, QStringLiteral("unknown command '%1': init, verify, show or prove").arg(args[0]));
    run->command = args[0];
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        if (!a.startsWith(QLatin1Char('-'))) {
            if (!run->dir.isEmpty())
                return usageError(*run, QStringLiteral("one log folder only: %1").arg(a));
            run->dir = a;
            continue;
        }
        const auto option = command->second.find(a);
        if (option == command->second.end())
            return usageError(*run, QStringLiteral("%1 takes no option %2").arg(run->command, a));
        if (run->has(a))
            return usageError(*run, QStringLiteral("option %1 is given twice").arg(a));
        if (!option->second) {
            run->options[a] = QString();
            continue;
        }
        if (i + 1 >= args.size() || args[i + 1].isEmpty() || args[i + 1].startsWith(QLatin1Char('-')))
            return usageError(*run, QStringLiteral("option %1 takes a value").arg(a));
        run->options[a] = args[++i];
    }
    if (run->dir.isEmpty())
        return usageError(*run, QStringLiteral("the log folder is mandatory: signing_log %1 DIR").arg(run->command));
    if (run->has(QStringLiteral("--output")))
        run->options[QStringLiteral("-o")] = run->option(QStringLiteral("--output"));
    return kGoOn;
}

bool readSmall(const QString &path, QByteArray *data, QString *why)
{
    QFile file(path);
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
    const QString origin = run.option(QStringLiteral("--origin"));
    if (origin.isEmpty())
        return usageError(run, QStringLiteral("init needs --origin NAME"));
    QByteArray vkey;
    QString why;
    if (!signlog::initLog(run.dir, origin, run.option(QStringLiteral("--log-key")), &vkey, &why))
        return finish(run, kUnusable, why);
    run.facts[QStringLiteral("log")] = run.dir;
    run.facts[QStringLiteral("origin")] = origin;
    run.facts[QStringLiteral("verifier_key")] = QString::fromUtf8(vkey);
    if (!run.json)
        put(stdout, QStringLiteral("Log created: %1\nVerifier key: %2\n").arg(run.dir, QString::fromUtf8(vkey)));
    return finish(run, kGood);
}

int runVerify(Run &run)
{
    QString vkeyPath = run.option(QStringLiteral("--vkey"));
    if (vkeyPath.isEmpty()) {
        vkeyPath = signlog::verifierKeyPath(run.dir);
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
    const bool hasSince = run.has(QStringLiteral("--since"));
    if (hasSince && !readSmall(run.option(QStringLiteral("--since")), &since, &why))
        return finish(run, kUnusable, why);

    const signlog::VerifyReport report = signlog::verifyLog(run.dir, key, hasSince ? &since : nullptr);
    run.warnings.append(report.warnings);
    run.facts[QStringLiteral("log")] = run.dir;
    run.facts[QStringLiteral("origin")] = report.checkpoint.origin;
    run.facts[QStringLiteral("records")] = double(report.records);
    run.facts[QStringLiteral("tree_size")] = double(report.checkpoint.size);
    run.facts[QStringLiteral("uncovered")] = double(report.uncovered);
    run.facts[QStringLiteral("root")] = QString::fromLatin1(report.checkpoint.root.toHex());
    run.facts[QStringLiteral("since_tree_size")] = report.sinceSize < 0 ? QJsonValue() : double(report.sinceSize);
    if (report.verdict != signlog::Verdict::Good)
        return finish(run, report.verdict == signlog::Verdict::Bad ? kBad : kUnusable, report.problem);
    if (!run.json) {
        put(stdout, QStringLiteral("Log: %1 (origin %2)\n").arg(run.dir, report.checkpoint.origin));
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
    if (!signlog::readLogSummary(run.dir, &summary, &why))
        return finish(run, kUnusable, why);
    run.facts[QStringLiteral("log")] = run.dir;
    run.facts[QStringLiteral("origin")] = summary.checkpoint.origin;
    run.facts[QStringLiteral("tree_size")] = double(summary.checkpoint.size);
    run.facts[QStringLiteral("records")] = double(summary.records);
    run.facts[QStringLiteral("root")] = QString::fromLatin1(summary.checkpoint.root.toHex());
    run.facts[QStringLiteral("verifier_key")] = QString::fromUtf8(summary.verifierKey);
    if (summary.tornTail)
        run.warnings.append(QStringLiteral("the last record is torn (no line break); the next append cuts it back"));
    if (!run.json) {
        put(stdout, QStringLiteral("Log:          %1\n").arg(run.dir));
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
    const QByteArray hex = run.option(QStringLiteral("--sha256")).toLatin1().toLower();
    if (hex.size() != 64 || QByteArray::fromHex(hex).toHex() != hex)
        return usageError(run, QStringLiteral("prove needs --sha256 and 64 hex digits"));
    signlog::ProofBundle bundle;
    QString why;
    const signlog::Verdict v = signlog::proveImage(run.dir, hex, &bundle, &why);
    if (v != signlog::Verdict::Good)
        return finish(run, v == signlog::Verdict::Bad ? kBad : kUnusable, why);
    const QByteArray json = signlog::proofBundleJson(bundle);
    const QString output = run.option(QStringLiteral("-o"));
    run.facts[QStringLiteral("index")] = double(bundle.index);
    run.facts[QStringLiteral("sha256")] = QString::fromLatin1(hex);
    run.facts[QStringLiteral("output")] = output.isEmpty() ? QJsonValue() : QJsonValue(output);
    if (!output.isEmpty()) {
        if (!fileio::writeFileAtomically(output, json, fileio::kPublicFileMode, &why))
            return finish(run, kUnusable, QStringLiteral("cannot write %1: %2").arg(output, why));
        if (!run.json)
            put(stdout, QStringLiteral("Proof of record %1 written: %2\n").arg(bundle.index).arg(output));
    } else if (run.json) {
        run.facts[QStringLiteral("bundle")] = QJsonDocument::fromJson(json).object();
    } else {
        put(stdout, QString::fromUtf8(json));
    }
    return finish(run, kGood);
}

} // namespace

int runSigningLog(const QStringList &args)
{
    Run run;
    const int parsed = parse(args, &run);
    if (parsed == kDone)
        return kGood;
    if (parsed >= 0)
        return parsed;
    if (run.command == QLatin1String("init"))
        return runInit(run);
    if (run.command == QLatin1String("verify"))
        return runVerify(run);
    if (run.command == QLatin1String("show"))
        return runShow(run);
    return runProve(run);
}

QStringList cli::programOptionNames()
{
    return tab_command_name;
}
