// The option table of key_generator, the command line, the password rules,
// the output paths and their folders, and the interactive dialogue.

#include "keygen.h"
#include "keygen_report.h"
#include "option_table.h"

#include "anchor_header.h"

#include "commands.h"
#include "console.h"
#include "crypto.h"
#include "exit.h"
#include "filewriter.h"
#include "messages.h"
#include "password_option.h"
#include "provider_keys.h"
#include "key_source.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <vector>


namespace {

// What an option does; every spelling of the table maps to one of these.
enum class Opt {
    PrivateKey,
    PublicKey,
    Hash,
    AbsolutePath,
    Password,
    // Password, PasswordFile and PasswordEnv are three sources for the same passwords;
    // passwordOption lets one command line use a single one of them.
    PasswordFile,
    PasswordEnv,
    Cipher,
    Curve,
    Help,
    Version,
    // Checked against the passwords already applied, so its place on the command line matters; see
    // applyNumberKey.
    NumberKey,
    Yes,
    // Has no effect when applied: main has already set settings.json from keygenreport::begin
    // before the command line is parsed.
    Json,
    // Its mere presence turns on tokenKeys.on before any option is applied, because the handlers
    // of -pwd and -n depend on it.
    Module,
    SlotIndex,
    KeyIndex,
    Label,
    // Collected by takeProviders ahead of the other options, since -n skips its password count
    // when a provider is set.
    Provider,
    AnchorHeader,
    Log,
    LogKey,
};

using Row = cli::Option<Opt>;

// The two numbers are bounds, not a choice: 2 to 7 values also lie between them. Those counts are
// refused later, in applyTokenOption for -ki and in applyPasswords, applyNumberKey or
// checkPasswords for -pwd.
constexpr cli::Arity kOneOrEight{1, 8};
constexpr cli::Arity kSomeValues{1, kMaxValues};

// The one table of options, in the order of the help: validation,
// application and the help look names up here.
constexpr Row kRows[] = {
    {Opt::Help, {"--help", "-h", "-?"}, cli::kNoValue, "--help        -h   -?       : Show help\n"},
    {Opt::Version, {"--version", "-v"}, cli::kNoValue, "--version          -v       : Display this program version\n"},
    {Opt::Password, {"--password", "-pwd"}, kOneOrEight,
     "--password         -pwd     : Password of the private keys <Mondatory>\n"
     "                              Note: you must include 8 passwords when you would like to generate 8 keypairs\n"
     "                              Syntax 1: -pwd <Password>\n"
     "                              Syntax 2: -pwd <Password1> <Password2> <Password3> <Password4>\n"
     "                                             <Password5> <Password6> <Password7> <Password8>\n"},
    {Opt::PrivateKey, {"--private-key", "-prvk"}, cli::kOneValue,
     "--private-key      -prvk    : Private key file path\n"
     "                              Syntax: -prvk <privateKey_file_path.pem>\n"},
    {Opt::PublicKey, {"--public-key", "-pubk"}, cli::kOneValue,
     "--public-key       -pubk    : Public key file path\n"
     "                              Syntax: -pubk <publicKey_file_path.pem>\n"},
    {Opt::Hash, {"--public-key-hash", "-hash"}, cli::kOneValue,
     "--public-key-hash  -hash    : Hash image file path\n"
     "                              Syntax: -hash <hash_file_path.bin>\n"},
    {Opt::AbsolutePath, {"--absolute-path", "-abs"}, cli::kOneValue,
     "--absolute-path    -abs     : Absolute path for output files\n"
     "                              Syntax: -abs <folder_path>\n"},
    {Opt::Cipher, {"--prvkey-enc", "-pe"}, cli::kOneValue,
     "--prvkey-enc       -pe      : Encrypting private key algorithm\n"
     "                              Syntax: -pe aes128\n"
     "                              Syntax: -pe aes256 <Default>\n"},
    {Opt::Curve, {"--ecc-algo", "-ecc"}, cli::kOneValue,
     "--ecc-algo         -ecc     : ECC algorithm for keys generation:\n"
     "                              1. prime256v1   2. brainpoolP256t1\n"
     "                              Syntax: -ecc 1 <Default>\n"
     "                              Syntax: -ecc 2\n\n"},
    {Opt::NumberKey, {"--number-key", "-n"}, cli::kOneValue,
     "--number-key       -n       : Generate number of key pairs {1 or 8}\n"
     "                              with Hash of table of Hash of (algo + publicKey) file\n"
     "                              Syntax: -n <number>\n"},
    // Options that came after the lines above, whose text stays as it is.
    {Opt::Yes, {"--yes", "-y"}, cli::kNoValue,
     "--yes              -y       : Answer yes to the question whether to create a missing output folder\n"},
    {Opt::Json, {"--json"}, cli::kNoValue,
     "--json                      : Print one JSON object on standard output, the text on standard error;\n"
     "                              a question is refused unless -y answers it\n"},
    {Opt::Module, {"--module", "-m"}, cli::kOneValue,
     "--module           -m       : PKCS#11 module library: the key pairs are made inside its token, no\n"
     "                              private key file is written and -pwd is the token's user PIN\n"
     "                              (asked without echo on a terminal when -pwd is not given)\n"
     "                              Syntax: -m <module_library.so>\n"
     "                              or a pkcs11: URI (RFC 7512) naming the token and its module; its\n"
     "                              pin-source=file:<path> gives the PIN\n"
     "                              Syntax: -m \"pkcs11:token=<label>?module-path=<module_library.so>\"\n"},
    {Opt::SlotIndex, {"--slot-index", "-si"}, cli::kOneValue,
     "--slot-index       -si      : Index of the token's slot in the module's slot list <Default: 0>\n"
     "                              Syntax: -si <index>\n"},
    {Opt::KeyIndex, {"--key-index", "-ki"}, kOneOrEight,
     "--key-index        -ki      : Key indexes of the token key pairs, the source of their CKA_ID\n"
     "                              Syntax: -ki <index> or -ki <index0> ... <index7> <Default: 0 .. 7>\n"},
    {Opt::Label, {"--label"}, cli::kOneValue,
     "--label                     : Label prefix of the token key pairs, followed by the two-digit\n"
     "                              position in the set: key00 ... key07\n"
     "                              Syntax: --label <prefix> <Default: key>\n"},
    {Opt::Provider, {"--provider"}, kSomeValues,
     "--provider                  : Make the private keys inside this OpenSSL provider (tpm2: in the TPM),\n"
     "                              written as its PEM (TSS2 PRIVATE KEY); P-256 only, no -pwd or -pe\n"
     "                              Syntax: --provider tpm2\n"},
    {Opt::AnchorHeader, {"--anchor-header"}, cli::kOneValue,
     "--anchor-header             : Also write the trust anchor as a C header: NAME[32] (bytes in file order)\n"
     "                              and NAME_WORDS[8] (words read little-endian), NAME from the file name\n"
     "                              Syntax: --anchor-header <anchor_name.h>\n"},
    {Opt::Log, {"--log"}, cli::kOneValue,
     "--log                       : Record the key set (its public key hashes and anchor) in a signing log\n"
     "                              Syntax: --log <Log_Folder>\n"},
    {Opt::LogKey, {"--log-key"}, cli::kOneValue,
     "--log-key                   : The signing log's private key, if not <Log_Folder>/log.key\n"
     "                              Syntax: --log-key <File_Path>\n"},
    {Opt::PasswordFile, {"--password-file"}, cli::kOneValue,
     "--password-file             : The passwords of -pwd from a file, one a line (8 lines for 8 keypairs);\n"
     "                              your own file, closed to the group and others (chmod 600)\n"
     "                              Syntax: --password-file <file_path>\n"},
    {Opt::PasswordEnv, {"--password-env"}, cli::kOneValue,
     "--password-env              : The password of -pwd from an environment variable\n"
     "                              Syntax: --password-env <name>\n"},
};
// A new option needs an Opt value, a row, a case in applyOption and this count raised. The
// assertion counts rows only; it does not notice two rows that share one Opt.
static_assert(sizeof kRows / sizeof kRows[0] == 22, "the key generator has 22 options");
constexpr cli::OptionTable<Opt, sizeof kRows / sizeof kRows[0]> kTable(kRows);

// One option of the command line with the row its name found.
struct Given {
    // Points into the vector of commands that parseCommandLine holds, so that vector must outlive
    // every Given and must not grow once lookUpOptions has run.
    const Commands *command;
    Opt opt;
};

// The limit on options in one command line, not on rows in the table. The refusal in
// parseCommandLine spells out "20" in its text, so the two change together.
constexpr int kMaxCommands = 20;

// The three default file names are used when a path ends with "/" or when its option was not
// given; see withDefaultName and resolveRelativePaths.
const char kPublicKeyName[] = "publicKey.pem";
const char kPrivateKeyName[] = "privateKey.pem";
const char kHashName[] = "publicKeyhash.bin";

// Option values are compared by the same rule as option names, so both follow a change to
// sameOptionName.
bool equalsNoCase(const QString &a, const char *b)
{
    return sameOptionName(a, b);
}

// The sentence goes into the record before the exit, because the exit is what writes the JSON
// report. As this never returns, callers need no return after it and may rely on the condition
// they have just checked.
[[noreturn]] void refuse(KeygenResult &result, const QString &sentence)
{
    result.record.sayErrorLine(sentence);
    exitKeyGen(1);
}

[[noreturn]] void refuseWithHelp(KeygenResult &result, const QString &sentence)
{
    result.record.sayErrorLine(sentence);
    ShowHelp();
    exitKeyGen(1);
}

// A refusal whose text carries no "Error: ", then the help.
[[noreturn]] void refuseTextWithHelp(KeygenResult &result, const QString &text)
{
    result.record.sayErrorMore(text);
    ShowHelp();
    exitKeyGen(1);
}

// A number as image_signer reads its -ki and -si values: hexadecimal after
// "0x", else decimal, 32 bits.
bool numberValue(const QString &text, unsigned long *value)
{
    // *value is written even when the text is no number, so a caller must look at the result
    // before using it. For example "0x10" gives 16 and "10" gives 10.
    bool ok = false;
    *value = optionNumber(text, &ok);
    return ok;
}

// The passwords, each taken over into a secret of its own: the text given
// is wiped, and with it the arguments' copy that shares it.
void applyPasswords(KeygenSettings &s, KeygenResult &result, QStringList given, int count)
{
    if (s.tokenKeys.on && count != 1) // the token's user PIN: one value, whatever the number of keys
        refuse(result, QStringLiteral("with -m, -pwd takes one value: the token's user PIN"));
    // The option replaces whatever list was there; the secrets never add up over several calls.
    s.passwords.clear();
    for (QString &text : given) {
        QByteArray utf8 = text.toUtf8();
        wipe(text);
        s.passwords.emplace_back();
        s.passwords.back().take(utf8);
    }
    // Kept next to the list because applyNumberKey, checkPasswords and warnOfUnusedPasswords
    // decide by this number and not by the size of the list.
    s.numberPassword = count;
}

bool givesPasswords(Opt opt)
{
    return opt == Opt::Password || opt == Opt::PasswordFile || opt == Opt::PasswordEnv;
}

// --password-file and --password-env: the passwords read, taken as -pwd
// takes its values (one a line of the file, in order).
void applyPasswordSource(KeygenSettings &s, KeygenResult &result, Opt opt, const Commands &command)
{
    // An empty value is refused here, with a sentence that says what the option expects, before
    // readPasswords is asked to open or look up anything.
    if (command.numberOfValues != 1 || command.value().isEmpty())
        refuse(result, QStringLiteral("%1 takes one value: %2")
                           .arg(command.name, opt == Opt::PasswordFile
                                                  ? QStringLiteral("the file that holds the passwords, one a line")
                                                  : QStringLiteral("the name of the environment variable that holds it")));
    QVector<QByteArray> read;
    QString why;
    if (!program::readPasswords(opt == Opt::PasswordFile ? program::PasswordFrom::File
                                                         : program::PasswordFrom::Environment,
                                command.value(), &read, &why))
        refuse(result, QStringLiteral("%1 %2: %3").arg(command.name, command.value(), why));
    // With a token the value is the user PIN, so a file of several lines cannot be meant. This
    // relies on tokenKeys.on being set before the options are applied.
    if (s.tokenKeys.on && read.size() != 1) {
        // refuse ends the process from here, so the lines are wiped by hand first; they have not
        // yet been handed to a Secret.
        for (QByteArray &line : read)
            wipe(line);
        refuse(result, QStringLiteral("with -m, -pwd takes one value: the token's user PIN"));
    }
    // From here on it goes as in applyPasswords: each line is taken over by its own Secret, and
    // position i of the list belongs to key pair i.
    s.passwords.clear();
    for (QByteArray &line : read) {
        s.passwords.emplace_back();
        s.passwords.back().take(line);
    }
    s.numberPassword = static_cast<int>(s.passwords.size());
}

// The key number is checked as soon as the option is reached, against the
// passwords given so far.
void applyNumberKey(KeygenSettings &s, KeygenResult &result, const Commands &command)
{
    // Text that is no decimal number gives 0, which the next check refuses along with every other
    // count: "abc", "8x" and "4" all end there.
    s.numberKeys = command.value().toInt(nullptr, 10);
    if (s.numberKeys != 1 && s.numberKeys != 8)
        refuseTextWithHelp(result, QStringLiteral("Wrong parameter with command --number-key/-n, permitted number "
                                                  "value must be respected {1 or 8}.\n"));
    s.isKeyNumberCommand = true;
    // tokenKeys.on and the providers must be settled before this runs; otherwise "-n 8 -m
    // <module>" would be refused for lack of eight passwords.
    if (s.tokenKeys.on || !s.providers.isEmpty())
        return; // one PIN for the whole set; a provider's key has none
    const QString wrongCount =
        QStringLiteral("Wrong parameter with command --password/-pwd, permitted password number must be respected.\n");
    // numberPassword counts only options already applied, so the eight passwords have to stand
    // before "-n 8" on the command line.
    if (s.numberKeys == 8 && s.numberPassword != 8) {
        result.record.sayErrorMore(wrongCount);
        refuseTextWithHelp(result, QStringLiteral("You are trying to generate 8 keypairs, you need to mention "
                                                  "consecutive 8 passwords.\n"));
    }
    // Only more than one password is refused here. None at all is let through, because -pwd may
    // still follow "-n 1"; checkPasswords makes the final check once every option is applied.
    if (s.numberKeys == 1 && s.numberPassword > 1) {
        result.record.sayErrorMore(wrongCount);
        refuseTextWithHelp(result,
                           QStringLiteral("You are trying to generate 1 keypair, you need to mention just 1 password.\n"));
    }
}

// -pe and -ecc: false for a value that names no cipher or curve.
bool applyChoice(KeygenSettings &s, Opt opt, const QString &value)
{
    // The value is tested before aes128 is set, so a wrong one leaves the setting as it was;
    // anything accepted that is not aes128 means aes256.
    if (opt == Opt::Cipher) {
        if (!equalsNoCase(value, "aes128") && !equalsNoCase(value, "aes256"))
            return false;
        s.aes128 = equalsNoCase(value, "aes128");
        return true;
    }
    // Each curve can be given by its number in the help or by its name: "-ecc 2" and the name
    // curveNameOf gives for kAlgorithmBrainpool choose the same one. With no match the algorithm
    // stays unchanged.
    for (const uint32_t algorithm : {kAlgorithmP256, kAlgorithmBrainpool}) {
        if (equalsNoCase(value, algorithm == kAlgorithmP256 ? "1" : "2") ||
            equalsNoCase(value, curveNameOf(algorithm))) {
            s.algorithm = algorithm;
            return true;
        }
    }
    return false;
}

// The options of a token's keys: -m, -si, -ki and --label.
void applyTokenOption(TokenKeys &tokenKeys, KeygenResult &result, Opt opt, const Commands &command)
{
    switch (opt) {
    case Opt::Module:
        if (command.numberOfValues != 1 || command.value().isEmpty())
            refuse(result, QStringLiteral("-m takes one value: the PKCS#11 module library"));
        // A value that a key source claims as a key name is kept as a URI, and any other is taken
        // as the path of a library. For a URI modulePath is filled in later, by checkTokenUri.
        if (keysource::owningKeyName(command.value(), QStringList()) != nullptr)
            tokenKeys.uri = command.value(); // read with the other token options, once all are known
        else
            tokenKeys.modulePath = command.value();
        break;
    case Opt::SlotIndex:
        // numberValue writes straight into slotIndex; a failed read never gets used, since the
        // refusal ends the run.
        if (command.numberOfValues != 1 || !numberValue(command.value(), &tokenKeys.slotIndex))
            refuse(result, QStringLiteral("Invalid slot index value"));
        tokenKeys.hasSlotIndex = true;
        break;
    case Opt::KeyIndex: {
        // Only the two set sizes are accepted here. Whether the count fits -n is left to
        // checkTokenKeys, as -n may come later on the command line.
        const int n = command.numberOfValues;
        if (n != 1 && n != 8)
            refuse(result, QStringLiteral("invalid key index command. Try to use 1/8 keys."));
        // A repeated -ki replaces the earlier indexes instead of adding to them.
        tokenKeys.keyIndexes.clear();
        for (const QString &text : command.values) {
            unsigned long index = 0;
            if (!numberValue(text, &index))
                refuse(result, QStringLiteral("Invalid key index value: %1").arg(text));
            tokenKeys.keyIndexes.append(index);
        }
        // Tells checkTokenKeys to compare the count with the key pairs instead of filling in the
        // default indexes.
        tokenKeys.hasKeyIndexes = true;
        break;
    }
    case Opt::Label:
        if (command.numberOfValues != 1 || command.value().isEmpty())
            refuse(result, QStringLiteral("--label takes one value: the prefix of the key labels"));
        tokenKeys.labelPrefix = command.value();
        tokenKeys.hasLabel = true;
        break;
    default:
        break;
    }
}

// Applies one option; false when -pe or -ecc was given a value it does not
// take (refused once every option is applied).
bool applyOption(KeygenSettings &s, KeygenResult &result, const Given &given)
{
    const Commands &command = *given.command;
    // The switch has no default, so a compiler that warns about unhandled enum values points here
    // when an Opt is added. Options handled elsewhere keep an empty case for that reason.
    switch (given.opt) {
    case Opt::PrivateKey:
        s.privateKeyPath = command.value();
        break;
    case Opt::PublicKey:
        s.publicKeyPath = command.value();
        break;
    case Opt::Hash:
        s.hashPath = command.value();
        break;
    case Opt::AbsolutePath:
        s.absolutePath = command.value();
        break;
    case Opt::Password:
        applyPasswords(s, result, command.values, command.numberOfValues);
        break;
    case Opt::PasswordFile:
    case Opt::PasswordEnv:
        applyPasswordSource(s, result, given.opt, command);
        break;
    case Opt::Cipher:
    case Opt::Curve: {
        // The result is held back so that the curve can be copied into the report first; returning
        // at once would leave the report with the earlier algorithm.
        const bool taken = applyChoice(s, given.opt, command.value());
        result.algorithm = s.algorithm; // a refusal still reports the curve asked for
        return taken;
    }
    case Opt::NumberKey:
        applyNumberKey(s, result, command);
        break;
    case Opt::Yes:
        s.answerYes = true;
        break;
    case Opt::Module:
    case Opt::SlotIndex:
    case Opt::KeyIndex:
    case Opt::Label:
        applyTokenOption(s.tokenKeys, result, given.opt, command);
        break;
    case Opt::Help:
    case Opt::Version:
        break; // served before any option takes effect
    case Opt::Json:
        break; // chosen at start-up
    case Opt::Provider:
        break; // taken before the other options
    case Opt::AnchorHeader: {
        if (command.numberOfValues != 1 || command.value().isEmpty())
            refuse(result, QStringLiteral("--anchor-header takes one value: the C header file to write"));
        QString why;
        // The C name is derived from the file name, so a name that gives none is refused now,
        // before any key or folder is made.
        if (anchorHeaderName(command.value(), &why).isEmpty())
            refuse(result, QStringLiteral("--anchor-header %1: the file name %2").arg(command.value(), why));
        s.anchorHeaderPath = command.value();
        break;
    }
    case Opt::Log:
    case Opt::LogKey:
        // --log and --log-key share one rule and differ only in the field they set. That --log-key
        // needs --log is checked by logKeySet, not here.
        if (command.numberOfValues != 1 || command.value().isEmpty())
            refuse(result, QStringLiteral("%1 takes one path").arg(command.name));
        (given.opt == Opt::Log ? s.logDir : s.logKeyPath) = command.value();
        break;
    }
    return true;
}

// Options that only one kind of run uses are refused in the other, before
// anything is made.
void checkKeyKind(const KeygenSettings &s, KeygenResult &result, const std::vector<Given> &options)
{
    // Looks only at which options are present, so it can run before any of them is applied. -pubk
    // and -hash stay allowed with -m: the public files are written in both kinds of run.
    for (const Given &given : options) {
        const Opt opt = given.opt;
        if (s.tokenKeys.on && (opt == Opt::PrivateKey || opt == Opt::Cipher))
            refuse(result, QStringLiteral("%1 is not used with -m: the private keys are made and stay in the token")
                               .arg(given.command->name));
        if (!s.tokenKeys.on && (opt == Opt::SlotIndex || opt == Opt::KeyIndex || opt == Opt::Label))
            refuse(result, QStringLiteral("%1 names keys made in a PKCS#11 token: give the module with -m")
                               .arg(given.command->name));
    }
}

// A pkcs11: URI given to -m names the token, its module and its PIN's file,
// never a key: key_generator names its keys with -ki and --label. The slot
// is the token's the URI picks, so -si is refused with it.
void checkTokenUri(TokenKeys &tokenKeys, KeygenResult &result, const std::vector<Given> &options)
{
    // Searches the options instead of testing hasSlotIndex, so that the refusal can repeat the
    // spelling that was typed, -si or --slot-index.
    for (const Given &given : options) {
        if (given.opt == Opt::SlotIndex)
            refuse(result, QStringLiteral("%1 is not used with a pkcs11: URI: the URI names the token (token=, "
                                          "serial=, slot-id=)")
                               .arg(given.command->name));
    }
    // Without a maker that can read key names the facts stay empty. None of the problem checks
    // then applies, and the run ends at the refusal for a missing module.
    const keysource::KeyNameFacts uri = tokenKeys.maker && tokenKeys.maker->readKeyName
                                            ? tokenKeys.maker->readKeyName(tokenKeys.uri)
                                            : keysource::KeyNameFacts{};
    // The order decides which sentence is shown: a URI that cannot be read comes first, then one
    // that names a key, then a problem with its module, and last the lack of a module.
    if (!uri.problem.isEmpty())
        refuse(result, uri.problem);
    if (!uri.keyAttributes.isEmpty())
        refuse(result, QStringLiteral("the pkcs11: URI of -m names a key (%1): key_generator names the keys it makes "
                                      "with -ki and --label")
                           .arg(uri.keyAttributes));
    if (!uri.moduleProblem.isEmpty())
        refuse(result, uri.moduleProblem);
    const QString &module = uri.moduleFile;
    if (module.isEmpty())
        refuse(result, QStringLiteral("the pkcs11: URI of -m names no module: add module-path=PATH or "
                                      "module-name=NAME to it"));
    // From here on a URI run looks like one with a plain module path, apart from the PIN file,
    // which settleOutputPaths also guards against being overwritten.
    tokenKeys.modulePath = module;
    tokenKeys.pinFile = uri.secretFile;
}

// The key indexes of the token keys: as many as key pairs, 0 to 7 by default.
void checkTokenKeys(KeygenSettings &s, KeygenResult &result)
{
    TokenKeys &tokenKeys = s.tokenKeys;
    // The count is final only after every option is applied, as "-ki 5 -n 8" is as valid an order
    // as "-n 8 -ki 5". Both are refused below, with one index for eight key pairs.
    const int keys = s.keyCount();
    if (!tokenKeys.hasKeyIndexes) {
        // One key pair gets index 0 and a set of eight gets 0 to 7, so list position and index
        // agree by default.
        for (int i = 0; i < keys; ++i)
            tokenKeys.keyIndexes.append(static_cast<unsigned long>(i));
    } else if (tokenKeys.keyIndexes.size() != keys) {
        refuse(result, QStringLiteral("-ki gives %1 key index%2 for %3 key pair%4: give one for each key pair")
                           .arg(tokenKeys.keyIndexes.size())
                           .arg(tokenKeys.keyIndexes.size() == 1 ? "" : "es")
                           .arg(keys)
                           .arg(keys == 1 ? "" : "s"));
    }
}

// Called only for runs that write password-protected key files; a token run and a provider run
// skip it. It comes after all options because -pwd may follow -n.
void checkPasswords(const KeygenSettings &s, KeygenResult &result)
{
    // Only 1 or 8 passwords can be checked and used; any other count is
    // refused rather than left unchecked.
    if (s.numberPassword != 1 && s.numberPassword != 8)
        refuseTextWithHelp(result, QStringLiteral("Wrong parameter with command --password/-pwd, permitted password "
                                                  "number must be respected.\n"));
    // Exactly the passwords that will encrypt a key: the first one for a
    // single pair, the first numberKeys ones for a set.
    for (int i = 0; i < s.keyCount(); ++i) {
        // A position without a password yields an empty one, which checkPassword refuses as
        // missing. The error is already recorded when it returns, so only the help and the exit
        // are left to do.
        if (checkPassword(s.password(i), result) != 1) {
            ShowHelp();
            exitKeyGen(1);
        }
    }
}

// Passwords given beyond the key pairs written encrypt nothing: most likely
// "-n 8" was forgotten.
void warnOfUnusedPasswords(const KeygenSettings &s, KeygenResult &result)
{
    // "-pwd" with eight values and no "-n 8" shows the case: with keyCount() 1, eight minus one
    // gives "7 of the 8 passwords given were ignored: 1 key pair is written".
    const int written = s.keyCount();
    if (s.numberPassword <= written)
        return;
    result.record.warn(QStringLiteral("%1 of the %2 passwords given were ignored: %3 key pair%4 written; use -n 8 to "
                               "make a set of eight key pairs")
                    .arg(s.numberPassword - written)
                    .arg(s.numberPassword)
                    .arg(written)
                    .arg(written == 1 ? QLatin1String(" is") : QLatin1String("s are")));
}

// Only a trailing "/" marks a folder: "keys/" becomes "keys/publicKey.pem", while "keys" is left
// alone and names a file. An empty path stays empty.
QString withDefaultName(const QString &path, const char *name)
{
    return path.endsWith(QLatin1Char('/')) ? path + QLatin1String(name) : path;
}

// Works out the missing paths when -abs is not given. The first path present, looked for in the
// order public key, private key, hash, lends its folder to the others.
void resolveRelativePaths(KeygenSettings &s)
{
    // With all three given there is nothing to derive.
    if (!s.privateKeyPath.isEmpty() && !s.publicKeyPath.isEmpty() && !s.hashPath.isEmpty())
        return;
    if (!s.publicKeyPath.isEmpty()) {
        s.publicKeyPath = withDefaultName(s.publicKeyPath, kPublicKeyName);
        // Taken after the default name is added; the folder keeps its "/", so a name can be
        // appended directly. "-pubk keys/my.pem" gives "keys/privateKey.pem" and
        // "keys/publicKeyhash.bin".
        const QString folder = ModifyPath(s.publicKeyPath);
        // A private key path of its own is kept, so the two key files may lie in different
        // folders; the hash then goes beside the public key.
        if (s.privateKeyPath.isEmpty())
            s.privateKeyPath = folder + QLatin1String(kPrivateKeyName);
        if (s.hashPath.isEmpty())
            s.hashPath = folder + QLatin1String(kHashName);
    } else if (!s.privateKeyPath.isEmpty()) {
        // Reached only without a public key path, which is why publicKeyPath is set below without
        // a test, while the hash path may have been given and is kept.
        s.privateKeyPath = withDefaultName(s.privateKeyPath, kPrivateKeyName);
        const QString folder = ModifyPath(s.privateKeyPath);
        s.publicKeyPath = folder + QLatin1String(kPublicKeyName);
        if (s.hashPath.isEmpty())
            s.hashPath = folder + QLatin1String(kHashName);
    } else if (!s.hashPath.isEmpty()) {
        // Here the hash is the only path given, so both key paths are derived from it.
        s.hashPath = withDefaultName(s.hashPath, kHashName);
        const QString folder = ModifyPath(s.hashPath);
        s.publicKeyPath = folder + QLatin1String(kPublicKeyName);
        s.privateKeyPath = folder + QLatin1String(kPrivateKeyName);
    } else {
        // Nothing was given. absolutePath is set too, and not just the three paths, because
        // createOutputFolders creates that folder without asking.
        s.absolutePath =
            QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + QStringLiteral("/Velkor_KeyGen/");
        s.publicKeyPath = s.absolutePath + QLatin1String(kPublicKeyName);
        s.privateKeyPath = s.absolutePath + QLatin1String(kPrivateKeyName);
        s.hashPath = s.absolutePath + QLatin1String(kHashName);
    }
}

// Under -abs every path is relative to the output folder; a path whose folder
// part is absolute is refused.
void resolveUnderFolder(KeygenSettings &s, KeygenResult &result)
{
    // The slash matters twice: it joins the folder to what follows, and it makes an option that
    // was not given end in "/", so withDefaultName adds the default name. With "-abs /out -pubk
    // sub/" the public key goes to /out/sub/publicKey.pem and the hash to /out/publicKeyhash.bin.
    if (!s.absolutePath.endsWith(QLatin1Char('/')))
        s.absolutePath += QLatin1Char('/');
    // Holds pointers to the settings' own fields, so the loop rewrites the paths in place.
    struct Target {
        QString *path;
        const char *name;
        const char *what;
    };
    const Target targets[] = {
        {&s.publicKeyPath, kPublicKeyName, "public Key"},
        {&s.privateKeyPath, kPrivateKeyName, "private Key"},
        {&s.hashPath, kHashName, "public Key Hash"},
    };
    for (const Target &t : targets) {
        // "/k.pem" has the folder "/" and is refused; "k.pem" has none and passes. An absolute
        // path must not reach the join below, which would silently move it under the output
        // folder.
        const QString folder = ModifyPath(*t.path);
        if (!folder.isEmpty() && QFileInfo(folder).isAbsolute()) {
            // The sentence ends in a tab and is left open: the folder printed next completes the
            // line.
            result.record.sayErrorStart(
                QStringLiteral("Absolute path for %1 is not accepted when command '-abs' is used\t")
                    .arg(QLatin1String(t.what)));
            MessageOut(folder + QStringLiteral("\n"), MSG_INFO);
            exitKeyGen(1);
        }
        *t.path = withDefaultName(s.absolutePath + *t.path, t.name);
    }
}

// Needs the final paths, so it runs last in both the command line and the dialogue. It ends the
// run when a folder is declined or cannot be made, before any key is generated.
void createOutputFolders(const KeygenSettings &s, KeygenResult &result)
{
    // This folder is made without a question, unlike those below. A failure is not reported here;
    // the loop then finds the folder still missing and deals with it.
    if (!s.absolutePath.isEmpty() && !QDir(s.absolutePath).exists())
        fileio::makeFolder(s.absolutePath);
    struct Target {
        const QString *path;
        const char *failure;
        const char *advice;
    };
    const Target targets[] = {
        {&s.publicKeyPath, "Creating file path has failed", "Please make sure you have entered the correct path.\n"},
        {&s.privateKeyPath, "Creating file path has failed", "Please make sure you have entered the correct path.\n"},
        {&s.hashPath, "creating file path has failed", "please make sure you have entered the correct path.\n"},
    };
    // Copied into a vector because the anchor header, which is optional, may add a fourth entry.
    std::vector<Target> all(std::begin(targets), std::end(targets));
    if (!s.anchorHeaderPath.isEmpty())
        all.push_back({&s.anchorHeaderPath, "Creating file path has failed",
                       "Please make sure you have entered the correct path.\n"});
    for (const Target &t : all) {
        // Compares the addresses of the fields, not their text, so a public key path that happens
        // to read the same is not skipped.
        if (s.tokenKeys.on && t.path == &s.privateKeyPath)
            continue; // no private key file is written
        // A bare file name has no folder part and goes to the current folder, so there is nothing
        // to create. Otherwise false means that the user said no or that the folder could not be
        // made.
        if (ModifyPath(*t.path).isEmpty() || CreateDirectoryPath(*t.path, s, result))
            continue;
        result.record.sayErrorLine(QString::fromLatin1(t.failure));
        MessageOut(*t.path + QStringLiteral("\n"), MSG_INFO);
        result.record.sayErrorMore(QString::fromLatin1(t.advice));
        exitKeyGen(1);
    }
}

// Asks "(1/2)?" until the answer is 1 or 2; true for 2.
bool askOneOrTwo(const char *question, const char *choices)
{
    // The first round uses MSG_PROMPT and the repeats MSG_QUESTION, which is why the three
    // messages are written out twice.
    MessageOut(QString::fromLatin1(question), MSG_PROMPT);
    MessageOut(QString::fromLatin1(choices), MSG_INFO);
    MessageOut(QStringLiteral("(1/2)?\n"), MSG_PROMPT);
    QString answer = console::readLine();
    while (answer != QLatin1String("1") && answer != QLatin1String("2")) {
        MessageOut(QString::fromLatin1(question), MSG_QUESTION);
        MessageOut(QString::fromLatin1(choices), MSG_INFO);
        MessageOut(QStringLiteral("(1/2)?\n"), MSG_QUESTION);
        answer = console::readLine();
    }
    return answer == QLatin1String("2");
}

// A line typed without echo, in UTF-8; the typed text is wiped.
QByteArray readSecretLine()
{
    // Does not turn the echo off itself: the caller must hold a console::EchoOff, as askPassword
    // does.
    QString typed = console::readLine();
    QByteArray utf8 = typed.toUtf8();
    wipe(typed);
    return utf8;
}

// The password, typed twice without echo. Standard input that ends at the
// prompt puts the terminal back before the run ends (console::endOfInput).
void askPassword(KeygenSettings &s, KeygenResult &result)
{
    // Lives for the whole function, so the echo stays off through every retry and comes back on
    // any return.
    const console::EchoOff echoOff;
    for (;;) {
        MessageOut(QStringLiteral("Please enter Password\n"), MSG_PROMPT);
        QByteArray typed = readSecretLine();
        // checkPassword reports what is wrong and leaves the retry to this loop. The refused text
        // is wiped before typed is assigned again, as the assignment alone would let go of the old
        // bytes without clearing them.
        while (checkPassword(typed, result) != 1) {
            wipe(typed);
            MessageOut(QStringLiteral("Please enter your Password\n"), MSG_PROMPT);
            typed = readSecretLine();
        }
        // Declared inside the loop, so a password whose second entry differs is dropped with its
        // round, and the user starts again from the first prompt.
        imagelib::Secret password;
        password.take(typed);
        MessageOut(QStringLiteral("Please re-enter your Password\n"), MSG_PROMPT);
        QByteArray again = readSecretLine();
        // Compared before the second entry is wiped; only the result of the comparison is kept.
        const bool same = again == password.bytes();
        wipe(again);
        if (same) {
            // The list ends up with exactly one password, as the dialogue makes no set of eight.
            s.passwords.clear();
            s.passwords.push_back(std::move(password));
            return;
        }
        result.record.sayErrorLine(QStringLiteral("password doesn't match"));
    }
}

// Every name of the command line is known; help and version are answered.
std::vector<Given> lookUpOptions(const std::vector<Commands> &commands, KeygenResult &result)
{
    // Hands the shared option code what is particular to this program: its version, its help and
    // how an unknown name is put into the report.
    cli::StandardOptions how;
    how.version = keygenVersion();
    how.showHelp = ShowHelp;
    // Captures result by reference, which is fine because how is used only within this call.
    how.invalid = [&result](const QString &name) { result.record.keepErrorWords(QStringLiteral("Invalid command '%1'").arg(name)); };
    const std::vector<const Row *> rows = cli::takeStandardOptions(kTable, commands, Opt::Help, Opt::Version, how);
    std::vector<Given> options;
    // rows[i] belongs to commands[i], so the options keep the order of the command line.
    // applyNumberKey depends on that order.
    for (size_t i = 0; i < commands.size(); ++i)
        options.push_back({&commands[i], rows[i]->opt});
    return options;
}

// One option gives the passwords: with two, one password would be checked
// and another used. The one given, or nullptr.
const Given *passwordOption(const std::vector<Given> &options, KeygenResult &result)
{
    // The result points into options, so that vector must stay unchanged while the pointer is in
    // use, up to settleOutputPaths.
    const Given *passwords = nullptr;
    for (const Given &given : options) {
        if (!givesPasswords(given.opt))
            continue;
        if (passwords != nullptr) {
            const QString &name = given.command->name;
            // Three sentences for three cases: -pwd twice in either spelling, another source
            // twice, and two different sources, where both names are shown as typed.
            if (given.opt == Opt::Password && passwords->opt == Opt::Password)
                refuse(result, QStringLiteral("--password or -pwd command is used multiple times !"));
            if (given.opt == passwords->opt)
                refuse(result, QStringLiteral("%1 is given twice: give the passwords once").arg(name));
            refuse(result, QStringLiteral("%1 and %2 both give the passwords: give one of them")
                               .arg(passwords->command->name, name));
        }
        passwords = &given;
    }
    return passwords;
}

// The providers first: with one, no password is asked for by -n.
void takeProviders(KeygenSettings &s, KeygenResult &result, const std::vector<Given> &options)
{
    for (const Given &given : options) {
        if (given.opt != Opt::Provider)
            continue;
        const Commands &command = *given.command;
        // An empty name among several is refused too, not just a missing value.
        if (command.numberOfValues < 1 || command.values.contains(QString()))
            refuseWithHelp(result, QStringLiteral("%1 takes the name of an OpenSSL provider").arg(command.name));
        for (const QString &name : command.values) {
            // "default" is accepted but not stored, so "--provider default" alone leaves the list
            // empty and the run stays an ordinary one that needs passwords. A repeated name is
            // stored once.
            if (name != QLatin1String("default") && !s.providers.contains(name))
                s.providers << name;
        }
    }
}

bool anyOf(const std::vector<Given> &options, Opt opt)
{
    for (const Given &given : options) {
        if (given.opt == opt)
            return true;
    }
    return false;
}

// A provider's key: P-256, protected by the provider's own wrapping, so no
// password and no cipher; a TPM that cannot be reached is said before the
// folder question.
void checkProviderRun(const KeygenSettings &s, KeygenResult &result, const std::vector<Given> &options,
                      const Given *passwords)
{
    // Must be called with at least one provider in the list. With several, the sentences below
    // name the first.
    const QString provider = s.providers.first();
    // Tests the option and not the password list, so any of the three sources is refused, even
    // though applyOption has already read it.
    if (passwords != nullptr)
        refuseWithHelp(result, QStringLiteral("%1 is not used with --provider %2: the provider's own wrapping "
                                              "protects the private key, no password does")
                                   .arg(passwords->opt == Opt::Password ? QStringLiteral("-pwd")
                                                                        : passwords->command->name,
                                        provider));
    if (anyOf(options, Opt::Cipher))
        refuseWithHelp(result, QStringLiteral("-pe is not used with --provider %1: the provider's own wrapping "
                                              "protects the private key")
                                   .arg(provider));
    // Checked once all options are applied, because -ecc may stand after --provider.
    if (s.algorithm == kAlgorithmBrainpool)
        refuseWithHelp(result, QStringLiteral("--provider %1 makes P-256 keys only: the TPM has no brainpool curve "
                                              "(-ecc 2)")
                                   .arg(provider));
    imagelib::Status why;
    // Loading is the last check, so a provider that fails to load ends the run before
    // settleOutputPaths asks about folders or creates them.
    if (!imagelib::ProviderSet::load(s.providers, &why)) {
        result.record.fail(why);
        exitKeyGen(1);
    }
}

// The output paths, resolved; the files they must not replace; their folders.
void settleOutputPaths(KeygenSettings &s, KeygenResult &result, const Given *passwords)
{
    // The presence of -abs decides which of the two rules applies. resolveRelativePaths may set
    // absolutePath itself, so the test cannot be repeated after it.
    if (s.absolutePath.isEmpty()) {
        resolveRelativePaths(s);
    } else {
        resolveUnderFolder(s, result);
        // A relative header path goes under the -abs folder like the other outputs, but an
        // absolute one is accepted and kept. "-abs /out --anchor-header a.h" gives /out/a.h.
        if (!s.anchorHeaderPath.isEmpty() && QFileInfo(s.anchorHeaderPath).isRelative())
            s.anchorHeaderPath = s.absolutePath + s.anchorHeaderPath;
    }
    // Files this run reads, each with the words that describe it, so that checkOutputPaths can
    // keep an output from replacing one of them.
    QVector<ReadFile> inputs;
    if (passwords != nullptr && passwords->opt == Opt::PasswordFile)
        inputs.append({passwords->command->value(), QStringLiteral("password file")});
    if (!s.tokenKeys.pinFile.isEmpty())
        inputs.append({s.tokenKeys.pinFile, QStringLiteral("PIN file")});
    // Comes after the paths are resolved, since only final paths can be compared, and before the
    // folders, so that a refused run leaves none behind.
    checkOutputPaths(s, result, inputs);
    createOutputFolders(s, result);
}

} // namespace

