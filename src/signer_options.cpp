// The option table of image_signer and the two passes over a command line.

#include "option_table.h"
#include "signer.h"
#include "signer_report.h"

#include "commands.h"
#include "crypto.h"
#include "file_identity.h"
#include "header_dump.h"
#include "image_layout.h"
#include "messages.h"
#include "password_option.h"
#include "signedImage.h"
#include "signer_external.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// What an option does; every spelling of the table maps to one of these.
enum class Opt {
    PrivateKey,
    PublicKey,
    EntryPoint,
    LoadAddress,
    Password,
    PasswordFile,
    PasswordEnv,
    ImageVersion,
    HeaderVersion,
    Binary,
    Help,
    Version,
    OptionFlags,
    Algorithm,
    Output,
    Silent,
    Yes,
    Type,
    DerivationConstant,
    Dump,
    EncryptionKey,
    Module,
    KeyIndex,
    SlotIndex,
    ActiveKeyIndex,
    SignCommand,
    DigestOut,
    SignatureFile,
    SignTimeout,
    Json,
    Deterministic,
    Provider,
    Policy,
    Log,
    LogKey,
    // An option a key source takes of its own (KeySource::ownOptions): its
    // values go to the source under the row's first spelling.
    SourceOption,
};

// The one table of options, in the order of the help: validation, both
// passes and the help look names up here. The number of values is checked
// by each option with its own refusal.
const cli::Option<Opt> kRows[] = {
    {Opt::Help, {"--help", "-h", "-?"}, cli::kNoValue,
     "--help      -h   -?       : Show help\n"},
    {Opt::Version, {"--version", "-v"}, cli::kNoValue,
     "--version        -v       : Display this program version\n\n"},
    {Opt::Binary, {"--binary-image", "-bin"}, cli::kOneValue,
     "--binary-image   -bin     : Input binary image file path\n"
     "                             Syntax: -bin <File_Path>\n"},
    {Opt::Binary, {"--input", "-in"}, cli::kOneValue,
     "--input          -in      : Input image file path\n"
     "                                    Syntax: -in <File_Path>\n"},
    {Opt::PublicKey, {"--public-key", "-pubk"}, cli::kAnyValues,
     "--public-key     -pubk    : Public keys file paths\n"
     "                             Syntax: -pubk <File_Path{1..8}>\n"},
    {Opt::PublicKey, {}, cli::kNoValue,
     "                             Note for header v1: use just one key path \n"},
    {Opt::PublicKey, {}, cli::kNoValue,
     "                             Note for header v2: use 8 keys paths \n"},
    {Opt::PrivateKey, {"--private-key", "-prvk"}, cli::kOneValue,
     "--private-key    -prvk    : Private key file path\n"
     "                             Syntax: -prvk <File_Path>\n"},
    {Opt::Password, {"--password", "-pwd"}, cli::kOneValue,
     "--password       -pwd     : Password of the private key\n"
     "                             Syntax: -pwd <Password>\n\n"},
    {Opt::ImageVersion, {"--image-version", "-iv"}, cli::kOneValue,
     "--image-version  -iv      : Image version\n"
     "                             Syntax: -iv <Version>\n"},
    {Opt::ImageVersion, {}, cli::kNoValue,
     "                             Note : 1 is the default version value\n"},
    {Opt::LoadAddress, {"--load-address", "-la"}, cli::kOneValue,
     "--load-address   -la      : Load address of image\n"
     "                             Syntax: -la <Load_Address>\n"},
    {Opt::EntryPoint, {"--entry-point", "-ep"}, cli::kOneValue,
     "--entry-point    -ep      : Image entry point\n"
     "                             Syntax: -ep <Entry_Point>\n"},
    {Opt::OptionFlags, {"--option-flags", "-of"}, cli::kOneValue,
     "--option-flags   -of      : Option flags of image\n"
     "                             Syntax: -of <Option_Flags>\n"},
    {Opt::Algorithm, {"--algorithm", "-a"}, cli::kOneValue,
     "--algorithm      -a       : 1. (P-256 NIST) 2. (Brainpool 256)\n"
     "                             Syntax: -a <2>\n"
     "                             Note : 1- P256NIST is the default algo\n"},
    {Opt::Type, {"--type", "-t"}, cli::kOneValue,
     "--type           -t       : Binary Type  \n"
     "                             Syntax: -t <type>\n"
     "                             Possible values : ssbl fsbl teeh teed teex copro\n\n"},
    {Opt::DerivationConstant, {"--enc-dc", "-encdc"}, cli::kOneValue,
     "--enc-dc         -encdc   : Encryption derivation constant for FSBL encryption [header v2] \n"
     "                             Syntax: -encdc <Deriv_Val>\n"},
    {Opt::EncryptionKey, {"--enc-key", "-enck"}, cli::kOneValue,
     "--enc-key        -enck    : OEM secret file for FSBL encryption [header v2] \n"
     "                             Syntax: -enck <Key_Path>\n"},
    {Opt::Output, {"--output", "-o"}, cli::kOneValue,
     "--output         -o       : Output file path\n"
     "                             Syntax: -o <Output_File_Path>\n"},
    {Opt::Silent, {"--silent", "-s"}, cli::kNoValue,
     "--silent         -s       : Silent mode, no prompt messages\n"
     "                          \n"},
    {Opt::Dump, {"--dump-header", "-dump"}, cli::kOneValue,
     "--dump-header    -dump    : Parse and dump image header\n"
     "                             Syntax: -dump <File_Path>\n"},
    // Additional PKCS#11 commands.
    {Opt::Module, {"--module", "-m"}, cli::kOneValue,
     "--module          -m      : Specify a PKCS#11 module/Library path to load (dll, so, dylib)\n"
     "                             Syntax: -m <File_Path>\n"},
    {Opt::KeyIndex, {"--key-index", "-ki"}, cli::kAnyValues,
     "--key-index       -ki     : List of used keys indexes in hex format.\n"},
    {Opt::KeyIndex, {}, cli::kNoValue,
     "                            Use 1 index for Header v1 and 8 indexes for header v2\n"
     "                             Syntax: -ki <value>\n"},
    {Opt::SlotIndex, {"--slot-index", "-si"}, cli::kOneValue,
     "--slot-index      -si     : Specify the index of the slot to use (default 0)\n"
     "                             Syntax: -si <value>\n"},
    {Opt::ActiveKeyIndex, {"--active-keyIndex", "-aki"}, cli::kOneValue,
     "--active-keyIndex -aki    : Specify th actual active key index (default 0)\n"
     "                             Syntax: -aki <value>\n"},
    // Options that came after the lines above, whose text stays as it is.
    {Opt::HeaderVersion, {"--header-version", "-hv"}, cli::kOneValue,
     "--header-version  -hv     : Header version of the image: 1 or 2\n"
     "                             (default: 2 with 8 public keys or key indexes, else 1)\n"
     "                             Syntax: -hv <1|2>\n"},
    {Opt::Type, {"-type"}, cli::kOneValue,
     "-type                     : Same as --type, -t\n"},
    {Opt::Yes, {"--yes", "-y"}, cli::kNoValue,
     "--yes             -y      : Answer yes to every question: create a missing output folder,\n"
     "                             replace an existing output file\n"},
    {Opt::SignCommand, {"--sign-command", "-sc"}, cli::kOneValue,
     "--sign-command    -sc     : Sign through a command: it reads the 32-byte digest on standard\n"
     "                             input and prints the signature (no -prvk, -pwd, -m, -ki)\n"
     "                             Syntax: -sc '<Command_Line>'\n"},
    {Opt::SignTimeout, {"--sign-timeout", "-st"}, cli::kOneValue,
     "--sign-timeout    -st     : Seconds the signing command may take (default 300, 0: no limit)\n"
     "                             Syntax: -st <Seconds>\n"},
    {Opt::DigestOut, {"--digest-out", "-dgst"}, cli::kOneValue,
     "--digest-out      -dgst   : Prepare the image for signing elsewhere and write its digest\n"
     "                             Syntax: -dgst <File_Path>\n"},
    {Opt::SignatureFile, {"--signature", "-sig"}, cli::kOneValue,
     "--signature       -sig    : Complete the prepared image of -bin with this signature\n"
     "                             Syntax: -sig <File_Path>\n"},
    {Opt::Json, {"--json"}, cli::kNoValue,
     "--json                    : Print one JSON object on standard output, the text on standard error;\n"
     "                             a question is refused unless -s or -y answers it\n"},
    {Opt::Deterministic, {"--deterministic", "-det"}, cli::kNoValue,
     "--deterministic   -det    : Reproducible image: RFC 6979 signature nonce and derived padding\n"
     "                             bytes, so the same inputs give the same bytes (key files only)\n"},
    {Opt::Provider, {"--provider"}, cli::kAnyValues,
     "--provider                : Load an OpenSSL provider (repeatable; default is always loaded):\n"
     "                             -prvk then names a key its store opens (handle:0x81000001, a TSS2 PEM)\n"
     "                             Syntax: --provider <Name>\n"},
    {Opt::Policy, {"--policy"}, cli::kOneValue,
     "--policy                  : Policy file (TOML) of what may be flashed: an image it refuses is not\n"
     "                             written\n"
     "                             Syntax: --policy <policy.toml>\n"},
    {Opt::Log, {"--log"}, cli::kOneValue,
     "--log                     : Record the image in a signing log (made by signing_log init) and\n"
     "                             write its proof bundle beside it as <output>.logproof\n"
     "                             Syntax: --log <Log_Folder>\n"},
    {Opt::LogKey, {"--log-key"}, cli::kOneValue,
     "--log-key                 : The signing log's private key, if not <Log_Folder>/log.key\n"
     "                             Syntax: --log-key <File_Path>\n"},
    {Opt::PasswordFile, {"--password-file"}, cli::kOneValue,
     "--password-file           : Password (or PIN) of -pwd from a file holding it on one line, your own\n"
     "                             and closed to the group and others (chmod 600)\n"
     "                             Syntax: --password-file <File_Path>\n"},
    {Opt::PasswordEnv, {"--password-env"}, cli::kOneValue,
     "--password-env            : Password (or PIN) of -pwd from an environment variable\n"
     "                             Syntax: --password-env <Name>\n"},
};
const cli::OptionTable<Opt, sizeof kRows / sizeof kRows[0]> kTable(kRows);

