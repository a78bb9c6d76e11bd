// image_verifier: checks a boot image the way a boot ROM would before it is
// flashed, and prints the trust anchor values a device needs.
#include "option_table.h"
#include "attestation_check.h"
#include "status_text.h"
#include "console_sink.h"
#include "commands.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "exit.h"
#include "file_identity.h"
#include "filewriter.h"
#include "interrupt_cleanup.h"
#include "header_json.h"
#include "hash_table.h"
#include "image_check.h"
#include "image_layout.h"
#include "image_plan.h"
#include "input_file.h"
#include "json_console.h"
#include "json_report.h"
#include "leftovers.h"
#include "log_proof_check.h"
#include "messages.h"
#include "policy.h"
#include "provider_keys.h"
#include "verifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>


QString verifierVersion()
{
    return QStringLiteral(FST_VERSION_TEXT);
}

namespace {
constexpr int kMaxOptions = 16;

// Exit statuses: every check passed; a check failed or the file is not an
// acceptable image; the command line or the policy cannot be used, or a file
// it names cannot be opened.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kUnusable = 2;

// Images are read in chunks; their Size field is 32-bit, and a file larger
// than the programs have always accepted is refused before anything is read.
constexpr qint64 kMaxImageFile = std::numeric_limits<int32_t>::max() - 0xFFFF;
// A PEM public key is a few hundred bytes; anything this size is another file.
constexpr qint64 kMaxKeyFile = 64 * 1024;
constexpr int kHashFileSize = 32;
// An attestation names every image of a release; a few megabytes at most.
constexpr qint64 kMaxAttestationFile = 16 * 1024 * 1024;

enum class Opt {
    Help,
    Version,
    Input,
    PublicKey,
    TableHash,
    EncKey,
    Output,
    Json,
    RequireAnchor,
    Attestation,
    AttestationKey,
    Provider,
    Policy,
    PolicySha256,
    LogVkey,
    LogProof,
};

// In the order of the help. Help, version and --json ignore any value they
// are given; a path option takes exactly one.
constexpr cli::Option<Opt> kOptionRows[] = {
    {Opt::Help, {"-?", "-h", "--help"}, cli::kAnyValues, "--help       -h   -?  : Show help\n"},
    {Opt::Version, {"-v", "--version"}, cli::kAnyValues, "--version    -v       : Display this program version\n\n"},
    {Opt::Input, {"-in", "--input"}, cli::kOneValue,
     "--input      -in      : Image file to verify (header v1 or v2)\n"
     "                        Syntax: -in <File_Path>\n"},
    {Opt::PublicKey, {"-pubk", "--public-key"}, cli::kOneValue,
     "--public-key -pubk    : Trusted public key: the image must be signed with it; or\n"
     "                        its public key hash (SHA-256 of X || Y) as 64 hex digits\n"
     "                        Syntax: -pubk <publicKey.pem> | -pubk <64_Hex_Digits>\n"},
    {Opt::TableHash, {"-hash", "--table-hash"}, cli::kOneValue,
     "--table-hash -hash    : Trusted 32-byte hash file: for header v2 the table hash\n"
     "                        (publicKeysHashHashes.bin, pkcsPublicKeysHashHashes.bin),\n"
     "                        for header v1 the public key hash (publicKeyhash.bin);\n"
     "                        or that hash as 64 hex digits, as the reports print it\n"
     "                        Syntax: -hash <File_Path> | -hash <64_Hex_Digits>\n"},
    {Opt::EncKey, {"-enck", "--enc-key"}, cli::kOneValue,
     "--enc-key    -enck    : OEM secret file of an FSBL-encrypted image: decrypt and check\n"
     "                        Syntax: -enck <Key_Path>\n"},
    {Opt::Output, {"-o", "--output"}, cli::kOneValue,
     "--output     -o       : Write the decrypted FSBL payload (needs -enck)\n"
     "                        Syntax: -o <Output_File_Path>\n"},
    {Opt::Json, {"--json"}, cli::kAnyValues,
     "--json                : Print one JSON object instead of text, for build pipelines\n"},
    {Opt::RequireAnchor, {"--require-anchor"}, cli::kNoValue,
     "--require-anchor      : Fail unless the signing key matched -pubk or -hash\n"
     "                        (an unsigned image fails too; the attestation key too)\n"},
    {Opt::Attestation, {"--attestation"}, cli::kOneValue,
     "--attestation         : Release attestation (DSSE envelope) that must name this image,\n"
     "                        signed by the image's signing key\n"
     "                        Syntax: --attestation <release.intoto.jsonl>\n"},
    {Opt::AttestationKey, {"--attestation-key"}, cli::kOneValue,
     "--attestation-key     : The public key that signs the attestation, if not the image's\n"
     "                        Syntax: --attestation-key <publicKey.pem>\n"},
    {Opt::Provider, {"--provider"}, {1, kMaxValues},
     "--provider            : Load an OpenSSL provider (repeatable): -pubk may then name a key\n"
     "                        its store opens (handle:0x81000001, a TSS2 PEM file)\n"
     "                        Syntax: --provider <Name>\n"},
    {Opt::Policy, {"--policy"}, cli::kOneValue,
     "--policy              : Policy file (TOML) of what may be flashed: one check per rule\n"
     "                        Syntax: --policy <policy.toml>\n"},
    {Opt::PolicySha256, {"--policy-sha256"}, cli::kOneValue,
     "--policy-sha256       : Refuse a policy file whose SHA-256 is not this one\n"
     "                        Syntax: --policy-sha256 <64_Hex_Digits>\n"},
    {Opt::LogVkey, {"--log-vkey"}, cli::kOneValue,
     "--log-vkey            : Verifier key of the signing log (log.vkey): the image must be in\n"
     "                        the log, proven by its proof bundle\n"
     "                        Syntax: --log-vkey <File_Path>\n"},
    {Opt::LogProof, {"--log-proof"}, cli::kOneValue,
     "--log-proof           : The image's proof bundle (default: <image>.logproof)\n"
     "                        Syntax: --log-proof <File_Path>\n"},
};
constexpr cli::OptionTable<Opt, std::size(kOptionRows)> kOptions(kOptionRows);

// The command line, as one run uses it.
struct Settings {
    bool json = false;
    QString inputPath, publicKeyPath, hashPath, secretPath, outputPath, attestationPath, attestationKeyPath;
    QString policyPath, policyPin;
    QString logProofPath, logVkeyPath;
    QStringList providers;
    bool requireAnchor = false;
    QByteArray pinnedPolicy; // --policy-sha256 as bytes
};

[[noreturn]] void exitVerify(int status)
{
    program::exit(status);
}

void printHelp()
{
    MessageOut("\n", MSG_SUCCESS);
    MessageOut("Available commands:\n\n", MSG_SUCCESS);
    kOptions.printHelpLines();
}

// In JSON mode a refusal is one JSON object too, so a pipeline always reads JSON.
[[noreturn]] void refuse(const Settings &s, const QString &message, bool withHelp, int status = kUnusable)
{
    if (s.json) {
        const QString error = message.trimmed();
        QJsonObject root = program::reportFields(QStringLiteral("image_verifier"), false, error, QStringList());
        root["input"] = QJsonValue();
        root["output"] = QJsonValue();
        root["usable"] = false;
        program::addImageFacts(root, program::ImageFacts());
        root["header"] = QJsonValue();
        root["checks"] = QJsonArray();
        root["anchor_check"] = QJsonValue();
        root["result"] = error;
        exitVerify(program::printJsonReport(root, status));
    }
    MessageOut(message, MSG_ERROR);
    if (withHelp)
        printHelp();
    exitVerify(status);
}

// Opens an input file, refusing a missing path, a folder, a FIFO or device, an
// unreadable file and a file larger than maxSize before anything is read.
// A file too large is unusable input for the command line's files; for the
// image it is not an acceptable image (tooLargeStatus).
void openInput(const Settings &s, QFile &file, const char *what, qint64 maxSize, QIODevice::OpenMode mode = QIODevice::ReadOnly,
               int tooLargeStatus = kUnusable)
{
    const QString path = file.fileName();
    QString reason;
    fileio::InputFile::Problem problem = fileio::InputFile::Problem::None;
    if (!fileio::openInput(file, &reason, &problem, mode)) {
        if (problem == fileio::InputFile::Problem::Missing)
            refuse(s, QString("Error: %1 does not exist: %2\n").arg(what, path), false);
        if (problem == fileio::InputFile::Problem::Folder)
            refuse(s, QString("Error: %1 is a folder: %2\n").arg(what, path), false);
        refuse(s, QString("Error: cannot read %1: %2: %3\n").arg(what, path, reason), false);
    }
    if (file.size() > maxSize)
        refuse(s, QString("Error: %1 is too large: %2 has %3 bytes, at most %4 are accepted\n")
                   .arg(what, path)
                   .arg(file.size())
                   .arg(maxSize),
               false, tooLargeStatus);
}

// An anchor given as its value, as the reports print it: exactly 64 hex
// digits (either case) are the 32 bytes in file byte order. Anything else is
// a path.
bool hexAnchor(const QString &value, QByteArray *bytes)
{
    if (value.size() != 64 || !std::all_of(value.begin(), value.end(), [](QChar c) {
            const QChar l = c.toLower();
            return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (l >= QLatin1Char('a') && l <= QLatin1Char('f'));
        }))
        return false;
    *bytes = QByteArray::fromHex(value.toLatin1());
    return true;
}

QByteArray readWhole(const Settings &s, const QString &path, const char *what, qint64 maxSize)
{
    QFile file(path);
    openInput(s, file, what, maxSize);
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        refuse(s, QString("Error: cannot read %1: %2: %3\n").arg(what, path, file.errorString()), false);
    return data;
}

// Key files are read without a password: a PEM block that asks for one (an
// encrypted private key given as the public key) must fail, not prompt.
int noPassword(char *, int, int, void *)
{
    return -1;
}

// Which program writes which table hash, for a table of fewer than eight keys.
const char kEntriesWrittenBy[] = "key_generator's table hash file (publicKeysHashHashes.bin): over the image's entries";
const char kAllSlotsWrittenBy[] =
    "image_signer's token run (pkcsPublicKeysHashHashes.bin): over all eight slots";

const char *hashMatchName(imagecheck::HashMatch m)
{
    switch (m) {
    case imagecheck::HashMatch::Entries:
        return "entries";
    case imagecheck::HashMatch::AllSlots:
        return "all_slots";
    default:
        return nullptr;
    }
}

// The failed "required anchor" check of a --require-anchor run, as its error line.
QString requiredAnchorError(const imagecheck::Report &r)
{
    for (const imagecheck::Check &c : r.checks) {
        if (c.name == "required anchor" && c.verdict == imagecheck::Verdict::Fail)
            return "Error: --require-anchor: " + QString::fromStdString(c.detail);
    }
    return QString();
}

// A policy that cannot be used ends the run before any image is read.
policy::Policy readPolicy(const Settings &s)
{
    if (s.policyPath.isEmpty())
        return policy::Policy();
    const policy::ReadResult read = policy::loadPolicy(s.policyPath, s.pinnedPolicy);
    if (!read.ok()) {
        QString lines;
        for (const policy::Problem &p : read.problems)
            lines += "Error: " + p.text() + "\n";
        refuse(s, lines, false);
    }
    return read.policy;
}

// The policy a run applied (none: rules is null) and whether the image kept
// every rule.
struct PolicyVerdict {
    const policy::Policy *rules = nullptr;
    bool ok = false;
};

// The outcome of a run of the log checks: passed when none failed, the
// first failure as its detail.
policy::LogOutcome outcomeOf(const std::vector<imagecheck::Check> &checks)
{
    policy::LogOutcome outcome;
    outcome.checked = true;
    outcome.passed = !checks.empty();
    for (const imagecheck::Check &c : checks) {
        if (c.verdict == imagecheck::Verdict::Fail && outcome.passed) {
            outcome.passed = false;
            outcome.detail = c.name + ": " + c.detail;
        }
    }
    return outcome;
}

// A verifier key as a policy writes it: the key's own text
// (origin+hash+key), else a file from the policy's folder.
QByteArray policyLogKey(const Settings &s, const QString &written)
{
    const QRegularExpression keyText(QStringLiteral("^[^+\\s]+\\+[0-9a-f]{8}\\+[A-Za-z0-9+/=]+$"));
    if (keyText.match(written).hasMatch())
        return written.toUtf8();
    const QString path = QFileInfo(written).isRelative()
                             ? QFileInfo(s.policyPath).absoluteDir().absoluteFilePath(written)
                             : written;
    return readWhole(s, path, "log verifier key", kMaxKeyFile);
}

// The log's verdict that require_log asks for. With the policy's own
// log_vkeys the proof bundle (--log-proof, else the one beside the image)
// must verify under one of them; otherwise the --log-vkey checks decide.
// The policy's checks are added to the report when --log-vkey gave none.
policy::LogOutcome policyLogOutcome(const Settings &s, const policy::Policy &rules, imagecheck::Report &report,
                                    const QString &proofPath,
                                    const QByteArray &imageSha256, const policy::LogOutcome &given,
                                    bool checkedGiven)
{
    const policy::ImageFacts facts = policy::factsOf(report);
    const policy::Rules r = rules.rulesFor(facts.typeCode ? policy::binaryTypeName(*facts.typeCode) : QString());
    if (!r.requireLog.value.value_or(false) || !r.logVerifierKeys.given() || r.logVerifierKeys.value->isEmpty())
        return given;
    policy::LogOutcome outcome;
    QFile bundleFile(proofPath);
    if (!bundleFile.exists()) {
        outcome.detail = "no proof bundle " + proofPath.toStdString();
        return outcome;
    }
    const QByteArray bundle = readWhole(s, proofPath, "log proof bundle", kMaxAttestationFile);
    std::vector<imagecheck::Check> first;
    for (const QString &key : *r.logVerifierKeys.value) {
        std::vector<imagecheck::Check> checks = logcheck::checkLogProof(bundle, policyLogKey(s, key), imageSha256);
        const policy::LogOutcome tried = outcomeOf(checks);
        if (first.empty())
            first = checks;
        if (tried.passed) {
            outcome = tried;
            first = std::move(checks);
            break;
        }
        if (outcome.detail.empty())
            outcome = tried;
    }
    if (!checkedGiven) {
        for (imagecheck::Check &c : first)
            report.checks.push_back(std::move(c));
    }
    return outcome;
}

// The policy's checks, added to the report.
PolicyVerdict applyPolicy(const policy::Policy &rules, imagecheck::Report &report, const policy::LogOutcome &log)
{
    PolicyVerdict verdict {&rules, report.usable};
    if (!report.usable)
        return verdict;
    for (imagecheck::Check &c : policy::checkImage(rules, policy::factsOf(report), &log)) {
        verdict.ok = verdict.ok && c.verdict != imagecheck::Verdict::Fail;
        // The policy's anchors are trusted anchors as -pubk and -hash are.
        if (c.name == "policy anchor" && c.verdict == imagecheck::Verdict::Pass)
            report.anchorChecked = true;
        report.checks.push_back(std::move(c));
    }
    return verdict;
}

// The JSON report; returns the exit status (1 also when it cannot be written).
int printJson(const QString &path, uint64_t size, const QByteArray &sha256, const imagecheck::Report &r,
              const QString &outputPath, const QStringList &warnings, const PolicyVerdict &applied)
{
    const QString refused = requiredAnchorError(r);
    const imagecheck::Check *failed = r.firstFailure();
    const QString error = !r.usable         ? QString::fromStdString(r.error)
                          : !refused.isEmpty() ? refused
                          : failed != nullptr  ? QString::fromStdString(failed->name + ": " + failed->detail)
                                               : QString();
    QJsonObject root = program::reportFields(QStringLiteral("image_verifier"), r.passed(), error, warnings);
    root["input"] = path;
    root["output"] = program::textOrNull(outputPath);
    root["usable"] = r.usable;
    program::ImageFacts facts = program::imageFactsOf(r);
    facts.size = size;
    facts.sha256 = sha256;
    program::addImageFacts(root, facts);
    root["header"] = program::headerJson(r.parsed);
    QJsonArray checks;
    for (const imagecheck::Check &c : r.checks)
        checks.append(QJsonObject {{"name", QString::fromStdString(c.name)},
                                   {"result", imagecheck::verdictName(c.verdict)},
                                   {"detail", QString::fromStdString(c.detail)}});
    root["checks"] = checks;
    QJsonValue anchorCheck;
    if (!r.anchor.isEmpty()) {
        QJsonObject check {{"checked", r.anchorChecked}};
        if (const char *matched = hashMatchName(r.hashMatch))
            check["hash_matched"] = matched;
        if (!r.anchorAllSlots.isEmpty()) {
            check["written_by"] = kEntriesWrittenBy;
            QJsonObject allSlots = program::anchorJson(program::AnchorKind::TableHash, r.anchorAllSlots);
            allSlots["written_by"] = kAllSlotsWrittenBy;
            check["all_slots"] = allSlots;
        }
        anchorCheck = check;
    }
    root["anchor_check"] = anchorCheck;
    if (applied.rules != nullptr)
        root["policy"] = QJsonObject {{"file", applied.rules->file},
                                      {"sha256", QString::fromLatin1(applied.rules->sha256.toHex())},
                                      {"ok", applied.ok}};
    root["result"] = QString::fromStdString(r.summary());
    return program::printJsonReport(root, r.passed() ? 0 : 1);
}

void printText(const QString &path, size_t size, const imagecheck::Report &r, const PolicyVerdict &applied)
{
    // A file name and the details (an attestation's types and names) may hold
    // anything: shown escaped, never acted on by the terminal.
    MessageOut(QString("Image: %1 (%2 bytes)\n\n").arg(printable(path)).arg(size), MSG_INFO);
    MessageOut("Checks:\n", MSG_TITLE);
    // The names in one column; a policy's names are longer than the others.
    int width = 18;
    for (const imagecheck::Check &c : applied.rules != nullptr ? r.checks : std::vector<imagecheck::Check>())
        width = std::max(width, static_cast<int>(c.name.size()));
    for (const imagecheck::Check &c : r.checks) {
        MessageOut(QString("    %1: ").arg(QString::fromStdString(c.name), -width), MSG_INFO);
        switch (c.verdict) {
        case imagecheck::Verdict::Pass:
            MessageOut("PASS", MSG_SUCCESS);
            break;
        case imagecheck::Verdict::Fail:
            MessageOut("FAIL", MSG_ERROR);
            break;
        default:
            MessageOut("n/a ", MSG_INFO);
            break;
        }
        MessageOut(printable(QString::fromStdString(c.detail)) + "\n", MSG_INFO);
    }
    const auto printValue = [](const QByteArray &value) {
        MessageOut("    hex, in file byte order          : " + QString::fromLatin1(value.toHex()) + "\n", MSG_INFO);
        MessageOut("    32-bit words, read little-endian : " + hashtable::wordsText(value) + "\n", MSG_INFO);
    };
    if (!r.anchor.isEmpty() && !r.anchorAllSlots.isEmpty()) {
        // Fewer than eight keys: two table hashes are in use, and both are shown.
        const size_t keys = r.parsed.v2->authentication->keyHashes.size();
        std::fputs("\n", stdout);
        MessageOut("Trust anchor:\n", MSG_TITLE);
        MessageOut(QString("    table hash over the image's %1 key hash %2: key_generator writes this one"
                           " (its table hash file, publicKeysHashHashes.bin)\n")
                       .arg(keys)
                       .arg(keys == 1 ? "entry" : "entries"),
                   MSG_INFO);
        printValue(r.anchor);
        const QString zeroSlots = keys == 7 ? QString("slot 7") : QString("slots %1 to 7").arg(keys);
        MessageOut(QString("    table hash over all eight slots (%1 from zero keys): image_signer's token run"
                           " writes this one (pkcsPublicKeysHashHashes.bin)\n")
                       .arg(zeroSlots),
                   MSG_INFO);
        printValue(r.anchorAllSlots);
    } else if (!r.anchor.isEmpty()) {
        const bool v1 = r.parsed.version == image::HeaderVersion::V1;
        std::fputs("\n", stdout);
        MessageOut("Trust anchor:\n", MSG_TITLE);
        MessageOut(v1 ? "    public key hash: SHA-256 of the public key X || Y (as in key_generator's hash file)\n"
                      : QString("    table hash: SHA-256 of the %1 key hash entries, the value that goes into the device\n")
                            .arg(r.parsed.v2->authentication->keyHashes.size()),
                   MSG_INFO);
        printValue(r.anchor);
    }
    if (applied.rules != nullptr) {
        std::fputs("\n", stdout);
        MessageOut("Policy: ", MSG_TITLE);
        MessageOut(QString("%1 (SHA-256 %2): %3\n")
                       .arg(applied.rules->file, QString::fromLatin1(applied.rules->sha256.toHex()),
                            applied.ok ? "every rule holds" : "a rule is broken, the image may not be flashed"),
                   MSG_INFO);
    }
    std::fputs("\n", stdout);
    MessageOut("Result: ", r.passed() ? MSG_SUCCESS : MSG_ERROR);
    MessageOut(printable(QString::fromStdString(r.summary())) + "\n", MSG_INFO);
}

// The image's own signing key (X || Y) and its curve; empty for an unsigned image.
QByteArray signingKeyOf(const image::ParsedImage &p, int *curve)
{
    if (p.v1 && !std::all_of(p.v1->publicKey.bytes.begin(), p.v1->publicKey.bytes.end(), [](uint8_t b) { return b == 0; })) {
        *curve = curveNidOf(p.v1->ecdsaAlgorithm.value);
        return QByteArray(reinterpret_cast<const char *>(p.v1->publicKey.bytes.data()), 64);
    }
    if (p.v2 && p.v2->authentication) {
        *curve = curveNidOf(p.v2->authentication->ecdsaAlgorithm.value);
        return QByteArray(reinterpret_cast<const char *>(p.v2->authentication->publicKey.bytes.data()), 64);
    }
    return QByteArray();
}

// Whether an attestation key other than the image's own is one the anchors
// trust: the -pubk key or its hash, the -hash of one key, or a key of the
// image's table whose table hash matched -hash.
bool anchoredKey(const QByteArray &xy, const imagecheck::Report &r, const imagecheck::Anchors &anchors)
{
    const QByteArray hash = sha256(xy);
    if ((anchors.hasPublicKey && anchors.publicKey == xy) || (anchors.hasPublicKeyHash && anchors.publicKeyHash == hash) ||
        (anchors.hasHash && anchors.hash == hash))
        return true;
    if (r.anchorChecked && r.parsed.v2 && r.parsed.v2->authentication) {
        const QByteArray entry = hashtable::entry(r.parsed.v2->authentication->ecdsaAlgorithm.value, xy);
        for (const image::Digest &d : r.parsed.v2->authentication->keyHashes) {
            if (QByteArray(reinterpret_cast<const char *>(d.data()), static_cast<int>(d.size())) == entry)
                return true;
        }
    }
    return false;
}

// The attestation's checks, added to the image's report.
void checkAttestation(imagecheck::Report &report, const QByteArray &text, QFile &image,
                      const imagecheck::Anchors &anchors, QByteArray key, int keyNid, bool requireAnchor)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const bool hashed = image.seek(0) && hash.addData(&image);
    const bool own = key.isEmpty();
    if (own)
        key = signingKeyOf(report.parsed, &keyNid);
    const std::string noKey = "the image is unsigned: give the attestation's key with --attestation-key";
    for (imagecheck::Check &c : attestcheck::checkAttestation(text, hashed ? hash.result() : QByteArray(), key,
                                                               keyNid, noKey))
        report.checks.push_back(std::move(c));
    if (requireAnchor && !own && !anchoredKey(key, report, anchors))
        report.checks.push_back({"required anchor", imagecheck::Verdict::Fail,
                                 "the attestation key matches no -pubk or -hash anchor"});
}

