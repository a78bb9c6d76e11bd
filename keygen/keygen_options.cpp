// The option table of key_generator, the command line, the password rules,
// the output paths and their folders, and the interactive dialogue.

#include "option_table.h"
#include "keygen.h"
#include "status_text.h"

#include "anchor_header.h"

#include "commands.h"
#include "console.h"
#include "crypto.h"
#include "filewriter.h"
#include "keygen_report.h"
#include "messages.h"
#include "password_option.h"
#include "provider_keys.h"
#include "key_source.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace {

// What an option does; every spelling of the table maps to one of these.
enum class Opt {
    PrivateKey,
    PublicKey,
    Hash,
    AbsolutePath,
    Password,
    PasswordFile,
    PasswordEnv,
    Cipher,
    Curve,
    Help,
    Version,
    NumberKey,
    Yes,
    Json,
    Module,
    SlotIndex,
    KeyIndex,
    Label,
    Provider,
    AnchorHeader,
    Log,
    LogKey,
};

using OptionRow = OptionName<Opt>;

// The one table of option names: validation and application look names up here.
const OptionRow kOptionTable[] = {
    {"-prvk", Opt::PrivateKey},
    {"--private-key", Opt::PrivateKey},
    {"-pubk", Opt::PublicKey},
    {"--public-key", Opt::PublicKey},
    {"-hash", Opt::Hash},
    {"--public-key-hash", Opt::Hash},
    {"-abs", Opt::AbsolutePath},
    {"--absolute-path", Opt::AbsolutePath},
    {"--password", Opt::Password},
    {"-pwd", Opt::Password},
    {"--password-file", Opt::PasswordFile},
    {"--password-env", Opt::PasswordEnv},
    {"--prvkey-enc", Opt::Cipher},
    {"-pe", Opt::Cipher},
    {"--ecc-algo", Opt::Curve},
    {"-ecc", Opt::Curve},
    {"--help", Opt::Help},
    {"-h", Opt::Help},
    {"-?", Opt::Help},
    {"--version", Opt::Version},
    {"-v", Opt::Version},
    {"--number-key", Opt::NumberKey},
    {"-n", Opt::NumberKey},
    {"--yes", Opt::Yes},
    {"-y", Opt::Yes},
    {"--json", Opt::Json},
    {"--module", Opt::Module},
    {"-m", Opt::Module},
    {"--slot-index", Opt::SlotIndex},
    {"-si", Opt::SlotIndex},
    {"--key-index", Opt::KeyIndex},
    {"-ki", Opt::KeyIndex},
    {"--label", Opt::Label},
    {"--provider", Opt::Provider},
    {"--anchor-header", Opt::AnchorHeader},
    {"--log", Opt::Log},
    {"--log-key", Opt::LogKey},
};
static_assert(sizeof kOptionTable / sizeof kOptionTable[0] == 37, "the key generator has 37 option names");

constexpr int kMaxCommands = 20;

const char kPublicKeyName[] = "publicKey.pem";
const char kPrivateKeyName[] = "privateKey.pem";
const char kHashName[] = "publicKeyhash.bin";

QStringList tableNames()
{
    return optionNames(kOptionTable);
}

// The table row of a name, compared without regard to letter case.
const OptionRow *findOption(const QString &name)
{
    return ::findOption(kOptionTable, name);
}

bool equalsNoCase(const QString &a, const char *b)
{
    return sameOptionName(a, b);
}

[[noreturn]] void refuseWithHelp(const QString &message)
{
    keygenreport::record().sayError(message);
    ShowHelp();
    exitKeyGen(1);
}

// A number as image_signer reads its -ki and -si values: hexadecimal after
// "0x", else decimal, 32 bits.
bool numberValue(const QString &text, unsigned long *value)
{
    bool ok = false;
    *value = optionNumber(text, &ok);
    return ok;
}

[[noreturn]] void refuse(const QString &message)
{
    keygenreport::record().sayError(message);
    exitKeyGen(1);
}

void applyPassword(const Commands &command)
{
    password = command.value();
    if (tokenKeys.on) {
        // The token's user PIN: one value, whatever the number of keys.
        if (command.numberOfValues != 1)
            refuse(QStringLiteral("Error: with -m, -pwd takes one value: the token's user PIN\n"));
        numberPassword = 1;
        return;
    }
    if (command.numberOfValues == 8)
        passwordTable << command.values;
    else if (command.numberOfValues == 1)
        passwordTable << password;
    numberPassword = command.numberOfValues;
}

