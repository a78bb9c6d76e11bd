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
#include "spkcs11.h"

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
};

using OptionRow = OptionName<Opt>;

// The one table of option names: validation and both passes look names up here.
const OptionRow kOptionTable[] = {
    {"-prvk", Opt::PrivateKey},
    {"--private-key", Opt::PrivateKey},
    {"-pubk", Opt::PublicKey},
    {"--public-key", Opt::PublicKey},
    {"-ep", Opt::EntryPoint},
    {"--entry-point", Opt::EntryPoint},
    {"-la", Opt::LoadAddress},
    {"--load-address", Opt::LoadAddress},
    {"--password", Opt::Password},
    {"-pwd", Opt::Password},
    {"--password-file", Opt::PasswordFile},
    {"--password-env", Opt::PasswordEnv},
    {"--image-version", Opt::ImageVersion},
    {"-iv", Opt::ImageVersion},
    {"--header-version", Opt::HeaderVersion},
    {"-hv", Opt::HeaderVersion},
    {"--binary-image", Opt::Binary},
    {"-bin", Opt::Binary},
    {"--input", Opt::Binary},
    {"-in", Opt::Binary},
    {"--help", Opt::Help},
    {"-h", Opt::Help},
    {"-?", Opt::Help},
    {"--version", Opt::Version},
    {"-v", Opt::Version},
    {"--option-flags", Opt::OptionFlags},
    {"-of", Opt::OptionFlags},
    {"--algorithm", Opt::Algorithm},
    {"-a", Opt::Algorithm},
    {"--output", Opt::Output},
    {"-o", Opt::Output},
    {"--silent", Opt::Silent},
    {"-s", Opt::Silent},
    {"--yes", Opt::Yes},
    {"-y", Opt::Yes},
    {"--type", Opt::Type},
    {"-type", Opt::Type},
    {"-t", Opt::Type},
    {"-encdc", Opt::DerivationConstant},
    {"--enc-dc", Opt::DerivationConstant},
    {"-dump", Opt::Dump},
    {"--dump-header", Opt::Dump},
    {"-enck", Opt::EncryptionKey},
    {"--enc-key", Opt::EncryptionKey},
    {"--module", Opt::Module},
    {"-m", Opt::Module},
    {"--key-index", Opt::KeyIndex},
    {"-ki", Opt::KeyIndex},
    {"--slot-index", Opt::SlotIndex},
    {"-si", Opt::SlotIndex},
    {"--active-keyIndex", Opt::ActiveKeyIndex},
    {"-aki", Opt::ActiveKeyIndex},
    {"--sign-command", Opt::SignCommand},
    {"-sc", Opt::SignCommand},
    {"--digest-out", Opt::DigestOut},
    {"-dgst", Opt::DigestOut},
    {"--signature", Opt::SignatureFile},
    {"-sig", Opt::SignatureFile},
    {"--sign-timeout", Opt::SignTimeout},
    {"-st", Opt::SignTimeout},
    {"--json", Opt::Json},
    {"--deterministic", Opt::Deterministic},
    {"-det", Opt::Deterministic},
    {"--provider", Opt::Provider},
    {"--policy", Opt::Policy},
    {"--log", Opt::Log},
    {"--log-key", Opt::LogKey},
};
static_assert(sizeof kOptionTable / sizeof kOptionTable[0] == 67, "the signing tool has 67 option names");

constexpr int kMaxCommands = 21;
constexpr int kMaxPublicKeys = static_cast<int>(layout::auth::kMaxKeys);
constexpr int kEncryptionKeySize = static_cast<int>(layout::fsbl::kSecretSize);

QStringList tableNames()
{
    return optionNames(kOptionTable);
}

// The table row of a name, compared without regard to letter case.
const OptionRow *findOption(const QString &name)
{
    return ::findOption(kOptionTable, name);
}

[[noreturn]] void refuse(const QString &message)
{
    signerreport::record().sayError(message);
    exitSign(1);
}

[[noreturn]] void refuseWithHelp(const QString &message)
{
    signerreport::record().sayError(message);
    ShowHelp();
    exitSign(1);
}

// A number value of an option, or the refusal.
uint32_t numberOption(const Commands &command, const char *refusal)
{
    const uint32_t value = convertValue(&conversionOK, command.value());
    if (!conversionOK)
        refuse(QString::fromLatin1(refusal));
    return value;
}