// The refusal of an option given the wrong number of values.
QString valueRefusal(Opt opt, const QString &name)
{
    if (opt == Opt::Provider)
        return QString("Error: option %1 takes the name of an OpenSSL provider\n").arg(name);
    if (opt == Opt::RequireAnchor)
        return QString("Error: option %1 takes no value\n").arg(name);
    return QString("Error: option %1 takes exactly one path\n").arg(name);
}

// Where the value of an option that names one file (or one hash) goes.
QString *pathOf(Settings &s, Opt opt)
{
    switch (opt) {
    case Opt::Input:
        return &s.inputPath;
    case Opt::PublicKey:
        return &s.publicKeyPath;
    case Opt::TableHash:
        return &s.hashPath;
    case Opt::EncKey:
        return &s.secretPath;
    case Opt::Output:
        return &s.outputPath;
    case Opt::Attestation:
        return &s.attestationPath;
    case Opt::AttestationKey:
        return &s.attestationKeyPath;
    case Opt::Policy:
        return &s.policyPath;
    case Opt::PolicySha256:
        return &s.policyPin;
    case Opt::LogProof:
        return &s.logProofPath;
    case Opt::LogVkey:
        return &s.logVkeyPath;
    default:
        return nullptr;
    }
}

void takeValues(Settings &s, const std::vector<Commands> &commands, const std::vector<const cli::Option<Opt> *> &rows)
{
    for (size_t i = 0; i < commands.size(); ++i) {
        const Commands &c = commands[i];
        const Opt opt = rows[i]->opt;
        if (!rows[i]->arity.fits(c.numberOfValues) || (opt == Opt::Provider && c.values.contains(QString())))
            refuse(s, valueRefusal(opt, c.name), true);
        if (opt == Opt::Provider)
            s.providers << c.values;
        else if (opt == Opt::RequireAnchor)
            s.requireAnchor = true;
        else if (QString *path = pathOf(s, opt))
            *path = c.value();
    }
}