bool givesPasswords(Opt opt)
{
    return opt == Opt::Password || opt == Opt::PasswordFile || opt == Opt::PasswordEnv;
}

// --password-file and --password-env: the passwords read, taken as -pwd
// takes its values (one a line of the file, in order).
void applyPasswordSource(Opt opt, const Commands &command)
{
    if (command.numberOfValues != 1 || command.value().isEmpty())
        refuse(QStringLiteral("Error: %1 takes one value: %2\n")
                   .arg(command.name, opt == Opt::PasswordFile
                                          ? QStringLiteral("the file that holds the passwords, one a line")
                                          : QStringLiteral("the name of the environment variable that holds it")));
    QVector<QByteArray> read;
    QString why;
    if (!program::readPasswords(opt == Opt::PasswordFile ? program::PasswordFrom::File
                                                         : program::PasswordFrom::Environment,
                                command.value(), &read, &why))
        refuse(QStringLiteral("Error: %1 %2: %3\n").arg(command.name, command.value(), why));
    Commands given;
    given.name = command.name;
    for (QByteArray &line : read) {
        given.values << QString::fromUtf8(line);
        wipe(line);
    }
    given.numberOfValues = given.values.size();
    applyPassword(given);
    // The texts live on in password and passwordTable, which share them.
}

// The key number is checked as soon as the option is reached, against the
// passwords given so far.
void applyNumberKey(const Commands &command)
{
    numberKeys = command.value().toInt(nullptr, 10);
    if (numberKeys != 1 && numberKeys != 8)
        refuseWithHelp(QStringLiteral("Wrong parameter with command --number-key/-n, permitted number value must be "
                                      "respected {1 or 8}.\n"));
    isKeyNumberCommand = true;
    if (tokenKeys.on || !providers.isEmpty())
        return; // one PIN for the whole set; a provider's key has none
    const QString wrongCount =
        QStringLiteral("Wrong parameter with command --password/-pwd, permitted password number must be respected.\n");
    if (numberKeys == 8 && numberPassword != 8) {
        keygenreport::record().sayError(wrongCount);
        refuseWithHelp(QStringLiteral("You are trying to generate 8 keypairs, you need to mention consecutive 8 "
                                      "passwords.\n"));
    }
    if (numberKeys == 1 && numberPassword > 1) {
        keygenreport::record().sayError(wrongCount);
        refuseWithHelp(QStringLiteral("You are trying to generate 1 keypair, you need to mention just 1 password.\n"));
    }
}