// Positions count from 0. One outside the list gives an empty password instead of failing, which
// checkPassword then reports as missing.
QByteArray KeygenSettings::password(int position) const
{
    return position >= 0 && position < static_cast<int>(passwords.size()) ? passwords[position].bytes()
                                                                          : QByteArray();
}

void ShowHelp()
{
    MessageOut("Available commands:\n\n", MSG_SUCCESS);
    // The text comes from the rows themselves, in table order, so a new row shows up in the help
    // without a change here.
    for (const Row &row : kTable) {
        // The password's help has always been a message a line, every other
        // option's one message.
        const QString help = QString::fromLatin1(row.help);
        if (row.opt != Opt::Password) {
            MessageOut(help, MSG_PROMPT);
            continue;
        }
        for (const QString &line : help.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            MessageOut(line + QLatin1Char('\n'), MSG_PROMPT);
    }
}

// Returns 1 for a usable password and 0 otherwise. It records the error but does not end the run,
// because askPassword wants to ask again while checkPasswords prints the help and exits.
int checkPassword(const QByteArray &utf8, KeygenResult &result)
{
    switch (passwordProblem(utf8)) {
    case PasswordProblem::None:
        return 1;
    case PasswordProblem::Empty:
        result.record.sayErrorLine(QStringLiteral("missing -pwd (--password) parametre : password is mandatory"));
        break;
    case PasswordProblem::TooShort:
        result.record.sayErrorLine(QStringLiteral("password must be more than 3 caracters"));
        break;
    case PasswordProblem::TooLong:
        result.record.sayErrorLine(QStringLiteral("password must be less than 1024 caracters"));
        break;
    }
    return 0;
}

// The folder part keeps its "/": "/a/b/k.pem" gives "/a/b/", "/a/b/" gives itself and "k.pem"
// gives an empty string. Callers append file names to it directly.
QString ModifyPath(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}

// True means that the folder above the path exists, was created or is not needed. The path's own
// last component is never created here, even when it ends in "/"; for the output folder
// createOutputFolders does that.
bool CreateDirectoryPath(const QString &path, const KeygenSettings &settings, KeygenResult &result)
{
    if (QFileInfo::exists(path))
        return true;
    // The path without its last component and one "/" next to it:
    // /a/b/k.pem gives /a/b, /a/b/c/ gives /a/b/.
    QString parent;
    // For "/a/b/c/" the last "/" is dropped first, as otherwise lastIndexOf would find that one
    // and the parent would be the path itself.
    if (path.endsWith(QLatin1Char('/'))) {
        const QString trimmed = path.left(path.size() - 1);
        parent = trimmed.left(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
    } else {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        // At index 0 the slash is kept, so "/k.pem" gives "/" and not an empty string; without any
        // slash, -1 + 1 gives an empty parent, which the next test takes as the current folder.
        parent = slash <= 0 ? path.left(slash + 1) : path.left(slash);
    }
    if (parent.isEmpty() || QDir(parent).exists())
        return true;
    // Tested before --json, so that -y together with --json creates the folder instead of being
    // refused.
    if (settings.answerYes)
        return fileio::makeFolders(parent);
    // Without -y no one may be there to answer, so the run ends here and does not wait for input.
    if (settings.json)
        refuse(result, QStringLiteral("the output folder %1 does not exist and --json asks no questions: give -y "
                                      "to create it")
                           .arg(parent));

    MessageOut(parent + QStringLiteral("\n"), MSG_INFO);
    MessageOut(QStringLiteral("Warning: File path does not exist. Do you want to create it?\n(y/n)"), MSG_QUESTION);
    QString answer = console::readWord();
    // Only the four listed answers end the loop; an empty word or "yes" brings the question again.
    while (answer != QLatin1String("Y") && answer != QLatin1String("y") && answer != QLatin1String("N") &&
           answer != QLatin1String("n")) {
        MessageOut(QStringLiteral("(y/n)"), MSG_QUESTION);
        answer = console::readWord();
    }
    if (answer == QLatin1String("N") || answer == QLatin1String("n"))
        return false;
    return fileio::makeFolders(parent);
}

// Works in stages whose order matters: names are looked up, the kind of run is settled (provider,
// token or files), options are applied in the order given, and only then are checks made that need
// several options together. Paths and folders come last, so a refusal in an earlier stage leaves
// no folder behind.
void parseCommandLine(const QStringList &args, KeygenSettings &s, KeygenResult &result)
{
    std::vector<Commands> commands;
    // refuse and refuseWithHelp do not return, so the first two cases cannot run into the next
    // one.
    switch (splitCommands(args, kMaxCommands, commands)) {
    case SplitStatus::NotAnOption:
        refuse(result, QStringLiteral("Argument error.Use -? for help."));
    case SplitStatus::TooManyOptions:
        refuseWithHelp(result, QStringLiteral("too many options, at most 20 are accepted"));
    case SplitStatus::Ok:
        break;
    }
    const std::vector<Given> options = lookUpOptions(commands, result);
    const Given *passwords = passwordOption(options, result);
    takeProviders(s, result, options);

    // Set from the presence of -m before the loop below, so "-pwd <PIN> -m <module>" and the
    // reverse order are treated alike.
    s.tokenKeys.on = anyOf(options, Opt::Module);
    if (s.tokenKeys.on && !s.providers.isEmpty())
        refuse(result, QStringLiteral("--provider and -m each make the keys somewhere of their own: give one of them"));
    checkKeyKind(s, result, options);

    // A value -pe or -ecc does not take is refused once every option is
    // applied, -pe's before -ecc's.
    bool wrongCipher = false;
    bool wrongCurve = false;
    // A later good value does not undo an earlier bad one: "-pe foo -pe aes128" is still refused
    // after the loop.
    for (const Given &given : options) {
        if (!applyOption(s, result, given))
            (given.opt == Opt::Cipher ? wrongCipher : wrongCurve) = true;
    }
    if (wrongCipher)
        refuseWithHelp(result, QStringLiteral("wrong parameter with command -pe."));
    if (wrongCurve)
        refuseWithHelp(result, QStringLiteral("wrong parameter with command -ecc."));
    QStringList givenNames;
    for (const Given &given : options)
        givenNames << given.command->name;
    // Must follow the loop, which is where -m stores its URI, and come before checkTokenUri, which
    // reads the URI through this maker.
    s.tokenKeys.maker = keysource::makingKeyPairs(givenNames, s.tokenKeys.uri);

    if (s.tokenKeys.on) {
        // The URI goes first: it supplies modulePath and pinFile, and a URI that is refused needs
        // no check of its key indexes.
        if (!s.tokenKeys.uri.isEmpty())
            checkTokenUri(s.tokenKeys, result, options);
        checkTokenKeys(s, result); // the PIN, when not given, is asked for just before it is used
    } else if (!s.providers.isEmpty()) {
        checkProviderRun(s, result, options, passwords);
    } else {
        // The checks come before the warning, so a run that is about to be refused is not also
        // told about unused passwords.
        checkPasswords(s, result);
        warnOfUnusedPasswords(s, result);
    }
    settleOutputPaths(s, result, passwords);
}

void interactiveMode(KeygenSettings &s, KeygenResult &result)
{
    MessageOut(QStringLiteral("Velkan Key Generator [Version ") + keygenVersion() +
                   QStringLiteral("] <'-? for help>\nCopyright (C) Quorvane. All rights reserved.\n"),
               MSG_INFO);

    s.absolutePath = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + QStringLiteral("/Velkan_KeyGen/");
    MessageOut(QStringLiteral("Please enter Path for output files "), MSG_PROMPT);
    MessageOut(QStringLiteral("<"), MSG_INFO);
    MessageOut(s.absolutePath, MSG_INFO);
    MessageOut(QStringLiteral(">\n"), MSG_INFO);
    // An empty line keeps the default shown. That folder is not created here but by
    // createOutputFolders at the end.
    const QString folder = console::readLine();
    if (!folder.isEmpty()) {
        s.absolutePath = folder;
        if (!s.absolutePath.endsWith(QLatin1Char('/')))
            s.absolutePath += QLatin1Char('/');
        // Makes sure only of the folders above the one entered: for "/a/b/c/" it asks about /a/b/,
        // and the last folder follows in createOutputFolders. Answering no ends the dialogue
        // before a password is typed.
        if (!CreateDirectoryPath(s.absolutePath, s, result)) {
            result.record.sayErrorStart(QStringLiteral("Can not create path."));
            exitKeyGen(1);
        }
    }

    askPassword(s, result);

    // askOneOrTwo returns true for 2, so the order of the choices in the text must match the two
    // sides of the assignment: 2 is brainpool here and aes128 in the next question.
    s.algorithm = askOneOrTwo("Please select algorithm: ", "1. prime256v1   2. brainpoolP256t1 ") ? kAlgorithmBrainpool
                                                                                                 : kAlgorithmP256;
    s.aes128 = askOneOrTwo("Please select encrypting algorithm: ", "1. aes256   2. aes128 ");
    // Copied so that the report names the chosen curve even if the run ends while the folders are
    // being made.
    result.algorithm = s.algorithm;

    // The dialogue asks for a folder only, so the three files get their default names;
    // absolutePath ends in "/" by now in either case.
    s.publicKeyPath = s.absolutePath + QLatin1String(kPublicKeyName);
    s.privateKeyPath = s.absolutePath + QLatin1String(kPrivateKeyName);
    s.hashPath = s.absolutePath + QLatin1String(kHashName);
    createOutputFolders(s, result);
}

// Answers from kTable, so names added to a row are included without a change here.
QStringList cli::programOptionNames()
{
    return kTable.names();
}