// The options that only make sense together, and the files the run writes.
void checkSettings(Settings &s)
{
    if (s.inputPath.isEmpty())
        refuse(s, "Error: the image to verify is mandatory: -in <File_Path>\n", true);
    if (!s.attestationKeyPath.isEmpty() && s.attestationPath.isEmpty())
        refuse(s, "Error: --attestation-key names the key of an attestation: give --attestation <File_Path>\n", true);
    // A policy's log_vkeys may check the proof too.
    if (!s.logProofPath.isEmpty() && s.logVkeyPath.isEmpty() && s.policyPath.isEmpty())
        refuse(s, "Error: --log-proof is checked with the log's verifier key: give --log-vkey <File_Path>\n", true);
    if (!s.logVkeyPath.isEmpty() && s.logProofPath.isEmpty())
        s.logProofPath = s.inputPath + ".logproof";
    if (!s.outputPath.isEmpty() && s.secretPath.isEmpty())
        refuse(s, "Error: -o writes the decrypted FSBL payload and needs -enck <Key_Path>\n", true);
    if (!s.policyPin.isEmpty() && s.policyPath.isEmpty())
        refuse(s, "Error: --policy-sha256 pins a policy file: give --policy <File_Path>\n", true);
    if (!s.policyPin.isEmpty() && !hexAnchor(s.policyPin, &s.pinnedPolicy))
        refuse(s, "Error: --policy-sha256 takes the policy file's SHA-256 as 64 hex digits\n", true);
    // The decrypted payload must never replace one of the files it comes from.
    for (const QString &input : {s.inputPath, s.secretPath, s.attestationPath, s.attestationKeyPath, s.policyPath}) {
        if (!s.outputPath.isEmpty() && !input.isEmpty() && fileio::sameFile(s.outputPath, input))
            refuse(s, "Error: -o names an input file of this run: " + s.outputPath + "\n", true);
    }
}