constexpr int kMaxCommands = 21;
constexpr int kMaxPublicKeys = static_cast<int>(layout::auth::kMaxKeys);
constexpr int kEncryptionKeySize = static_cast<int>(layout::fsbl::kSecretSize);

// The option a spelling names (the help's spellings only, never a user's).
Opt optionOf(const char *name)
{
    const cli::Option<Opt> *row = kTable.find(QLatin1String(name));
    return row ? row->opt : Opt::Help;
}

// A number value of an option, or the refusal.
uint32_t numberOption(SignerRun &run, const Commands &command, const char *refusal)
{
    bool converted = false;
    const uint32_t value = convertValue(&converted, command.value());
    if (!converted)
        refuseOpenLine(run, QString::fromLatin1(refusal));
    return value;
}

// -pwd, --password-file, --password-env: the one password of the run (a
// key file's, or a token's PIN), whichever option gives it. A file or a
// variable is only named here: it is read once the options are known to
// need it (readPasswordSource).
void takePassword(SignerRun &run, Opt opt, const Commands &command)
{
    SignedImage &image = run.settings.image;
    if (image.hasPassword) {
        const Opt before = kTable.find(image.passwordOption)->opt;
        // One password is checked, another would be used.
        if (opt == Opt::Password && before == Opt::Password)
            refuse(run, QStringLiteral("--password or -pwd command is used multiple times !"));
        if (opt == before)
            refuse(run, QStringLiteral("%1 is given twice: give one password").arg(command.name));
        refuse(run, QStringLiteral("%1 and %2 both give the password: give one of them")
                        .arg(image.passwordOption, command.name));
    }
    image.hasPassword = true;
    image.passwordOption = command.name;
    if (opt == Opt::Password) {
        QByteArray utf8 = command.value().toUtf8();
        image.password.take(utf8);
        return;
    }
    if (command.numberOfValues != 1 || command.value().isEmpty())
        refuse(run, QStringLiteral("%1 takes one value: %2")
                        .arg(command.name, opt == Opt::PasswordFile
                                               ? QStringLiteral("the file that holds the password")
                                               : QStringLiteral("the name of the environment variable that holds it")));
    image.passwordSource = command.value();
    if (opt == Opt::PasswordFile)
        image.passwordFile = command.value();
}