// -pwd, --password-file, --password-env: the one password of the run (a
// key file's, or a token's PIN), whichever option gives it. A file or a
// variable is only named here: it is read once the options are known to
// need it (readPasswordSource).
void takePassword(Opt opt, const Commands &command, SignedImage &image)
{
    if (image.hasPassword) {
        const Opt before = findOption(image.passwordOption)->opt;
        // One password is checked, another would be used.
        if (opt == Opt::Password && before == Opt::Password)
            refuse(QStringLiteral("Error: --password or -pwd command is used multiple times !\n"));
        if (opt == before)
            refuse(QStringLiteral("Error: %1 is given twice: give one password\n").arg(command.name));
        refuse(QStringLiteral("Error: %1 and %2 both give the password: give one of them\n")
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
        refuse(QStringLiteral("Error: %1 takes one value: %2\n")
                   .arg(command.name, opt == Opt::PasswordFile
                                          ? QStringLiteral("the file that holds the password")
                                          : QStringLiteral("the name of the environment variable that holds it")));
    image.passwordSource = command.value();
    if (opt == Opt::PasswordFile)
        image.passwordFile = command.value();
}

// The password of --password-file or --password-env, by the password rule.
void readPasswordSource(SignedImage &image)
{
    if (image.passwordSource.isEmpty())
        return;
    const QString &option = image.passwordOption;
    const program::PasswordFrom from = findOption(option)->opt == Opt::PasswordFile ? program::PasswordFrom::File
                                                                                    : program::PasswordFrom::Environment;
    QVector<QByteArray> read;
    QString why;
    if (!program::readPasswords(from, image.passwordSource, &read, &why))
        refuse(QStringLiteral("Error: %1 %2: %3\n").arg(option, image.passwordSource, why));
    const int lines = read.size();
    const PasswordProblem problem = lines == 1 ? passwordProblem(read.first()) : PasswordProblem::None;
    image.password.take(read.first());
    for (QByteArray &line : read)
        wipe(line);
    if (lines != 1)
        refuse(QStringLiteral("Error: %1 %2 holds %3 lines: one password is signed with\n")
                   .arg(option, image.passwordSource)
                   .arg(lines));
    if (problem != PasswordProblem::None)
        refuse(QStringLiteral("Error: %1 %2: %3\n").arg(option, image.passwordSource, passwordRefusal(problem)));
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

void applyOption(Opt opt, const Commands &command, int commandCount, SignedImage &image, sPKCS11 &token)
{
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
            refuse(QStringLiteral("Error: invalid -pubk command. Try to use at most 8 keys.\n"));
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
        if (++privateKeyNumber > 1)
            refuse(QStringLiteral("Error: --private-key or -prvk command is used multiple times !\n"));
        image.privateKeyPath = value;
        image.hasPrivateKey = true;
        break;
    case Opt::Password:
    case Opt::PasswordFile:
    case Opt::PasswordEnv:
        takePassword(opt, command, image);
        break;
    case Opt::ImageVersion:
        image.imageVersion = numberOption(command, "Error: invalid entry. Version must be a 32bit value");
        image.hasImageVersion = true;
        break;
    case Opt::Output:
        outputFileName = value;
        break;
    case Opt::EntryPoint:
        image.entryPoint = numberOption(command, "Error: invalid entry. Entry point must be a 32bit value");
        image.hasEntryPoint = true;
        break;
    case Opt::LoadAddress:
        image.loadAddress = numberOption(command, "Error: invalid entry. Load address must be a 32bit value");
        image.hasLoadAddress = true;
        break;
    case Opt::OptionFlags:
        image.optionFlags = numberOption(command, "Error: invalid entry. Option flags must be a 32bit value");
        image.hasOptionFlags = true;
        break;
    case Opt::Algorithm: {
        // Hexadecimal, and a text that does not convert counts as 0.
        const int algorithm = value.toInt(nullptr, 16);
        if (algorithm != 1 && algorithm != 2)
            refuseWithHelp(QStringLiteral("Error: invalid value for algorithm\n"));
        image.ecdsaAlgorithm = static_cast<uint32_t>(algorithm);
        break;
    }
    case Opt::DerivationConstant:
        image.derivationConstant =
            numberOption(command, "Error: invalid entry. Derivation constant must be a 32bit value");
        image.hasDerivationConstant = true;
        break;
    case Opt::Dump:
        dumpFileName = value;
        isDumpFile = true;
        if (commandCount == 1) {
            isOnlyDumpCommand = true;
            if (!checkOpenImage(dumpFileName)) {
                ShowHelp();
                exitSign(1);
            }
        }
        break;
    case Opt::EncryptionKey: {
        image.encryptionKeyPath = value;
        if (!checkOpenImage(value)) {
            ShowHelp();
            exitSign(1);
        }
        QByteArray key;
        if (QFileInfo(value).size() < kEncryptionKeySize || readFsblSecret(value, &key) != SecretFileProblem::None) {
            refuse(QStringLiteral("Error: encryption key file must hold at least 16 bytes: ") + value +
                   QStringLiteral("\n"));
        }
        image.encryptionKey = key;
        image.hasEncryptionKey = true;
        break;
    }
    case Opt::Module:
        token.modulePath = value;
        token.hasModule = true;
        image.hasHeaderVersion = true;
        break;
    case Opt::KeyIndex: {
        const int n = command.numberOfValues;
        if (n != 1 && n != 8)
            refuse(QStringLiteral("Error: invalid key index command. Try to use 1/8 keys.\n"));
        for (int i = 0; i < n; ++i) {
            token.keyIndexes[i] = convertValue(&conversionOK, command.values[i]);
            if (!conversionOK)
                refuse(QStringLiteral("Error: Invalid key index value"));
        }
        token.numberOfKeys = static_cast<uint32_t>(n);
        token.hasKeyIndex = true;
        token.keyIndex = token.keyIndexes[0];
        if (n == 8) {
            image.hasHeaderVersion = true;
            image.headerVersion = 2;
        }
        break;
    }
    case Opt::SlotIndex:
        token.slotIndex = numberOption(command, "Error: Invalid slot index value");
        token.hasSlotIndex = true;
        break;
    case Opt::ActiveKeyIndex:
        token.activeKeyIndex = numberOption(command, "Error: Invalid active key index value");
        token.hasActiveKeyIndex = true;
        break;
    case Opt::HeaderVersion: {
        const uint32_t version = convertValue(&conversionOK, value);
        if (!conversionOK || (version != 1 && version != 2))
            refuseWithHelp(QStringLiteral("Error: invalid header version, use 1 or 2\n"));
        image.headerVersion = static_cast<int32_t>(version);
        image.hasHeaderVersion = true;
        break;
    }
    case Opt::SignCommand:
    case Opt::DigestOut:
    case Opt::SignatureFile: {
        // One value each: a command line with spaces is one (quoted) argument.
        if (command.numberOfValues != 1 || value.isEmpty())
            refuse(QStringLiteral("Error: %1 takes exactly one value%2\n")
                       .arg(command.name, opt == Opt::SignCommand
                                              ? QStringLiteral(": the whole command line, quoted as one argument")
                                              : QString()));
        if (opt == Opt::SignCommand) {
            externalSigning.hasCommand = true;
            externalSigning.command = value;
        } else if (opt == Opt::DigestOut) {
            externalSigning.hasDigestOut = true;
            externalSigning.digestPath = value;
        } else {
            externalSigning.hasSignature = true;
            externalSigning.signaturePath = value;
        }
        break;
    }
    case Opt::SignTimeout: {
        const uint32_t seconds = convertValue(&conversionOK, value);
        if (command.numberOfValues != 1 || !conversionOK || seconds > static_cast<uint32_t>(INT32_MAX))
            refuse(QStringLiteral("Error: %1 takes the signing command's time limit in seconds (0: none)\n")
                       .arg(command.name));
        externalSigning.hasTimeout = true;
        externalSigning.timeoutSeconds = static_cast<int>(seconds);
        break;
    }
    case Opt::Log:
    case Opt::LogKey:
        if (command.numberOfValues != 1 || value.isEmpty())
            refuse(QStringLiteral("Error: %1 takes one path\n").arg(command.name));
        (opt == Opt::Log ? image.logDir : image.logKeyPath) = value;
        break;
    case Opt::Deterministic:
        if (command.numberOfValues != 0)
            refuse(QStringLiteral("Error: %1 takes no value\n").arg(command.name));
        image.deterministic = true;
        break;
    case Opt::Provider:
        if (command.numberOfValues < 1 || command.values.contains(QString()))
            refuse(QStringLiteral("Error: %1 takes the name of an OpenSSL provider\n").arg(command.name));
        for (const QString &name : command.values) {
            // Its algorithms answer to the provider's own name, not to the
            // path OpenSSL would call it by: its keys would open but not sign.
            if (name.contains(QLatin1Char('/')))
                refuse(QStringLiteral("Error: %1 names a provider (tpm2), not its file %2: loaded by its path, it "
                                      "opens keys but cannot sign with them; set OPENSSL_MODULES to its folder "
                                      "instead\n")
                           .arg(command.name, name));
            if (!image.providers.contains(name))
                image.providers << name;
        }
        break;
    case Opt::Policy:
        if (command.numberOfValues != 1 || value.isEmpty())
            refuse(QStringLiteral("Error: %1 takes exactly one path\n").arg(command.name));
        image.policyPath = value;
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
bool given(const char *option, const SignedImage &image, const sPKCS11 &token)
{
    const OptionRow *row = findOption(QLatin1String(option));
    switch (row ? row->opt : Opt::Help) {
    case Opt::Binary:
        return image.hasBinaryImage;
    case Opt::PublicKey:
        return image.hasPublicKey;
    case Opt::PrivateKey:
        return image.hasPrivateKey;
    case Opt::Password:
        return image.hasPassword;
    case Opt::KeyIndex:
        return token.hasKeyIndex;
    case Opt::Module:
        return token.hasModule;
    case Opt::SlotIndex:
        return token.hasSlotIndex;
    default:
        return false; // no source checks another option
    }
}

// Prints the messages of an incomplete set of mandatory options, in the
// order the key source checks them, then the help, and ends the run.
void checkMandatoryOptions(const SignedImage &image, const sPKCS11 &token)
{
    QStringList missing;
    for (const keysource::OptionCheck &check : keySource->optionChecks) {
        if (check.what == keysource::OptionCheck::End)
            break;
        if (check.what == keysource::OptionCheck::HeaderFields)
            addMissingHeaderFields(image, missing);
        else if (given(check.option, image, token) == (check.what == keysource::OptionCheck::Refuses))
            missing << QLatin1String(check.line);
    }
    if (missing.isEmpty())
        return;
    if (keySource->missingHeading != nullptr)
        missing.prepend(QStringLiteral("Error: %1\n").arg(QLatin1String(keySource->missingHeading)));
    for (const QString &line : missing)
        signerreport::record().sayError(line);
    ShowHelp();
    exitSign(1);
}

// The key material options of the run, as the help names them.
QStringList keyMaterialOptions(const SignedImage &image, const sPKCS11 &token)
{
    QStringList given;
    if (image.hasPrivateKey)
        given << QStringLiteral("-prvk");
    if (image.hasPassword)
        given << (findOption(image.passwordOption)->opt == Opt::Password ? QStringLiteral("-pwd")
                                                                         : image.passwordOption.toLower());
    if (token.hasModule)
        given << QStringLiteral("-m");
    if (token.hasKeyIndex)
        given << QStringLiteral("-ki");
    // -sc, -dgst and -sig refuse an unsigned image outright, so they need no warning.
    return given;
}

// An image written unsigned leaves any key material given unused: say so on
// standard error, and which option signs the image. Standard output and the
// exit status stay as they are.
void warnUnusedKeyMaterial(const SignedImage &image, const sPKCS11 &token)
{
    const bool version2 = image.headerVersion == 2;
    const bool unsignedImage = layout::isUnsignedByFlags(image.headerVersion, image.optionFlags);
    // An input that has a header cannot become an unsigned image: that run is refused.
    if (!unsignedImage || image.hasInputHeader)
        return;
    const QStringList given = keyMaterialOptions(image, token);
    if (given.isEmpty())
        return;
    const QString how = version2
                            ? QStringLiteral("a header version 2 image is signed with -of 1 (-of 3 also encrypts an "
                                             "FSBL)")
                            : QStringLiteral("-of 1 makes a header version 1 image unsigned, any other -of value (or "
                                             "none) signs it");
    signerreport::record().warn(
        QStringLiteral("the image is written unsigned, so the key material given (%1) is not used; %2")
            .arg(given.join(QStringLiteral(", ")), how));
}

// Fails closed: a version 2 image without -of has option flags 0, no
// authentication header, so a run given key material would write it unsigned
// where the key suggests a signed one. An explicit -of keeps either.
void refuseUnsignedWithKeys(const SignedImage &image, const sPKCS11 &token)
{
    const bool keyMaterial = image.hasPrivateKey || image.hasPassword || token.hasModule || externalSigning.hasCommand;
    if (image.headerVersion != 2 || image.hasOptionFlags || image.hasInputHeader || !keyMaterial ||
        !layout::isUnsignedByFlags(image.headerVersion, image.optionFlags))
        return;
    refuse(QStringLiteral("Error: this image would be written unsigned although a key was given: add -of 1 to sign "
                          "it, or -of 0 to write it unsigned\n"));
}

// The option checks of an external signing run (-sc, -dgst, -sig), in place
// of the mandatory options of a key-file run. Refusals end the run.
void checkExternalSigningOptions(const std::vector<Commands> &commands, const std::vector<Opt> &opts,
                                 SignedImage &image, const sPKCS11 &token)
{
    const ExternalSigning &ext = externalSigning;
    if (int(ext.hasCommand) + int(ext.hasDigestOut) + int(ext.hasSignature) > 1)
        refuse(QStringLiteral("Error: -sc, -dgst and -sig are runs of their own: give one of them\n"));
    if (ext.hasTimeout && !ext.hasCommand)
        refuse(QStringLiteral("Error: --sign-timeout goes with -sc: it limits the signing command\n"));
    const char *mode = ext.hasCommand ? "-sc" : ext.hasDigestOut ? "-dgst" : "-sig";
    const char *why = ext.hasCommand     ? "the signing command makes the signature"
                      : ext.hasDigestOut ? "the image is prepared for signing elsewhere"
                                         : "it fills in the signature of a prepared image and changes nothing else";
    // No key is held here: the options of the sources that hold one are refused.
    std::vector<Opt> keyHolding;
    for (const keysource::KeySource *source : keysource::all()) {
        if (source->secretName == nullptr)
            continue;
        for (const char *option : source->choosingOptions) {
            if (const OptionRow *row = option ? findOption(QLatin1String(option)) : nullptr)
                keyHolding.push_back(row->opt);
        }
        for (const char *option : source->takesOptions) {
            if (const OptionRow *row = option ? findOption(QLatin1String(option)) : nullptr)
                keyHolding.push_back(row->opt);
        }
    }
    // The password's other options are -pwd's.
    if (std::find(keyHolding.begin(), keyHolding.end(), Opt::Password) != keyHolding.end()) {
        keyHolding.push_back(Opt::PasswordFile);
        keyHolding.push_back(Opt::PasswordEnv);
    }
    for (size_t i = 0; i < opts.size(); ++i) {
        bool refused = std::find(keyHolding.begin(), keyHolding.end(), opts[i]) != keyHolding.end();
        switch (opts[i]) {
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
            refused = refused || ext.hasSignature;
            break;
        default:
            break;
        }
        if (refused)
            refuse(QStringLiteral("Error: %1 cannot be used with %2: %3\n")
                       .arg(commands[i].name, QLatin1String(mode), QLatin1String(why)));
    }

    if (ext.hasSignature) {
        QStringList missing;
        if (!image.hasBinaryImage)
            missing << QStringLiteral("Image file path is mandatory\n");
        if (!missing.isEmpty()) {
            signerreport::record().sayError("Error: missing paramater(s)...\n");
            signerreport::record().sayError(missing.join(QString()));
            ShowHelp();
            exitSign(1);
        }
        if (image.publicKeyPaths.size() > 1)
            refuse(QStringLiteral("Error: -sig takes at most one -pubk: the image's own signing key\n"));
        if (!checkOpenImage(image.binaryPath) ||
            (!image.publicKeyPaths.isEmpty() && !checkOpenKey(image.publicKeyPaths.first()))) {
            ShowHelp();
            exitSign(1);
        }
        return;
    }

    refuseUnsignedWithKeys(image, token);
    const bool v2 = image.headerVersion == 2;
    const bool unsignedImage = layout::isUnsignedByFlags(image.headerVersion, image.optionFlags);
    if (unsignedImage)
        refuse(QStringLiteral("Error: %1 cannot make an unsigned image (option flags 0x%2): it has no signature\n")
                   .arg(QLatin1String(mode))
                   .arg(image.optionFlags, 0, 16));
    QStringList missing;
    addMissingImageAndPublicKey(image, missing);
    addMissingHeaderFields(image, missing);
    if (!missing.isEmpty()) {
        signerreport::record().sayError("Error: missing paramater(s)...\n");
        for (const QString &line : missing)
            signerreport::record().sayError(line);
        ShowHelp();
        exitSign(1);
    }
    if (v2 && !token.hasActiveKeyIndex)
        refuse(QStringLiteral("Error: Missing active key option for header v2 ! \n"));
    const uint32_t positions = v2 ? static_cast<uint32_t>(layout::auth::kMaxKeys) : 1;
    if (token.hasActiveKeyIndex && token.activeKeyIndex >= positions)
        refuse(QStringLiteral("Error: Active key index value is out of range ! \n"));
    externalSigning.keyIndex = token.hasActiveKeyIndex ? token.activeKeyIndex : 0;
    if (!checkOpenImage(image.binaryPath) || !checkOpenKey(image.publicKeyPaths.value(0))) {
        ShowHelp();
        exitSign(1);
    }
}

} // namespace

const QStringList tab_command_name = tableNames();

uint32_t convertValue(bool *ok, const QString &text)
{
    return optionNumber(text, ok);
}

void ShowHelp()
{
    MessageOut("\n", MSG_SUCCESS);
    MessageOut("Available commands:\n\n", MSG_SUCCESS);
    MessageOut("--help      -h   -?       : Show help\n", MSG_INFO);
    MessageOut("--version        -v       : Display this program version\n\n", MSG_INFO);
    MessageOut("--binary-image   -bin     : Input binary image file path\n"
               "                             Syntax: -bin <File_Path>\n",
               MSG_INFO);
    MessageOut("--input          -in      : Input image file path\n"
               "                                    Syntax: -in <File_Path>\n",
               MSG_INFO);
    MessageOut("--public-key     -pubk    : Public keys file paths\n"
               "                             Syntax: -pubk <File_Path{1..8}>\n",
               MSG_INFO);
    MessageOut("                             Note for header v1: use just one key path \n", MSG_INFO);
    MessageOut("                             Note for header v2: use 8 keys paths \n", MSG_INFO);
    MessageOut("--private-key    -prvk    : Private key file path\n"
               "                             Syntax: -prvk <File_Path>\n",
               MSG_INFO);
    MessageOut("--password       -pwd     : Password of the private key\n"
               "                             Syntax: -pwd <Password>\n\n",
               MSG_INFO);
    MessageOut("--image-version  -iv      : Image version\n"
               "                             Syntax: -iv <Version>\n",
               MSG_INFO);
    MessageOut("                             Note : 1 is the default version value\n", MSG_INFO);
    MessageOut("--load-address   -la      : Load address of image\n"
               "                             Syntax: -la <Load_Address>\n",
               MSG_INFO);
    MessageOut("--entry-point    -ep      : Image entry point\n"
               "                             Syntax: -ep <Entry_Point>\n",
               MSG_INFO);
    MessageOut("--option-flags   -of      : Option flags of image\n"
               "                             Syntax: -of <Option_Flags>\n",
               MSG_INFO);
    MessageOut("--algorithm      -a       : 1. (P-256 NIST) 2. (Brainpool 256)\n"
               "                             Syntax: -a <2>\n"
               "                             Note : 1- P256NIST is the default algo\n",
               MSG_INFO);
    MessageOut("--type           -t       : Binary Type  \n"
               "                             Syntax: -t <type>\n"
               "                             Possible values : ssbl fsbl teeh teed teex copro\n\n",
               MSG_INFO);
    MessageOut("--enc-dc         -encdc   : Encryption derivation constant for FSBL encryption [header v2] \n"
               "                             Syntax: -encdc <Deriv_Val>\n",
               MSG_INFO);
    MessageOut("--enc-key        -enck    : OEM secret file for FSBL encryption [header v2] \n"
               "                             Syntax: -enck <Key_Path>\n",
               MSG_INFO);
    MessageOut("--output         -o       : Output file path\n"
               "                             Syntax: -o <Output_File_Path>\n",
               MSG_INFO);
    MessageOut("--silent         -s       : Silent mode, no prompt messages\n"
               "                          \n",
               MSG_INFO);
    MessageOut("--dump-header    -dump    : Parse and dump image header\n"
               "                             Syntax: -dump <File_Path>\n",
               MSG_INFO);
    MessageOut("Additional PKCS#11 commands:\n\n", MSG_SUCCESS);
    MessageOut("--module          -m      : Specify a PKCS#11 module/Library path to load (dll, so, dylib)\n"
               "                             Syntax: -m <File_Path>\n",
               MSG_INFO);
    MessageOut("--key-index       -ki     : List of used keys indexes in hex format.\n", MSG_INFO);
    MessageOut("                            Use 1 index for Header v1 and 8 indexes for header v2\n"
               "                             Syntax: -ki <value>\n",
               MSG_INFO);
    MessageOut("--slot-index      -si     : Specify the index of the slot to use (default 0)\n"
               "                             Syntax: -si <value>\n",
               MSG_INFO);
    MessageOut("--active-keyIndex -aki    : Specify th actual active key index (default 0)\n"
               "                             Syntax: -aki <value>\n",
               MSG_INFO);
    // Options that came after the lines above, whose text stays as it is.
    MessageOut("Further commands:\n\n", MSG_SUCCESS);
    MessageOut("--header-version  -hv     : Header version of the image: 1 or 2\n"
               "                             (default: 2 with 8 public keys or key indexes, else 1)\n"
               "                             Syntax: -hv <1|2>\n",
               MSG_INFO);
    MessageOut("-type                     : Same as --type, -t\n", MSG_INFO);
    MessageOut("--yes             -y      : Answer yes to every question: create a missing output folder,\n"
               "                             replace an existing output file\n",
               MSG_INFO);
    MessageOut("--sign-command    -sc     : Sign through a command: it reads the 32-byte digest on standard\n"
               "                             input and prints the signature (no -prvk, -pwd, -m, -ki)\n"
               "                             Syntax: -sc '<Command_Line>'\n",
               MSG_INFO);
    MessageOut("--sign-timeout    -st     : Seconds the signing command may take (default 300, 0: no limit)\n"
               "                             Syntax: -st <Seconds>\n",
               MSG_INFO);
    MessageOut("--digest-out      -dgst   : Prepare the image for signing elsewhere and write its digest\n"
               "                             Syntax: -dgst <File_Path>\n",
               MSG_INFO);
    MessageOut("--signature       -sig    : Complete the prepared image of -bin with this signature\n"
               "                             Syntax: -sig <File_Path>\n",
               MSG_INFO);
    MessageOut("--json                    : Print one JSON object on standard output, the text on standard error;\n"
               "                             a question is refused unless -s or -y answers it\n",
               MSG_INFO);
    MessageOut("--deterministic   -det    : Reproducible image: RFC 6979 signature nonce and derived padding\n"
               "                             bytes, so the same inputs give the same bytes (key files only)\n",
               MSG_INFO);
    MessageOut("--provider                : Load an OpenSSL provider (repeatable; default is always loaded):\n"
               "                             -prvk then names a key its store opens (handle:0x81000001, a TSS2 PEM)\n"
               "                             Syntax: --provider <Name>\n",
               MSG_INFO);
    MessageOut("--policy                  : Policy file (TOML) of what may be flashed: an image it refuses is not\n"
               "                             written\n"
               "                             Syntax: --policy <policy.toml>\n",
               MSG_INFO);
    MessageOut("--log                     : Record the image in a signing log (made by signing_log init) and\n"
               "                             write its proof bundle beside it as <output>.logproof\n"
               "                             Syntax: --log <Log_Folder>\n",
               MSG_INFO);
    MessageOut("--log-key                 : The signing log's private key, if not <Log_Folder>/log.key\n"
               "                             Syntax: --log-key <File_Path>\n",
               MSG_INFO);
    MessageOut("--password-file           : Password (or PIN) of -pwd from a file holding it on one line, your own\n"
               "                             and closed to the group and others (chmod 600)\n"
               "                             Syntax: --password-file <File_Path>\n",
               MSG_INFO);
    MessageOut("--password-env            : Password (or PIN) of -pwd from an environment variable\n"
               "                             Syntax: --password-env <Name>\n",
               MSG_INFO);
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

} // namespace

void parseCommandLine(const QStringList &args, SignedImage &image, sPKCS11 &token)
{
    std::vector<Commands> commands;
    switch (splitCommands(args, kMaxCommands, commands)) {
    case SplitStatus::Ok:
        break;
    case SplitStatus::NotAnOption:
        refuseWithHelp(QStringLiteral("Argument error. Use -? for help"));
    case SplitStatus::TooManyOptions:
        refuseWithHelp(QStringLiteral("Error: too many options, at most 21 are accepted\n"));
    }

    // Every name is checked before any option takes effect.
    std::vector<Opt> opts;
    for (const Commands &command : commands) {
        const OptionRow *row = findOption(command.name);
        true_command = row != nullptr;
        if (!true_command) {
            MessageOut("Error: Invalid command ", MSG_ERROR);
            MessageOut(QStringLiteral("'") + command.name + QStringLiteral("'\n\n"), MSG_INFO);
            signerreport::record().keepError(QStringLiteral("Invalid command '%1'").arg(command.name));
            ShowHelp();
            exitSign(1);
        }
        opts.push_back(row->opt);
    }

    for (Opt opt : opts) {
        if (opt == Opt::Help) {
            ShowHelp();
            exitSign(0);
        }
        if (opt == Opt::Version) {
            MessageOut(QStringLiteral("Version: ") + SingingToolVersion + QStringLiteral("\n"), MSG_INFO);
            exitSign(0);
        }
        if (opt == Opt::Silent)
            doNotPrompt = true;
        if (opt == Opt::Yes)
            answerYes = true;
    }

    externalSigning = ExternalSigning();
    // --json chooses the output only: "-dump <file> --json" is a dump-only run.
    const int commandCount = static_cast<int>(std::count_if(opts.begin(), opts.end(), [](Opt o) { return o != Opt::Json; }));
    for (size_t i = 0; i < commands.size(); ++i)
        applyOption(opts[i], commands[i], commandCount, image, token);

    // Every option is in, the header version among them: whether the image
    // is unsigned is the rule of its version (the plan says the same). The
    // checks of the command line below have a rule of their own.
    image.isUnsigned = layout::isUnsignedByFlags(image.headerVersion, image.optionFlags);
    const bool sparesKeyChecks = sparesMandatoryChecks(commands, opts);

    QStringList givenOptions;
    for (const Commands &command : commands)
        givenOptions << command.name;
    if (const keysource::KeySource *chosen = keysource::chosenBy(givenOptions, image.privateKeyPath, image.providers))
        keySource = chosen;

    if (isOnlyDumpCommand)
        exitSign(signerreport::dumpImage(dumpFileName) ? 0 : 1);

    if (externalSigning.signs() || externalSigning.prepares() || externalSigning.completes()) {
        checkExternalSigningOptions(commands, opts, image, token);
        checkOutputIsNoInput(image);
        wipeArguments(commands, opts);
        image.hasHeaderVersion = true;
        return;
    }

    // A key name that is not a file (a PKCS#11 URI) is read by its source
    // before anything else is checked. The files it names are inputs too.
    QVector<RunInput> named;
    if (!image.passwordFile.isEmpty())
        named.append({image.passwordFile, QStringLiteral("password file")});
    if (token.hasModule)
        named.append({token.modulePath, QStringLiteral("PKCS#11 module")});
    if (keySource->readKeyName != nullptr && image.hasPrivateKey) {
        const keysource::KeyNameFacts facts = keySource->readKeyName(image.privateKeyPath);
        if (!facts.problem.isEmpty())
            refuse(QStringLiteral("Error: %1\n").arg(facts.problem));
        // Either module could be meant: neither is chosen over the other.
        if (!facts.module.isEmpty() && token.hasModule && !fileio::sameFile(facts.module, token.modulePath))
            refuse(QStringLiteral("Error: the key name's module-path %1 and -m %2 name two modules: give one of "
                                  "them\n")
                       .arg(facts.module, token.modulePath));
        if (!facts.module.isEmpty() && !token.hasModule)
            named.append({facts.module, QStringLiteral("PKCS#11 module")});
        if (!facts.secretFile.isEmpty())
            named.append({facts.secretFile, QStringLiteral("%1 file").arg(QLatin1String(keySource->secretName))});
    }

    refuseUnsignedWithKeys(image, token);
    if (!sparesKeyChecks)
        checkMandatoryOptions(image, token);

    bool filesOk = checkOpenImage(image.binaryPath);
    if (filesOk && !keySource->namesOwnKeys && !sparesKeyChecks)
        filesOk = checkOpenKey(image.publicKeyPaths.value(0)) &&
                  (keySource->fileWhat == nullptr || checkOpenKey(image.privateKeyPath)); // else a name its source opens
    if (!filesOk) {
        ShowHelp();
        exitSign(1);
    }

    checkOutputIsNoInput(image, named);
    warnUnusedKeyMaterial(image, token);
    readPasswordSource(image);
    wipeArguments(commands, opts);

    // A command-line run always gets a real header: version 1 unless the
    // options above asked for version 2.
    image.hasHeaderVersion = true;
}

QStringList cli::programOptionNames()
{
    return tab_command_name;
}