Settings parseCommandLine(const QStringList &args)
{
    Settings s;
    std::vector<Commands> commands;
    const SplitStatus split = splitCommands(args, kMaxOptions, commands);
    for (const Commands &c : commands) {
        const cli::Option<Opt> *row = kOptions.find(c.name);
        s.json = s.json || (row != nullptr && row->opt == Opt::Json);
    }
    // Standard output is kept for the report alone: a closed one stays
    // closed, so that no file the run opens takes its place.
    if (s.json)
        program::divertConsoleForJson();
    else
        printBanner("Velkor Image Verifier", verifierVersion(), 21);
    if (split == SplitStatus::NotAnOption)
        refuse(s, "Argument error. Use -? for help\n", true);
    if (split == SplitStatus::TooManyOptions)
        refuse(s, QString("Error: too many options, at most %1 are accepted\n").arg(kMaxOptions), true);
    cli::StandardOptions how;
    how.version = verifierVersion();
    how.showHelp = printHelp;
    how.invalidStatus = kUnusable;
    how.invalid = [&s](const QString &name) {
        if (s.json)
            refuse(s, "Error: Invalid command '" + name + "'", false);
    };
    takeValues(s, commands, cli::takeStandardOptions(kOptions, commands, Opt::Help, Opt::Version, how));
    checkSettings(s);
    return s;
}