// The password of --password-file or --password-env, by the password rule.
void readPasswordSource(SignerRun &run)
{
    SignedImage &image = run.settings.image;
    if (image.passwordSource.isEmpty())
        return;
    const QString &option = image.passwordOption;
    const program::PasswordFrom from = kTable.find(option)->opt == Opt::PasswordFile
                                           ? program::PasswordFrom::File
                                           : program::PasswordFrom::Environment;
    QVector<QByteArray> read;
    QString why;
    if (!program::readPasswords(from, image.passwordSource, &read, &why))
        refuse(run, QStringLiteral("%1 %2: %3").arg(option, image.passwordSource, why));
    const int lines = read.size();
    const PasswordProblem problem = lines == 1 ? passwordProblem(read.first()) : PasswordProblem::None;
    image.password.take(read.first());
    for (QByteArray &line : read)
        wipe(line);
    if (lines != 1)
        refuse(run, QStringLiteral("%1 %2 holds %3 lines: one password is signed with")
                        .arg(option, image.passwordSource)
                        .arg(lines));
    if (problem != PasswordProblem::None)
        refuse(run, QStringLiteral("%1 %2: %3").arg(option, image.passwordSource, passwordRefusal(problem)));
}

// The password's text in the arguments, once it is held in image.password:
// wiping one copy of a QString wipes the buffer every implicit copy shares,
// the program's list of arguments among them.
void wipeArguments(std::vector<Commands> &commands, const std::vector<Opt> &opts)
{
    for (size_t i = 0; i < commands.size(); ++i) {
        if (opts[i] == Opt::Password) {
            for (QString &value : commands[i].values)
                wipe(value);
        }
    }
}

// -bin, -t, -pubk, -prvk: the input and the keys of the image.
void applyInputOption(SignerRun &run, Opt opt, const Commands &command)
{
    SignedImage &image = run.settings.image;
    const QString value = command.value();
    switch (opt) {
    case Opt::Binary: {
        image.binaryPath = value;
        image.hasBinaryImage = true;
        uint8_t magic[layout::kMagicSize] = {};
        SignedImage::read(value, magic, sizeof magic);
        if (std::memcmp(magic, layout::kMagic, sizeof magic) == 0)
            image.hasInputHeader = true;
        break;
    }
    case Opt::Type:
        if (image.binaryTypes.contains(value)) {
            image.binaryType = image.binaryTypes.value(value);
            image.hasBinaryType = true;
        }
        break;
    case Opt::PublicKey: {
        const int n = command.numberOfValues;
        // The list is capped as a whole too: the image holds eight key slots.
        if (n > kMaxPublicKeys || image.publicKeyPaths.size() + n > kMaxPublicKeys)
            refuse(run, QStringLiteral("invalid -pubk command. Try to use at most 8 keys."));
        image.publicKeyPaths << command.values;
        image.numberOfKeys = n;
        if (n >= 1) {
            image.hasPublicKey = true;
            image.hasHeaderVersion = true;
        }
        if (n >= 2)
            image.headerVersion = 2;
        break;
    }
    case Opt::PrivateKey:
        if (image.hasPrivateKey)
            refuse(run, QStringLiteral("--private-key or -prvk command is used multiple times !"));
        image.privateKeyPath = value;
        image.hasPrivateKey = true;
        break;
    default:
        break;
    }
}