void applyOption(const Commands &command)
{
    const OptionRow *row = findOption(command.name);
    switch (row->opt) {
    case Opt::PrivateKey:
        privateKeyPath = command.value();
        break;
    case Opt::PublicKey:
        publicKeyPath = command.value();
        break;
    case Opt::Hash:
        hashPath = command.value();
        break;
    case Opt::AbsolutePath:
        absolutePath = command.value();
        break;
    case Opt::Password:
        applyPassword(command);
        break;
    case Opt::PasswordFile:
    case Opt::PasswordEnv:
        applyPasswordSource(row->opt, command);
        break;
    case Opt::Cipher:
        if (equalsNoCase(command.value(), "aes128"))
            aes128 = true;
        else if (equalsNoCase(command.value(), "aes256"))
            aes128 = false;
        else
            wrongParameterAES = true;
        break;
    case Opt::Curve:
        if (equalsNoCase(command.value(), "1") || equalsNoCase(command.value(), curveNameOf(kAlgorithmP256)))
            brainpoolP256t1 = false;
        else if (equalsNoCase(command.value(), "2") || equalsNoCase(command.value(), curveNameOf(kAlgorithmBrainpool)))
            brainpoolP256t1 = true;
        else
            wrongParameterECC = true;
        break;
    case Opt::NumberKey:
        applyNumberKey(command);
        break;
    case Opt::Yes:
        answerYes = true;
        break;
    case Opt::Module:
        if (command.numberOfValues != 1 || command.value().isEmpty())
            refuse(QStringLiteral("Error: -m takes one value: the PKCS#11 module library\n"));
        if (keysource::owningKeyName(command.value(), QStringList()) != nullptr)
            tokenKeys.uri = command.value(); // read with the other token options, once all are known
        else
            tokenKeys.modulePath = command.value();
        break;
    case Opt::SlotIndex:
        if (command.numberOfValues != 1 || !numberValue(command.value(), &tokenKeys.slotIndex))
            refuse(QStringLiteral("Error: Invalid slot index value\n"));
        tokenKeys.hasSlotIndex = true;
        break;
    case Opt::KeyIndex: {
        const int n = command.numberOfValues;
        if (n != 1 && n != 8)
            refuse(QStringLiteral("Error: invalid key index command. Try to use 1/8 keys.\n"));
        tokenKeys.keyIndexes.clear();
        for (const QString &text : command.values) {
            unsigned long index = 0;
            if (!numberValue(text, &index))
                refuse(QStringLiteral("Error: Invalid key index value: %1\n").arg(text));
            tokenKeys.keyIndexes.append(index);
        }
        tokenKeys.hasKeyIndexes = true;
        break;
    }
    case Opt::Label:
        if (command.numberOfValues != 1 || command.value().isEmpty())
            refuse(QStringLiteral("Error: --label takes one value: the prefix of the key labels\n"));
        tokenKeys.labelPrefix = command.value();
        tokenKeys.hasLabel = true;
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
            refuse(QStringLiteral("Error: --anchor-header takes one value: the C header file to write\n"));
        QString why;
        if (anchorHeaderName(command.value(), &why).isEmpty())
            refuse(QStringLiteral("Error: --anchor-header %1: the file name %2\n").arg(command.value(), why));
        anchorHeaderPath = command.value();
        break;
    }
    case Opt::Log:
    case Opt::LogKey:
        if (command.numberOfValues != 1 || command.value().isEmpty())
            refuse(QStringLiteral("Error: %1 takes one path\n").arg(command.name));
        (row->opt == Opt::Log ? logDir : logKeyPath) = command.value();
        break;
    }
}

// Options that only one kind of run uses are refused in the other, before
// anything is made.
void checkKeyKind(const std::vector<Commands> &commands)
{
    for (const Commands &command : commands) {
        const Opt opt = findOption(command.name)->opt;
        if (tokenKeys.on && (opt == Opt::PrivateKey || opt == Opt::Cipher))
            refuse(QStringLiteral("Error: %1 is not used with -m: the private keys are made and stay in the token\n")
                       .arg(command.name));
        if (!tokenKeys.on && (opt == Opt::SlotIndex || opt == Opt::KeyIndex || opt == Opt::Label))
            refuse(QStringLiteral("Error: %1 names keys made in a PKCS#11 token: give the module with -m\n")
                       .arg(command.name));
    }
}

// A pkcs11: URI given to -m names the token, its module and its PIN's file,
// never a key: key_generator names its keys with -ki and --label. The slot
// is the token's the URI picks, so -si is refused with it.
void checkTokenUri(const std::vector<Commands> &commands)
{
    for (const Commands &command : commands) {
        if (findOption(command.name)->opt == Opt::SlotIndex)
            refuse(QStringLiteral("Error: %1 is not used with a pkcs11: URI: the URI names the token (token=, "
                                  "serial=, slot-id=)\n")
                       .arg(command.name));
    }
    const keysource::KeyNameFacts uri = tokenKeys.maker && tokenKeys.maker->readKeyName
                                            ? tokenKeys.maker->readKeyName(tokenKeys.uri)
                                            : keysource::KeyNameFacts{};
    if (!uri.problem.isEmpty())
        refuse(QStringLiteral("Error: %1\n").arg(uri.problem));
    if (!uri.keyAttributes.isEmpty())
        refuse(QStringLiteral("Error: the pkcs11: URI of -m names a key (%1): key_generator names the keys it makes "
                              "with -ki and --label\n")
                   .arg(uri.keyAttributes));
    if (!uri.moduleProblem.isEmpty())
        refuse(QStringLiteral("Error: %1\n").arg(uri.moduleProblem));
    const QString &module = uri.moduleFile;
    if (module.isEmpty())
        refuse(QStringLiteral("Error: the pkcs11: URI of -m names no module: add module-path=PATH or "
                              "module-name=NAME to it\n"));
    tokenKeys.modulePath = module;
    tokenKeys.pinFile = uri.secretFile;
}