// A PEM public key file: X || Y and the curve.
void readPublicKey(const Settings &s, const QString &path, QByteArray *xy, int *curve)
{
    const QByteArray pem = readWhole(s, path, "public key file", kMaxKeyFile);
    ossl::Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    ossl::PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassword, nullptr) : nullptr);
    ERR_clear_error();
    if (!key)
        refuse(s, "Error: not a PEM public key: " + path + "\n", false);
    const int nid = curveOfKey(key.get());
    EC_Crypto onCurve(cli::consoleSink(), nid);
    if (curveGroupName(nid) == nullptr || EVP_PKEY_get_bits(key.get()) != 256)
        refuse(s, "Error: the public key must be a P-256 or brainpoolP256t1 key: " + path + "\n", false);
    if (onCurve.GetPubKeyBin(key.get(), *xy) != 1)
        exitVerify(kUnusable);
    *curve = nid;
}

bool isPublicKeyFile(const QString &path)
{
    // Only a regular file is read here (a FIFO would hold the run); the
    // provider's check refuses anything else.
    if (!QFileInfo(path).isFile())
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(kMaxKeyFile).contains("-----BEGIN PUBLIC KEY-----");
}

// The -pubk anchor: its hash as hex, a key a provider's store opens (with
// providers loaded, a key that is no PEM public key file), or a PEM file.
void readTrustedKey(const Settings &s, imagecheck::Anchors &anchors)
{
    std::unique_ptr<imagelib::ProviderSet> providerSet;
    if (!s.providers.isEmpty()) {
        imagelib::Status why;
        providerSet = imagelib::ProviderSet::load(s.providers, &why);
        if (!providerSet)
            refuse(s, cli::errorText(why), false);
    }
    if (hexAnchor(s.publicKeyPath, &anchors.publicKeyHash)) {
        anchors.hasPublicKeyHash = true;
    } else if (providerSet && !s.publicKeyPath.isEmpty() && !isPublicKeyFile(s.publicKeyPath)) {
        imagelib::Status why;
        imagelib::ProviderKey key = imagelib::openProviderKey(*providerSet, s.publicKeyPath, false, &why);
        anchors.publicKey = key.xy;
        anchors.publicKeyNid = key.curveNid;
        const bool opened = static_cast<bool>(key.key);
        key.key.reset(); // a TPM holds a loaded key until it is freed
        providerSet.reset();
        if (!opened)
            refuse(s, cli::errorText(why), false);
        if (anchors.publicKey.isEmpty() || curveGroupName(anchors.publicKeyNid) == nullptr)
            refuse(s, "Error: the public key must be a P-256 or brainpoolP256t1 key: " + s.publicKeyPath + "\n", false);
        anchors.hasPublicKey = true;
    } else if (!s.publicKeyPath.isEmpty()) {
        readPublicKey(s, s.publicKeyPath, &anchors.publicKey, &anchors.publicKeyNid);
        anchors.hasPublicKey = true;
    }
}