// -iv, -ep, -la, -of, -a, -encdc, -hv: the header's fields.
void applyHeaderOption(SignerRun &run, Opt opt, const Commands &command)
{
    SignedImage &image = run.settings.image;
    switch (opt) {
    case Opt::ImageVersion:
        image.imageVersion = numberOption(run, command, "invalid entry. Version must be a 32bit value");
        image.hasImageVersion = true;
        break;
    case Opt::EntryPoint:
        image.entryPoint = numberOption(run, command, "invalid entry. Entry point must be a 32bit value");
        image.hasEntryPoint = true;
        break;
    case Opt::LoadAddress:
        image.loadAddress = numberOption(run, command, "invalid entry. Load address must be a 32bit value");
        image.hasLoadAddress = true;
        break;
    case Opt::OptionFlags:
        image.optionFlags = numberOption(run, command, "invalid entry. Option flags must be a 32bit value");
        image.hasOptionFlags = true;
        break;
    case Opt::Algorithm: {
        // Hexadecimal, and a text that does not convert counts as 0.
        const int algorithm = command.value().toInt(nullptr, 16);
        if (algorithm != 1 && algorithm != 2)
            refuseWithHelp(run, QStringLiteral("invalid value for algorithm"));
        image.ecdsaAlgorithm = static_cast<uint32_t>(algorithm);
        break;
    }
    case Opt::DerivationConstant:
        image.derivationConstant =
            numberOption(run, command, "invalid entry. Derivation constant must be a 32bit value");
        image.hasDerivationConstant = true;
        break;
    case Opt::HeaderVersion: {
        bool converted = false;
        const uint32_t version = convertValue(&converted, command.value());
        if (!converted || (version != 1 && version != 2))
            refuseWithHelp(run, QStringLiteral("invalid header version, use 1 or 2"));
        image.headerVersion = static_cast<int32_t>(version);
        image.hasHeaderVersion = true;
        break;
    }
    default:
        break;
    }
}

// -m, -ki, -si, -aki: the token's settings.
void applyTokenOption(SignerRun &run, Opt opt, const Commands &command, keysource::SourceOptions &token)
{
    SignedImage &image = run.settings.image;
    switch (opt) {
    case Opt::Module:
        token.modulePath = command.value();
        token.hasModule = true;
        image.hasHeaderVersion = true;
        break;
    case Opt::KeyIndex: {
        const int n = command.numberOfValues;
        if (n != 1 && n != 8)
            refuse(run, QStringLiteral("invalid key index command. Try to use 1/8 keys."));
        token.keyIndexes.clear();
        for (int i = 0; i < n; ++i) {
            bool converted = false;
            token.keyIndexes.push_back(convertValue(&converted, command.values[i]));
            if (!converted)
                refuseOpenLine(run, QStringLiteral("Invalid key index value"));
        }
        token.hasKeyIndexes = true;
        if (n == 8) {
            image.hasHeaderVersion = true;
            image.headerVersion = 2;
        }
        break;
    }
    case Opt::SlotIndex:
        token.slotIndex = numberOption(run, command, "Invalid slot index value");
        token.hasSlotIndex = true;
        break;
    case Opt::ActiveKeyIndex:
        token.activeKeyIndex = numberOption(run, command, "Invalid active key index value");
        token.hasActiveKeyIndex = true;
        break;
    default:
        break;
    }
}

// -sc, -dgst, -sig, -st: signing elsewhere.
void applyExternalOption(SignerRun &run, Opt opt, const Commands &command)
{
    ExternalSigning &external = run.settings.external;
    const QString value = command.value();
    if (opt == Opt::SignTimeout) {
        bool converted = false;
        const uint32_t seconds = convertValue(&converted, value);
        if (command.numberOfValues != 1 || !converted || seconds > static_cast<uint32_t>(INT32_MAX))
            refuse(run, QStringLiteral("%1 takes the signing command's time limit in seconds (0: none)")
                            .arg(command.name));
        external.hasTimeout = true;
        external.timeoutSeconds = static_cast<int>(seconds);
        return;
    }
    // One value each: a command line with spaces is one (quoted) argument.
    if (command.numberOfValues != 1 || value.isEmpty())
        refuse(run, QStringLiteral("%1 takes exactly one value%2")
                        .arg(command.name, opt == Opt::SignCommand
                                               ? QStringLiteral(": the whole command line, quoted as one argument")
                                               : QString()));
    if (opt == Opt::SignCommand) {
        external.hasCommand = true;
        external.command = value;
    } else if (opt == Opt::DigestOut) {
        external.hasDigestOut = true;
        external.digestPath = value;
    } else {
        external.hasSignature = true;
        external.signaturePath = value;
    }
}

// -enck: the FSBL secret, read at once.
void takeEncryptionKey(SignerRun &run, const QString &path)
{
    SignedImage &image = run.settings.image;
    image.encryptionKeyPath = path;
    if (!checkOpenImage(run, path))
        refuseShowingHelp();
    QByteArray key;
    if (QFileInfo(path).size() < kEncryptionKeySize || readFsblSecret(path, &key) != SecretFileProblem::None)
        refuse(run, QStringLiteral("encryption key file must hold at least 16 bytes: ") + path);
    image.encryptionKey = key;
    image.hasEncryptionKey = true;
}

// --provider: the providers loaded besides the default, each once.
void takeProviders(SignerRun &run, const Commands &command)
{
    if (command.numberOfValues < 1 || command.values.contains(QString()))
        refuse(run, QStringLiteral("%1 takes the name of an OpenSSL provider").arg(command.name));
    for (const QString &name : command.values) {
        // Its algorithms answer to the provider's own name, not to the
        // path OpenSSL would call it by: its keys would open but not sign.
        if (name.contains(QLatin1Char('/')))
            refuse(run, QStringLiteral("%1 names a provider (tpm2), not its file %2: loaded by its path, it "
                                       "opens keys but cannot sign with them; set OPENSSL_MODULES to its folder "
                                       "instead")
                            .arg(command.name, name));
        if (!run.settings.image.providers.contains(name))
            run.settings.image.providers << name;
    }
}