// The key indexes of the token keys: as many as key pairs, 0 to 7 by default.
void checkTokenKeys()
{
    const int keys = isKeyNumberCommand ? numberKeys : 1;
    if (!tokenKeys.hasKeyIndexes) {
        for (int i = 0; i < keys; ++i)
            tokenKeys.keyIndexes.append(static_cast<unsigned long>(i));
    } else if (tokenKeys.keyIndexes.size() != keys) {
        refuse(QStringLiteral("Error: -ki gives %1 key index%2 for %3 key pair%4: give one for each key pair\n")
                   .arg(tokenKeys.keyIndexes.size())
                   .arg(tokenKeys.keyIndexes.size() == 1 ? "" : "es")
                   .arg(keys)
                   .arg(keys == 1 ? "" : "s"));
    }
}

void checkPasswords()
{
    // Only 1 or 8 passwords can be checked and used; any other count is
    // refused rather than left unchecked.
    if (numberPassword != 1 && numberPassword != 8)
        refuseWithHelp(QStringLiteral("Wrong parameter with command --password/-pwd, permitted password number must be "
                                      "respected.\n"));
    // Exactly the passwords that will encrypt a key: the first one for a
    // single pair, the first numberKeys ones for a set.
    QStringList used;
    if (isKeyNumberCommand)
        used = passwordTable.mid(0, numberKeys);
    else
        used << password;
    for (const QString &text : used) {
        if (checkPassword(text) != 1) {
            ShowHelp();
            exitKeyGen(1);
        }
    }
}

// Passwords given beyond the key pairs written encrypt nothing: most likely
// "-n 8" was forgotten.
void warnOfUnusedPasswords()
{
    const int written = isKeyNumberCommand ? numberKeys : 1;
    if (numberPassword <= written)
        return;
    keygenreport::record().warn(
        QStringLiteral("%1 of the %2 passwords given were ignored: %3 key pair%4 written; use -n 8 to "
                       "make a set of eight key pairs")
            .arg(numberPassword - written)
            .arg(numberPassword)
            .arg(written)
            .arg(written == 1 ? QLatin1String(" is") : QLatin1String("s are")));
}

QString withDefaultName(const QString &path, const char *name)
{
    return path.endsWith(QLatin1Char('/')) ? path + QLatin1String(name) : path;
}

void resolveRelativePaths()
{
    if (!privateKeyPath.isEmpty() && !publicKeyPath.isEmpty() && !hashPath.isEmpty())
        return;
    if (!publicKeyPath.isEmpty()) {
        publicKeyPath = withDefaultName(publicKeyPath, kPublicKeyName);
        const QString folder = ModifyPath(publicKeyPath);
        if (privateKeyPath.isEmpty())
            privateKeyPath = folder + QLatin1String(kPrivateKeyName);
        if (hashPath.isEmpty())
            hashPath = folder + QLatin1String(kHashName);
    } else if (!privateKeyPath.isEmpty()) {
        privateKeyPath = withDefaultName(privateKeyPath, kPrivateKeyName);
        const QString folder = ModifyPath(privateKeyPath);
        publicKeyPath = folder + QLatin1String(kPublicKeyName);
        if (hashPath.isEmpty())
            hashPath = folder + QLatin1String(kHashName);
    } else if (!hashPath.isEmpty()) {
        hashPath = withDefaultName(hashPath, kHashName);
        const QString folder = ModifyPath(hashPath);
        publicKeyPath = folder + QLatin1String(kPublicKeyName);
        privateKeyPath = folder + QLatin1String(kPrivateKeyName);
    } else {
        absolutePath = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + QStringLiteral("/Velkor_KeyGen/");
        publicKeyPath = absolutePath + QLatin1String(kPublicKeyName);
        privateKeyPath = absolutePath + QLatin1String(kPrivateKeyName);
        hashPath = absolutePath + QLatin1String(kHashName);
    }
}