// The -hash anchor: its value as hex, or a file of exactly 32 bytes.
void readHashAnchor(const Settings &s, imagecheck::Anchors &anchors)
{
    if (hexAnchor(s.hashPath, &anchors.hash)) {
        anchors.hasHash = true;
        anchors.hashGivenAsHex = true;
    } else if (!s.hashPath.isEmpty()) {
        QFile file(s.hashPath);
        openInput(s, file, "hash file", std::numeric_limits<qint64>::max());
        if (file.size() != kHashFileSize)
            refuse(s, QString("Error: hash file must hold exactly 32 bytes, %1 holds %2: %3\n")
                       .arg(QFileInfo(s.hashPath).fileName())
                       .arg(file.size())
                       .arg(s.hashPath),
                   false);
        anchors.hash = file.read(kHashFileSize);
        if (anchors.hash.size() != kHashFileSize)
            refuse(s, QString("Error: cannot read hash file: %1: %2\n").arg(s.hashPath, file.errorString()), false);
        anchors.hasHash = true;
    }
}

void readSecret(const Settings &s, imagecheck::Anchors &anchors)
{
    if (s.secretPath.isEmpty())
        return;
    // Only the first 16 bytes are the secret, as for image_signer.
    {
        QFile file(s.secretPath); // the front end's own refusals of a file it cannot open
        openInput(s, file, "encryption key file", std::numeric_limits<qint64>::max(),
                  QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    if (readFsblSecret(s.secretPath, &anchors.secret) != SecretFileProblem::None)
        refuse(s, "Error: encryption key file must hold at least 16 bytes: " + s.secretPath + "\n", false);
    anchors.hasSecret = true;
}

// Every file the command line names besides the image, read before it.
struct Inputs {
    imagecheck::Anchors anchors;
    QByteArray attestationKey;
    int attestationKeyNid = 0;
    QByteArray attestation;
    QByteArray logVkey;
    QByteArray logProof;
};

void readInputs(const Settings &s, Inputs &in)
{
    readTrustedKey(s, in.anchors);
    if (!s.attestationKeyPath.isEmpty())
        readPublicKey(s, s.attestationKeyPath, &in.attestationKey, &in.attestationKeyNid);
    if (!s.attestationPath.isEmpty())
        in.attestation = readWhole(s, s.attestationPath, "attestation file", kMaxAttestationFile);
    if (!s.logVkeyPath.isEmpty())
        in.logVkey = readWhole(s, s.logVkeyPath, "log verifier key", kMaxKeyFile);
    if (!s.logProofPath.isEmpty())
        in.logProof = readWhole(s, s.logProofPath, "log proof bundle", kMaxAttestationFile);
    readHashAnchor(s, in.anchors);
    readSecret(s, in.anchors);
}

// The decrypted payload of -o: staged as the checks read it, renamed into
// place only when every check passed.
struct DecryptedOutput {
    fileio::StagedFile file;
    QString why;
    bool staging = false;
    uint64_t at = 0;

    imagecheck::PlainOut begin(const QString &path)
    {
        if (path.isEmpty())
            return imagecheck::PlainOut();
        staging = file.begin(path, &why);
        return [this](const uint8_t *data, size_t length) {
            staging = staging && file.writeAt(at, reinterpret_cast<const char *>(data), length, &why);
            at += length;
            return true;
        };
    }
    void commit(const Settings &s)
    {
        if (!staging || !file.finish(fileio::kPublicFileMode, &why))
            refuse(s, "Error: cannot write " + s.outputPath + ": " + why + "\n", false, kFailed);
        program::beginCommitOrEndInterrupted();
        if (!file.commit(&why))
            refuse(s, "Error: cannot write " + s.outputPath + ": " + why + "\n", false, kFailed);
    }
};

// The signing log's checks (--log-vkey, a policy's require_log), added to
// the report; the outcome the policy's rule asks for.
policy::LogOutcome checkLog(const Settings &s, const policy::Policy &rules, const Inputs &in, QFile &image,
                            const imagecheck::HashingReader &hashing, imagecheck::Report &report)
{
    policy::LogOutcome logOutcome;
    if ((s.logVkeyPath.isEmpty() && s.policyPath.isEmpty()) || !report.usable)
        return logOutcome;
    // The bytes the checks read, else the file read again.
    QByteArray imageSha256 = hashing.sha256();
    if (imageSha256.isEmpty()) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (image.seek(0) && hash.addData(&image))
            imageSha256 = hash.result();
    }
    if (!s.logVkeyPath.isEmpty()) {
        std::vector<imagecheck::Check> checks = logcheck::checkLogProof(in.logProof, in.logVkey, imageSha256);
        logOutcome = outcomeOf(checks);
        for (imagecheck::Check &c : checks)
            report.checks.push_back(std::move(c));
    }
    if (!s.policyPath.isEmpty())
        logOutcome = policyLogOutcome(s, rules, report, s.logProofPath.isEmpty() ? s.inputPath + ".logproof" : s.logProofPath,
                                      imageSha256, logOutcome, !s.logVkeyPath.isEmpty());
    return logOutcome;
}

[[noreturn]] void printResult(const Settings &s, uint64_t fileSize, const QByteArray &sha256,
                              const imagecheck::Report &report, bool wrote, const QStringList &warnings,
                              const PolicyVerdict &applied)
{
    if (s.json) {
        exitVerify(printJson(s.inputPath, fileSize, sha256, report, wrote ? s.outputPath : QString(), warnings, applied));
    } else if (!report.usable) {
        MessageOut("Error: " + printable(QString::fromStdString(report.error) + ": " + s.inputPath) + "\n", MSG_ERROR);
    } else {
        printText(s.inputPath, static_cast<size_t>(fileSize), report, applied);
        if (wrote)
            MessageOut("Decrypted payload written: " + s.outputPath + "\n", MSG_INFO);
        const QString refused = requiredAnchorError(report);
        if (!refused.isEmpty())
            MessageOut(refused + "\n", MSG_ERROR);
    }
    exitVerify(report.passed() ? kPassed : kFailed);
}

} // namespace