// -o, -dump, -enck, --log, --log-key, -det, --provider, --policy: what the
// run reads and writes besides the image.
void applyRunOption(SignerRun &run, Opt opt, const Commands &command, int commandCount)
{
    SignerSettings &s = run.settings;
    const QString value = command.value();
    switch (opt) {
    case Opt::Output:
        s.outputFileName = value;
        break;
    case Opt::Dump:
        s.dumpFileName = value;
        s.isDumpFile = true;
        if (commandCount == 1) {
            s.isOnlyDumpCommand = true;
            if (!checkOpenImage(run, s.dumpFileName))
                refuseShowingHelp();
        }
        break;
    case Opt::EncryptionKey:
        takeEncryptionKey(run, value);
        break;
    case Opt::Log:
    case Opt::LogKey:
        if (command.numberOfValues != 1 || value.isEmpty())
            refuse(run, QStringLiteral("%1 takes one path").arg(command.name));
        (opt == Opt::Log ? s.image.logDir : s.image.logKeyPath) = value;
        break;
    case Opt::Deterministic:
        if (command.numberOfValues != 0)
            refuse(run, QStringLiteral("%1 takes no value").arg(command.name));
        s.image.deterministic = true;
        break;
    case Opt::Provider:
        takeProviders(run, command);
        break;
    case Opt::Policy:
        if (command.numberOfValues != 1 || value.isEmpty())
            refuse(run, QStringLiteral("%1 takes exactly one path").arg(command.name));
        s.image.policyPath = value;
        break;
    default:
        break;
    }
}

void applyOption(SignerRun &run, Opt opt, const Commands &command, int commandCount, keysource::SourceOptions &token)
{
    switch (opt) {
    case Opt::Binary:
    case Opt::Type:
    case Opt::PublicKey:
    case Opt::PrivateKey:
        applyInputOption(run, opt, command);
        break;
    case Opt::Password:
    case Opt::PasswordFile:
    case Opt::PasswordEnv:
        takePassword(run, opt, command);
        break;
    case Opt::ImageVersion:
    case Opt::EntryPoint:
    case Opt::LoadAddress:
    case Opt::OptionFlags:
    case Opt::Algorithm:
    case Opt::DerivationConstant:
    case Opt::HeaderVersion:
        applyHeaderOption(run, opt, command);
        break;
    case Opt::Module:
    case Opt::KeyIndex:
    case Opt::SlotIndex:
    case Opt::ActiveKeyIndex:
        applyTokenOption(run, opt, command, token);
        break;
    case Opt::SignCommand:
    case Opt::DigestOut:
    case Opt::SignatureFile:
    case Opt::SignTimeout:
        applyExternalOption(run, opt, command);
        break;
    case Opt::Output:
    case Opt::Dump:
    case Opt::EncryptionKey:
    case Opt::Log:
    case Opt::LogKey:
    case Opt::Deterministic:
    case Opt::Provider:
    case Opt::Policy:
        applyRunOption(run, opt, command, commandCount);
        break;
    case Opt::SourceOption:
        token.ownOptions[QLatin1String(kTable.find(command.name)->names[0])] = command.values;
        break;
    case Opt::Help:
    case Opt::Version:
    case Opt::Silent:
    case Opt::Yes:
    case Opt::Json:
        break; // first pass, or at start-up
    }
}

// The lines for a missing image or public key, in the order every run that
// needs both prints them.
void addMissingImageAndPublicKey(const SignedImage &image, QStringList &missing)
{
    if (!image.hasBinaryImage)
        missing << QStringLiteral("Image file path is mandatory\n");
    if (!image.hasPublicKey)
        missing << QStringLiteral("Public key file path input is mandatory\n");
}

// The lines for the header fields a fresh image must be given; an input that
// has a header already brings its own.
void addMissingHeaderFields(const SignedImage &image, QStringList &missing)
{
    const bool fresh = !image.hasInputHeader;
    if (fresh && !image.hasBinaryType)
        missing << QStringLiteral("Type is mandatory\n");
    if (fresh && !image.hasLoadAddress)
        missing << QStringLiteral("Load Address is mandatory\n");
    if (fresh && !image.hasEntryPoint)
        missing << QStringLiteral("Entry point is mandatory\n");
}

// Whether the run gave the option that the help names so, as a key
// source's checks ask.
bool given(const char *option, const SignedImage &image, const keysource::SourceOptions &token)
{
    switch (optionOf(option)) {
    case Opt::Binary:
        return image.hasBinaryImage;
    case Opt::PublicKey:
        return image.hasPublicKey;
    case Opt::PrivateKey:
        return image.hasPrivateKey;
    case Opt::Password:
        return image.hasPassword;
    case Opt::KeyIndex:
        return token.hasKeyIndexes;
    case Opt::Module:
        return token.hasModule;
    case Opt::SlotIndex:
        return token.hasSlotIndex;
    case Opt::SourceOption:
        return token.ownOptions.contains(QLatin1String(option));
    default:
        return false; // no source checks another option
    }
}

// Prints the lines of an incomplete set of mandatory options, after their
// heading, then the help, and ends the run.
[[noreturn]] void refuseMissing(SignerRun &run, const QStringList &missing)
{
    for (const QString &line : missing)
        run.result.record.sayErrorMore(line);
    refuseShowingHelp();
}