// Under -abs every path is relative to the output folder; a path whose folder
// part is absolute is refused.
void resolveUnderFolder()
{
    if (!absolutePath.endsWith(QLatin1Char('/')))
        absolutePath += QLatin1Char('/');
    struct Target {
        QString *path;
        const char *name;
        const char *refusal;
    };
    const Target targets[] = {
        {&publicKeyPath, kPublicKeyName,
         "Error: Absolute path for public Key is not accepted when command '-abs' is used\t"},
        {&privateKeyPath, kPrivateKeyName,
         "Error: Absolute path for private Key is not accepted when command '-abs' is used\t"},
        {&hashPath, kHashName,
         "Error: Absolute path for public Key Hash is not accepted when command '-abs' is used\t"},
    };
    for (const Target &t : targets) {
        NewPath = ModifyPath(*t.path);
        InfoPath.setFile(NewPath);
        if (!NewPath.isEmpty() && InfoPath.isAbsolute()) {
            keygenreport::record().sayError(QString::fromLatin1(t.refusal));
            MessageOut(NewPath + QStringLiteral("\n"), MSG_INFO);
            exitKeyGen(1);
        }
        *t.path = withDefaultName(absolutePath + *t.path, t.name);
    }
}

void createOutputFolders()
{
    if (!absolutePath.isEmpty() && !QDir(absolutePath).exists())
        fileio::makeFolder(absolutePath);
    struct Target {
        const QString *path;
        const char *failure;
        const char *advice;
    };
    const Target targets[] = {
        {&publicKeyPath, "Error: Creating file path has failed\n", "Please make sure you have entered the correct path.\n"},
        {&privateKeyPath, "Error: Creating file path has failed\n", "Please make sure you have entered the correct path.\n"},
        {&hashPath, "Error: creating file path has failed\n", "please make sure you have entered the correct path.\n"},
    };
    std::vector<Target> all(std::begin(targets), std::end(targets));
    if (!anchorHeaderPath.isEmpty())
        all.push_back({&anchorHeaderPath, "Error: Creating file path has failed\n",
                       "Please make sure you have entered the correct path.\n"});
    for (const Target &t : all) {
        if (tokenKeys.on && t.path == &privateKeyPath)
            continue; // no private key file is written
        if (ModifyPath(*t.path).isEmpty() || CreateDirectoryPath(*t.path))
            continue;
        keygenreport::record().sayError(QString::fromLatin1(t.failure));
        MessageOut(*t.path + QStringLiteral("\n"), MSG_INFO);
        keygenreport::record().sayError(QString::fromLatin1(t.advice));
        exitKeyGen(1);
    }
}

// Asks "(1/2)?" until the answer is 1 or 2; true for 2.
bool askOneOrTwo(const char *question, const char *choices)
{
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

// Static storage, so that the terminal settings are restored by the exit
// handlers too when standard input ends in the middle of the entry.
std::optional<console::EchoOff> echoOff;

void askPassword()
{
    echoOff.emplace();
    while (!passwordOK) {
        MessageOut(QStringLiteral("Please enter Password\n"), MSG_PROMPT);
        QString typed = console::readLine();
        while (checkPassword(typed) != 1) {
            wipe(typed);
            MessageOut(QStringLiteral("Please enter your Password\n"), MSG_PROMPT);
            typed = console::readLine();
        }
        // wipe() cleanses the shared buffer, so hand the text over instead of copying it.
        wipe(password);
        password.swap(typed);
        MessageOut(QStringLiteral("Please re-enter your Password\n"), MSG_PROMPT);
        QString again = console::readLine();
        if (again == password)
            passwordOK = true;
        else
            keygenreport::record().sayError(QStringLiteral("Error: password doesn't match\n"));
        wipe(again);
    }
    echoOff.reset();
}

} // namespace

const QStringList tab_command_name = tableNames();

int checkPassword(const QString &text)
{
    switch (passwordProblem(text)) {
    case PasswordProblem::None:
        return 1;
    case PasswordProblem::Empty:
        keygenreport::record().sayError(QStringLiteral("Error: missing -pwd (--password) parametre : password is mandatory\n"));
        break;
    case PasswordProblem::TooShort:
        keygenreport::record().sayError(QStringLiteral("Error: password must be more than 3 caracters\n"));
        break;
    case PasswordProblem::TooLong:
        keygenreport::record().sayError(QStringLiteral("Error: password must be less than 1024 caracters\n"));
        break;
    }
    return 0;
}

QString ModifyPath(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}