void runVerifier(const QStringList &args)
{
    const Settings s = parseCommandLine(args);
    const QStringList warnings = program::warnAboutStagingLeftovers({s.outputPath});
    const policy::Policy rules = readPolicy(s);
    Inputs in;
    readInputs(s, in);

    // The image is read in chunks, never whole.
    QFile image(s.inputPath);
    openInput(s, image, "image file", kMaxImageFile, QIODevice::ReadOnly, kFailed);
    const uint64_t fileSize = static_cast<uint64_t>(image.size());
    DecryptedOutput decrypted;
    const imagecheck::PlainOut plainOut = decrypted.begin(s.outputPath);
    // The report's hash is of the bytes the checks read, as they read them.
    imagecheck::HashingReader hashing(imagecheck::fileReader(image.handle()), fileSize);
    imagecheck::Report report = imagecheck::verifySource(fileSize, hashing.reader(), in.anchors, plainOut);
    if (s.requireAnchor)
        imagecheck::requireAnchor(report, in.anchors);
    wipe(in.anchors.secret);
    if (!s.attestationPath.isEmpty() && report.usable)
        checkAttestation(report, in.attestation, image, in.anchors, in.attestationKey, in.attestationKeyNid,
                         s.requireAnchor);
    const policy::LogOutcome logOutcome = checkLog(s, rules, in, image, hashing, report);
    const PolicyVerdict applied = s.policyPath.isEmpty() ? PolicyVerdict() : applyPolicy(rules, report, logOutcome);

    bool wrote = false;
    if (!s.outputPath.isEmpty() && report.passed() && report.decrypted) {
        decrypted.commit(s);
        wrote = true;
    }
    decrypted.file.discard();
    printResult(s, fileSize, hashing.sha256(), report, wrote, warnings, applied);
}

QStringList cli::programOptionNames()
{
    return kOptions.names();
}