// The mandatory options of the run, in the order the key source checks them.
void checkMandatoryOptions(SignerRun &run, const keysource::SourceOptions &token)
{
    const SignedImage &image = run.settings.image;
    const keysource::KeySource &source = *run.settings.keySource;
    QStringList missing;
    for (const keysource::OptionCheck &check : source.optionChecks) {
        if (check.what == keysource::OptionCheck::End)
            break;
        if (check.what == keysource::OptionCheck::HeaderFields)
            addMissingHeaderFields(image, missing);
        else if (given(check.option, image, token) == (check.what == keysource::OptionCheck::Refuses))
            missing << QLatin1String(check.line);
    }
    if (missing.isEmpty())
        return;
    if (source.headsMissingOptions)
        run.result.record.sayErrorLine(QStringLiteral("missing paramater(s)..."));
    refuseMissing(run, missing);
}

// The key material options of the run, as the help names them.
QStringList keyMaterialOptions(const SignedImage &image, const keysource::SourceOptions &token)
{
    QStringList given;
    if (image.hasPrivateKey)
        given << QStringLiteral("-prvk");
    if (image.hasPassword)
        given << (kTable.find(image.passwordOption)->opt == Opt::Password ? QStringLiteral("-pwd")
                                                                          : image.passwordOption.toLower());
    if (token.hasModule)
        given << QStringLiteral("-m");
    if (token.hasKeyIndexes)
        given << QStringLiteral("-ki");
    // -sc, -dgst and -sig refuse an unsigned image outright, so they need no warning.
    return given;
}

// An image written unsigned leaves any key material given unused: say so on
// standard error, and which option signs the image. Standard output and the
// exit status stay as they are.
void warnUnusedKeyMaterial(SignerRun &run, const keysource::SourceOptions &token)
{
    const SignedImage &image = run.settings.image;
    const bool version2 = image.headerVersion == 2;
    // An input that has a header cannot become an unsigned image: that run is refused.
    if (!image.isUnsigned || image.hasInputHeader)
        return;
    const QStringList given = keyMaterialOptions(image, token);
    if (given.isEmpty())
        return;
    const QString how = version2
                            ? QStringLiteral("a header version 2 image is signed with -of 1 (-of 3 also encrypts an "
                                             "FSBL)")
                            : QStringLiteral("-of 1 makes a header version 1 image unsigned, any other -of value (or "
                                             "none) signs it");
    run.result.record.warn(
        QStringLiteral("the image is written unsigned, so the key material given (%1) is not used; %2")
            .arg(given.join(QStringLiteral(", ")), how));
}

// Fails closed: a version 2 image without -of has option flags 0, no
// authentication header, so a run given key material would write it unsigned
// where the key suggests a signed one. An explicit -of keeps either.
void refuseUnsignedWithKeys(SignerRun &run, const keysource::SourceOptions &token)
{
    const SignedImage &image = run.settings.image;
    const bool keyMaterial =
        image.hasPrivateKey || image.hasPassword || token.hasModule || run.settings.external.hasCommand;
    if (image.headerVersion != 2 || image.hasOptionFlags || image.hasInputHeader || !keyMaterial ||
        !image.isUnsigned)
        return;
    refuse(run, QStringLiteral("this image would be written unsigned although a key was given: add -of 1 to "
                               "sign it, or -of 0 to write it unsigned"));
}

// The options of the sources that hold a key: an external signing run
// holds none.
std::vector<Opt> keyHoldingOptions()
{
    std::vector<Opt> keyHolding;
    for (const keysource::KeySource *source : keysource::all()) {
        if (source->secretName == nullptr)
            continue;
        const auto add = [&keyHolding](const char *option) {
            if (const cli::Option<Opt> *row = option ? kTable.find(QLatin1String(option)) : nullptr)
                keyHolding.push_back(row->opt);
        };
        std::for_each(source->choosingOptions.begin(), source->choosingOptions.end(), add);
        std::for_each(source->takesOptions.begin(), source->takesOptions.end(), add);
    }
    // The password's other options are -pwd's.
    if (std::find(keyHolding.begin(), keyHolding.end(), Opt::Password) != keyHolding.end()) {
        keyHolding.push_back(Opt::PasswordFile);
        keyHolding.push_back(Opt::PasswordEnv);
    }
    return keyHolding;
}

// Whether -sig, which changes nothing but the signature, refuses an option
// that sets the header or the key position.
bool setsTheHeader(Opt opt)
{
    switch (opt) {
    case Opt::Type:
    case Opt::LoadAddress:
    case Opt::EntryPoint:
    case Opt::ImageVersion:
    case Opt::OptionFlags:
    case Opt::HeaderVersion:
    case Opt::Algorithm:
    case Opt::DerivationConstant:
    case Opt::EncryptionKey:
    case Opt::ActiveKeyIndex:
    case Opt::Deterministic:
        return true;
    default:
        return false;
    }
}