bool CreateDirectoryPath(const QString &path)
{
    if (QFileInfo::exists(path))
        return true;
    // The path without its last component and one "/" next to it:
    // /a/b/k.pem gives /a/b, /a/b/c/ gives /a/b/.
    QString parent;
    if (path.endsWith(QLatin1Char('/'))) {
        const QString trimmed = path.left(path.size() - 1);
        parent = trimmed.left(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
    } else {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        parent = slash <= 0 ? path.left(slash + 1) : path.left(slash);
    }
    if (parent.isEmpty() || QDir(parent).exists())
        return true;
    if (answerYes)
        return fileio::makeFolders(parent);
    if (keygenreport::jsonMode()) {
        keygenreport::record().sayError(
            QStringLiteral("Error: the output folder %1 does not exist and --json asks no questions: give -y "
                           "to create it\n")
                .arg(parent));
        exitKeyGen(1);
    }

    MessageOut(parent + QStringLiteral("\n"), MSG_INFO);
    MessageOut(QStringLiteral("Warning: File path does not exist. Do you want to create it?\n(y/n)"), MSG_QUESTION);
    QString answer = console::readWord();
    while (answer != QLatin1String("Y") && answer != QLatin1String("y") && answer != QLatin1String("N") &&
           answer != QLatin1String("n")) {
        MessageOut(QStringLiteral("(y/n)"), MSG_QUESTION);
        answer = console::readWord();
    }
    if (answer == QLatin1String("N") || answer == QLatin1String("n"))
        return false;
    return fileio::makeFolders(parent);
}

void parseCommandLine(const QStringList &args)
{
    std::vector<Commands> commands;
    switch (splitCommands(args, kMaxCommands, commands)) {
    case SplitStatus::NotAnOption:
        keygenreport::record().sayError(QStringLiteral("Error: Argument error.Use -? for help.\n"));
        exitKeyGen(1);
    case SplitStatus::TooManyOptions:
        refuseWithHelp(QStringLiteral("Error: too many options, at most 20 are accepted\n"));
    case SplitStatus::Ok:
        break;
    }

    for (const Commands &command : commands) {
        true_command = isKnownCommand(tab_command_name, command.name);
        if (!true_command) {
            MessageOut(QStringLiteral("Error: Invalid command "), MSG_ERROR);
            MessageOut(QStringLiteral("'") + command.name + QStringLiteral("'\n\n"), MSG_INFO);
            keygenreport::record().keepError(QStringLiteral("Invalid command '%1'").arg(command.name));
            ShowHelp();
            exitKeyGen(1);
        }
    }

    for (const Commands &command : commands) {
        const Opt opt = findOption(command.name)->opt;
        if (opt == Opt::Help) {
            ShowHelp();
            exitKeyGen(0);
        }
        if (opt == Opt::Version) {
            MessageOut(QStringLiteral("Version: ") + KeyGenVersion + QStringLiteral("\n"), MSG_INFO);
            exitKeyGen(0);
        }
    }

    // One option gives the passwords: with two, one password would be
    // checked and another used.
    const Commands *passwordCommand = nullptr;
    for (const Commands &command : commands) {
        const Opt opt = findOption(command.name)->opt;
        if (!givesPasswords(opt))
            continue;
        if (passwordCommand != nullptr) {
            const Opt before = findOption(passwordCommand->name)->opt;
            if (opt == Opt::Password && before == Opt::Password) {
                keygenreport::record().sayError(QStringLiteral("Error: --password or -pwd command is used multiple times !\n"));
                exitKeyGen(1);
            }
            if (opt == before)
                refuse(QStringLiteral("Error: %1 is given twice: give the passwords once\n").arg(command.name));
            refuse(QStringLiteral("Error: %1 and %2 both give the passwords: give one of them\n")
                       .arg(passwordCommand->name, command.name));
        }
        passwordCommand = &command;
    }

    // The providers first: with one, no password is asked for by -n.
    bool cipherGiven = false;
    bool passwordGiven = false;
    for (const Commands &command : commands) {
        const Opt opt = findOption(command.name)->opt;
        cipherGiven = cipherGiven || opt == Opt::Cipher;
        passwordGiven = passwordGiven || givesPasswords(opt);
        if (opt != Opt::Provider)
            continue;
        if (command.numberOfValues < 1 || command.values.contains(QString()))
            refuseWithHelp(QStringLiteral("Error: %1 takes the name of an OpenSSL provider\n").arg(command.name));
        for (const QString &name : command.values) {
            if (name != QLatin1String("default") && !providers.contains(name))
                providers << name;
        }
    }

    for (const Commands &command : commands)
        tokenKeys.on = tokenKeys.on || findOption(command.name)->opt == Opt::Module;
    if (tokenKeys.on && !providers.isEmpty())
        refuse(QStringLiteral("Error: --provider and -m each make the keys somewhere of their own: give one of them\n"));
    checkKeyKind(commands);

    for (const Commands &command : commands)
        applyOption(command);
    QStringList givenOptions;
    for (const Commands &command : commands)
        givenOptions << command.name;
    tokenKeys.maker = keysource::makingKeyPairs(givenOptions, tokenKeys.uri);

    if (wrongParameterAES)
        refuseWithHelp(QStringLiteral("Error: wrong parameter with command -pe.\n"));
    if (wrongParameterECC)
        refuseWithHelp(QStringLiteral("Error: wrong parameter with command -ecc.\n"));

    if (tokenKeys.on) {
        if (!tokenKeys.uri.isEmpty())
            checkTokenUri(commands);
        checkTokenKeys(); // the PIN, when not given, is asked for just before it is used
    } else if (!providers.isEmpty()) {
        const QString provider = providers.first();
        if (passwordGiven)
            refuseWithHelp(QStringLiteral("Error: %1 is not used with --provider %2: the provider's own wrapping "
                                          "protects the private key, no password does\n")
                               .arg(findOption(passwordCommand->name)->opt == Opt::Password ? QStringLiteral("-pwd")
                                                                                           : passwordCommand->name,
                                    provider));
        if (cipherGiven)
            refuseWithHelp(QStringLiteral("Error: -pe is not used with --provider %1: the provider's own wrapping "
                                          "protects the private key\n")
                               .arg(provider));
        if (brainpoolP256t1)
            refuseWithHelp(QStringLiteral("Error: --provider %1 makes P-256 keys only: the TPM has no brainpool curve "
                                          "(-ecc 2)\n")
                               .arg(provider));
        // A TPM that cannot be reached is said before the folder question.
        imagelib::Status why;
        if (!imagelib::ProviderSet::load(providers, &why))
            refuse(cli::errorText(why));
    } else {
        checkPasswords();
        warnOfUnusedPasswords();
    }

    if (absolutePath.isEmpty()) {
        resolveRelativePaths();
    } else {
        resolveUnderFolder();
        if (!anchorHeaderPath.isEmpty() && QFileInfo(anchorHeaderPath).isRelative())
            anchorHeaderPath = absolutePath + anchorHeaderPath;
    }
    QVector<ReadFile> inputs;
    if (passwordCommand != nullptr && findOption(passwordCommand->name)->opt == Opt::PasswordFile)
        inputs.append({passwordCommand->value(), QStringLiteral("password file")});
    if (!tokenKeys.pinFile.isEmpty())
        inputs.append({tokenKeys.pinFile, QStringLiteral("PIN file")});
    checkOutputPaths(inputs);
    createOutputFolders();
}

void interactiveMode()
{
    MessageOut(QStringLiteral("Velkan Key Generator [Version ") + KeyGenVersion +
                   QStringLiteral("] <'-? for help>\nCopyright (C) Quorvane. All rights reserved.\n"),
               MSG_INFO);

    absolutePath = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + QStringLiteral("/Velkan_KeyGen/");
    MessageOut(QStringLiteral("Please enter Path for output files "), MSG_PROMPT);
    MessageOut(QStringLiteral("<"), MSG_INFO);
    MessageOut(absolutePath, MSG_INFO);
    MessageOut(QStringLiteral(">\n"), MSG_INFO);
    const QString folder = console::readLine();
    if (!folder.isEmpty()) {
        absolutePath = folder;
        if (!absolutePath.endsWith(QLatin1Char('/')))
            absolutePath += QLatin1Char('/');
        if (!CreateDirectoryPath(absolutePath)) {
            keygenreport::record().sayError(QStringLiteral("Error: Can not create path."));
            exitKeyGen(1);
        }
    }

    askPassword();

    brainpoolP256t1 = askOneOrTwo("Please select algorithm: ", "1. prime256v1   2. brainpoolP256t1 ");
    aes128 = askOneOrTwo("Please select encrypting algorithm: ", "1. aes256   2. aes128 ");

    publicKeyPath = absolutePath + QLatin1String(kPublicKeyName);
    privateKeyPath = absolutePath + QLatin1String(kPrivateKeyName);
    hashPath = absolutePath + QLatin1String(kHashName);
    createOutputFolders();
}

QStringList cli::programOptionNames()
{
    return tab_command_name;
}