// -sc, -dgst and -sig: one of them, and none of the options they replace.
void refuseOptionsOfOtherRuns(SignerRun &run, const std::vector<Commands> &commands, const std::vector<Opt> &opts)
{
    const ExternalSigning &ext = run.settings.external;
    if (int(ext.hasCommand) + int(ext.hasDigestOut) + int(ext.hasSignature) > 1)
        refuse(run, QStringLiteral("-sc, -dgst and -sig are runs of their own: give one of them"));
    if (ext.hasTimeout && !ext.hasCommand)
        refuse(run, QStringLiteral("--sign-timeout goes with -sc: it limits the signing command"));
    const char *mode = ext.hasCommand ? "-sc" : ext.hasDigestOut ? "-dgst" : "-sig";
    const char *why = ext.hasCommand     ? "the signing command makes the signature"
                      : ext.hasDigestOut ? "the image is prepared for signing elsewhere"
                                         : "it fills in the signature of a prepared image and changes nothing else";
    // No key is held here: the options of the sources that hold one are refused.
    const std::vector<Opt> keyHolding = keyHoldingOptions();
    for (size_t i = 0; i < opts.size(); ++i) {
        const bool refused = std::find(keyHolding.begin(), keyHolding.end(), opts[i]) != keyHolding.end() ||
                             (ext.hasSignature && setsTheHeader(opts[i]));
        if (refused)
            refuse(run, QStringLiteral("%1 cannot be used with %2: %3")
                            .arg(commands[i].name, QLatin1String(mode), QLatin1String(why)));
    }
}

// The checks of a -sig run: the prepared image, and at most the image's own key.
void checkCompletionOptions(SignerRun &run)
{
    const SignedImage &image = run.settings.image;
    if (!image.hasBinaryImage) {
        run.result.record.sayErrorLine(QStringLiteral("missing paramater(s)..."));
        refuseMissing(run, {QStringLiteral("Image file path is mandatory\n")});
    }
    if (image.publicKeyPaths.size() > 1)
        refuse(run, QStringLiteral("-sig takes at most one -pubk: the image's own signing key"));
    if (!checkOpenImage(run, image.binaryPath) ||
        (!image.publicKeyPaths.isEmpty() && !checkOpenKey(run, image.publicKeyPaths.first())))
        refuseShowingHelp();
}

// The checks of a -sc or -dgst run: a signed image, its fields and keys,
// the signing position.
void checkSigningElsewhereOptions(SignerRun &run, const keysource::SourceOptions &token)
{
    const SignedImage &image = run.settings.image;
    const char *mode = run.settings.external.hasCommand ? "-sc" : "-dgst";
    refuseUnsignedWithKeys(run, token);
    const bool v2 = image.headerVersion == 2;
    if (image.isUnsigned)
        refuse(run, QStringLiteral("%1 cannot make an unsigned image (option flags 0x%2): it has no "
                                   "signature")
                        .arg(QLatin1String(mode))
                        .arg(image.optionFlags, 0, 16));
    QStringList missing;
    addMissingImageAndPublicKey(image, missing);
    addMissingHeaderFields(image, missing);
    if (!missing.isEmpty()) {
        run.result.record.sayErrorLine(QStringLiteral("missing paramater(s)..."));
        refuseMissing(run, missing);
    }
    if (v2 && !token.hasActiveKeyIndex)
        refuse(run, QStringLiteral("Missing active key option for header v2 ! "));
    const uint32_t positions = v2 ? static_cast<uint32_t>(layout::auth::kMaxKeys) : 1;
    if (token.hasActiveKeyIndex && token.activeKeyIndex >= positions)
        refuse(run, QStringLiteral("Active key index value is out of range ! "));
    run.settings.external.keyIndex = token.hasActiveKeyIndex ? token.activeKeyIndex : 0;
    if (!checkOpenImage(run, image.binaryPath) || !checkOpenKey(run, image.publicKeyPaths.value(0)))
        refuseShowingHelp();
}

// The option checks of an external signing run (-sc, -dgst, -sig), in place
// of the mandatory options of a key-file run. Refusals end the run.
void checkExternalSigningOptions(SignerRun &run, const std::vector<Commands> &commands, const std::vector<Opt> &opts,
                                 const keysource::SourceOptions &token)
{
    refuseOptionsOfOtherRuns(run, commands, opts);
    if (run.settings.external.hasSignature)
        checkCompletionOptions(run);
    else
        checkSigningElsewhereOptions(run, token);
}

} // namespace

uint32_t convertValue(bool *ok, const QString &text)
{
    return optionNumber(text, ok);
}

void ShowHelp()
{
    MessageOut("\n", MSG_SUCCESS);
    MessageOut("Available commands:\n\n", MSG_SUCCESS);
    kTable.printHelpLines(Opt::Help, Opt::Dump);
    MessageOut("Additional PKCS#11 commands:\n\n", MSG_SUCCESS);
    kTable.printHelpLines(Opt::Module, Opt::ActiveKeyIndex);
    MessageOut("Further commands:\n\n", MSG_SUCCESS);
    kTable.printHelpLines(Opt::HeaderVersion, Opt::PasswordEnv);
}

namespace {

// Whether the command line spares its run the mandatory-option and key file
// checks: any -of given as exactly 1 does, even for a header version 2 run,
// which that value signs, and even when a later -of replaces it.
bool sparesMandatoryChecks(const std::vector<Commands> &commands, const std::vector<Opt> &opts)
{
    for (size_t i = 0; i < commands.size(); ++i) {
        bool converted = false;
        if (opts[i] == Opt::OptionFlags &&
            layout::isUnsignedByFlags(1, convertValue(&converted, commands[i].value())) && converted)
            return true;
    }
    return false;
}

// The options of the command line, each looked up in the table: unknown
// names, help and version end the run here.
std::vector<Opt> lookUpOptions(SignerRun &run, const QStringList &args, std::vector<Commands> &commands)
{
    switch (splitCommands(args, kMaxCommands, commands)) {
    case SplitStatus::Ok:
        break;
    case SplitStatus::NotAnOption:
        run.result.record.sayErrorMore(QStringLiteral("Argument error. Use -? for help"));
        refuseShowingHelp();
    case SplitStatus::TooManyOptions:
        refuseWithHelp(run, QStringLiteral("too many options, at most 21 are accepted"));
    }
    cli::StandardOptions how;
    how.version = signerVersion();
    how.showHelp = ShowHelp;
    how.invalid = [&run](const QString &name) {
        run.result.record.keepErrorWords(QStringLiteral("Invalid command '%1'").arg(name));
    };
    std::vector<Opt> opts;
    for (const cli::Option<Opt> *row : cli::takeStandardOptions(kTable, commands, Opt::Help, Opt::Version, how))
        opts.push_back(row->opt);
    return opts;
}

// The files a key-file or token run reads besides the image and the keys,
// for the output guard; a key name that is not a file (a PKCS#11 URI) is
// read by its source before anything else is checked.
QVector<RunInput> namedInputs(SignerRun &run, const keysource::SourceOptions &token)
{
    const SignedImage &image = run.settings.image;
    const keysource::KeySource &source = *run.settings.keySource;
    QVector<RunInput> named;
    if (!image.passwordFile.isEmpty())
        named.append({image.passwordFile, QStringLiteral("password file")});
    if (token.hasModule)
        named.append({token.modulePath, QStringLiteral("PKCS#11 module")});
    if (source.readKeyName == nullptr || !image.hasPrivateKey)
        return named;
    const keysource::KeyNameFacts facts = source.readKeyName(image.privateKeyPath);
    if (!facts.problem.isEmpty())
        refuse(run, facts.problem);
    // Either module could be meant: neither is chosen over the other.
    if (!facts.module.isEmpty() && token.hasModule && !fileio::sameFile(facts.module, token.modulePath))
        refuse(run, QStringLiteral("the key name's module-path %1 and -m %2 name two modules: give one of "
                                   "them")
                        .arg(facts.module, token.modulePath));
    if (!facts.module.isEmpty() && !token.hasModule)
        named.append({facts.module, QStringLiteral("PKCS#11 module")});
    if (!facts.secretFile.isEmpty())
        named.append({facts.secretFile, QStringLiteral("%1 file").arg(QLatin1String(source.secretName))});
    return named;
}

// The checks of a key-file or token run, once every option is in.
void checkKeyRunOptions(SignerRun &run, bool sparesKeyChecks, const keysource::SourceOptions &token)
{
    const SignedImage &image = run.settings.image;
    const keysource::KeySource &source = *run.settings.keySource;
    const QVector<RunInput> named = namedInputs(run, token);
    refuseUnsignedWithKeys(run, token);
    if (!sparesKeyChecks)
        checkMandatoryOptions(run, token);

    bool filesOk = checkOpenImage(run, image.binaryPath);
    if (filesOk && !source.namesOwnKeys && !sparesKeyChecks)
        filesOk = checkOpenKey(run, image.publicKeyPaths.value(0)) &&
                  (source.fileWhat == nullptr || checkOpenKey(run, image.privateKeyPath)); // else a name its source opens
    if (!filesOk)
        refuseShowingHelp();

    checkOutputIsNoInput(run, named);
    warnUnusedKeyMaterial(run, token);
    readPasswordSource(run);
}

} // namespace

void parseCommandLine(const QStringList &args, SignerRun &run, keysource::SourceOptions &token)
{
    SignerSettings &s = run.settings;
    std::vector<Commands> commands;
    const std::vector<Opt> opts = lookUpOptions(run, args, commands);
    for (Opt opt : opts) {
        if (opt == Opt::Silent)
            s.doNotPrompt = true;
        if (opt == Opt::Yes)
            s.answerYes = true;
    }

    // --json chooses the output only: "-dump <file> --json" is a dump-only run.
    const int commandCount = static_cast<int>(std::count_if(opts.begin(), opts.end(), [](Opt o) { return o != Opt::Json; }));
    for (size_t i = 0; i < commands.size(); ++i)
        applyOption(run, opts[i], commands[i], commandCount, token);

    // Every option is in, the header version among them: whether the image
    // is unsigned is the rule of its version (the plan says the same). The
    // checks of the command line below have a rule of their own.
    s.image.isUnsigned = layout::isUnsignedByFlags(s.image.headerVersion, s.image.optionFlags);
    const bool sparesKeyChecks = sparesMandatoryChecks(commands, opts);

    QStringList givenOptions;
    for (const Commands &command : commands)
        givenOptions << command.name;
    if (const keysource::KeySource *chosen = keysource::chosenBy(givenOptions, s.image.privateKeyPath, s.image.providers))
        s.keySource = chosen;

    if (s.isOnlyDumpCommand)
        exitSign(signerreport::dumpImage(run, s.dumpFileName) ? 0 : 1);

    if (s.external.signs() || s.external.prepares() || s.external.completes()) {
        checkExternalSigningOptions(run, commands, opts, token);
        checkOutputIsNoInput(run);
    } else {
        checkKeyRunOptions(run, sparesKeyChecks, token);
    }
    wipeArguments(commands, opts);

    // A command-line run always gets a real header: version 1 unless the
    // options above asked for version 2.
    s.image.hasHeaderVersion = true;
}

QStringList cli::programOptionNames()
{
    return kTable.names();
}
