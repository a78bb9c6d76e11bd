// Input file checks, password rules, output folder and file name questions,
// and the interactive mode of image_signer.

#include "signer.h"
#include "signer_external.h"
#include "signer_report.h"

#include "console.h"
#include "crypto.h"
#include "file_identity.h"
#include "filewriter.h"
#include "image_layout.h"
#include "image_plan.h"
#include "input_file.h"
#include "leftovers.h"
#include "messages.h"
#include "signedImage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVector>

#include <initializer_list>

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The comparison is case-sensitive, so callers list each spelling they accept: with ".pem" and
// ".PEM" given, "key.Pem" is refused.
bool endsWithAny(const QString &path, std::initializer_list<const char *> suffixes)
{
    for (const char *suffix : suffixes) {
        if (path.endsWith(QLatin1String(suffix), Qt::CaseSensitive))
            return true;
    }
    return false;
}

// Messages of one kind of input file check, in check order: the first
// printed as it is (it has never had an "Error: "), the others as sentences.
struct FileCheckTexts {
    // Accepted endings, dot included. An initializer_list only refers to its array, so these texts
    // are built inside the call that uses them and must not be stored for later.
    std::initializer_list<const char *> suffixes;
    const char *openFailed;
    const char *wrongExtension;
    const char *notReadable;
    const char *empty;
};

// For refusals that need no special printing: the sentence and the path go into the Status, and no
// messages are set here.
imagelib::Status refusal(const char *sentence, const QString &path)
{
    return imagelib::Status::fail(imagelib::FailureKind::Input, QString::fromLatin1(sentence), path);
}

// The open, extension, readable and empty steps of a file check; the caller
// has done the existence step.
imagelib::Status openedFileProblem(const QString &path, const FileCheckTexts &texts)
{
    QFile file(path);
    QString reason;
    fileio::InputFile::Problem problem = fileio::InputFile::Problem::None;
    // Opening comes before the extension test, so a file that cannot be opened is reported as such
    // whatever its name. Only the NotRegular case passes on the reason openInput gave; the other
    // failures use the fixed text of the kind of file.
    if (!fileio::openInput(file, &reason, &problem)) {
        if (problem == fileio::InputFile::Problem::NotRegular)
            return imagelib::Status::fail(imagelib::FailureKind::Input,
                                          QStringLiteral("cannot read %1: %2").arg(path, reason), path);
        // Printed as it has always been, line break or none.
        const QString text = QString::fromLatin1(texts.openFailed);
        imagelib::Status cannotOpen = imagelib::Status::fail(imagelib::FailureKind::Input, text.trimmed(), path);
        // Two forms of one text: the Status sentence is trimmed, while the message to print keeps
        // its line break. "Error opening binary file\n" gives a sentence without the break and a
        // message with it; "Error opening key file" is the same in both.
        cannotOpen.messages = {{MSG_ERROR, false, text, QByteArray()}};
        return cannotOpen;
    }
    // The order decides which refusal the user sees: an empty file named "key.txt" is refused for
    // its extension, and only an empty file with an accepted ending is reported as empty.
    if (!endsWithAny(path, texts.suffixes))
        return refusal(texts.wrongExtension, path);
    if (!file.isReadable())
        return refusal(texts.notReadable, path);
    if (file.size() == 0)
        return refusal(texts.empty, path);
    return imagelib::Status::success();
}

// Prints a refusal's messages; true when there is none.
bool passes(SignerRun &run, const imagelib::Status &status)
{
    run.result.record.fail(status);
    return status.ok;
}

bool checkOpenedFile(SignerRun &run, const QString &path, const FileCheckTexts &texts)
{
    return passes(run, openedFileProblem(path, texts));
}

bool isAnswer(const QString &answer, std::initializer_list<const char *> accepted)
{
    for (const char *a : accepted) {
        if (answer == QLatin1String(a))
            return true;
    }
    return false;
}

// Asks until the answer converts as a number.
uint32_t askNumber(const char *prompt, const char *again)
{
    // Success is read from the flag and not from the value, so 0 is an answer like any other. The
    // first question and its repeats differ in text and in message kind.
    MessageOut(prompt, MSG_PROMPT);
    bool converted = false;
    uint32_t value = convertValue(&converted, console::readLine());
    while (!converted) {
        MessageOut(again, MSG_QUESTION);
        value = convertValue(&converted, console::readLine());
    }
    return value;
}

// Asks "1" or "2" with a three-part prompt; the repeated form has its own texts.
QString askOneOrTwo(const char *first, const char *choices, const char *firstEnd, const char *again,
                    const char *choicesAgain, const char *againEnd)
{
    MessageOut(first, MSG_PROMPT);
    MessageOut(choices, MSG_INFO);
    MessageOut(firstEnd, MSG_PROMPT);
    QString answer = console::readLine();
    // Only the exact answers "1" and "2" end the loop, so callers can test for one of them and
    // take the other for granted.
    while (answer != QLatin1String("1") && answer != QLatin1String("2")) {
        MessageOut(again, MSG_QUESTION);
        MessageOut(choicesAgain, MSG_INFO);
        MessageOut(againEnd, MSG_QUESTION);
        answer = console::readLine();
    }
    return answer;
}

// Leaves the loop only with a password that passed checkPassword and was typed twice alike. A
// mismatch starts again from the first entry, not from the confirmation, since either of the two
// could be the mistyped one.
void askPassword(SignerRun &run)
{
    // Echo and line editing stay off for the whole entry, confirmation included.
    console::EchoOff quiet;
    for (;;) {
        MessageOut("\nPlease enter Password\n", MSG_PROMPT);
        QString password = console::readLine();
        while (!checkPassword(run, password)) {
            wipe(password); // a refused password is not kept either
            MessageOut("\nPlease enter your Password\n", MSG_QUESTION);
            password = console::readLine();
        }
        MessageOut("\nPlease re-enter your Password\n", MSG_PROMPT);
        QString confirmation = console::readLine();
        // The result is kept in a variable so that the confirmation can be wiped before the
        // branch, whichever way the comparison went.
        const bool confirmed = confirmation == password;
        wipe(confirmation);
        if (confirmed) {
            // The conversion makes a second copy of the password: the bytes are handed to the
            // settings, and the string they came from is wiped here.
            QByteArray utf8 = password.toUtf8();
            run.settings.image.password.take(utf8);
            wipe(password);
            return;
        }
        wipe(password);
        run.result.record.sayErrorStart(QStringLiteral("password doesn't match"));
    }
}

} // namespace

// Tests existence itself because openedFileProblem leaves that step to its caller. The false it
// returns ends nothing: interactiveMode uses it to ask for the path again.
bool checkOpenImage(SignerRun &run, const QString &path)
{
    if (!QFile::exists(path)) {
        run.result.record.sayErrorStart(QStringLiteral("binary file does not exist: "));
        run.result.record.sayErrorMore(path);
        return false;
    }
    return checkOpenedFile(run, path, {{".bin", ".BIN", ".velka", ".VELKA"},
                                  "Error opening binary file\n",
                                  "binary file is not .bin or .velka extension",
                                  "binary file is not readeable",
                                  "binary file is empty"});
}

// Returns the problem without printing it, so a caller can decide how to report it; checkOpenKey
// is the form that prints. A missing file is handled here, the remaining steps by
// openedFileProblem.
imagelib::Status keyFileProblem(const QString &path)
{
    if (!QFile::exists(path)) {
        // The line's opening words, the path and the line break, each a message of its own.
        const auto error = [](const QString &text) { return imagelib::Message{MSG_ERROR, false, text, QByteArray()}; };
        imagelib::Status missing = imagelib::Status::fail(imagelib::FailureKind::Input,
                                                          QStringLiteral("key file does not exist: ") + path, path);
        imagelib::Message opening = error(QStringLiteral("key file does not exist: "));
        // Only the first of the three messages is marked as an error sentence with its line still
        // open; the path and the line break then complete that line. The Status sentence above
        // holds the same words and path as one text.
        opening.errorSentence = opening.lineOpen = true;
        missing.messages = {opening, error(path), error(QStringLiteral("\n"))};
        return missing;
    }
    return openedFileProblem(path, {{".pem", ".PEM"},
                                    "Error opening key file",
                                    "key file is not key extension",
                                    "key file is not readeable",
                                    "key file is empty"});
}

bool checkOpenKey(SignerRun &run, const QString &path)
{
    return passes(run, keyFileProblem(path));
}

// Unlike the image and key checks this one has no result to test: a bad module ends in
// refuseShowingHelp after its reason is recorded. The ending must match exactly, so "libtoken.so"
// passes and "libtoken.so.2" does not.
void checkModuleLibrary(SignerRun &run, const QString &path)
{
    bool ok = QFile::exists(path);
    if (!ok) {
        run.result.record.sayErrorStart(QStringLiteral("PKCS#11 module does not exist: "));
        run.result.record.sayErrorMore(path);
    } else {
        ok = checkOpenedFile(run, path, {{".dll", ".so", ".dylib"},
                                    "Error opening module library file\n",
                                    "module library is not recognized extension",
                                    "module binary is not readeable",
                                    "module library is empty"});
    }
    if (!ok)
        refuseShowingHelp();
}

// None yields an empty string through the return at the end. The switch has no default, which lets
// a compiler warn when a new PasswordProblem has no text here.
QString passwordRefusal(PasswordProblem problem)
{
    switch (problem) {
    case PasswordProblem::None:
        break;
    case PasswordProblem::Empty:
        return QStringLiteral("password is mandatory");
    case PasswordProblem::TooShort:
        return QStringLiteral("password must be more than 3 caracters");
    case PasswordProblem::TooLong:
        return QStringLiteral("password must be less than 1024 caracters");
    }
    return QString();
}

// Judges and reports but does not ask again, and leaves the password as it is: wiping a refused
// one is up to the caller, as askPassword does.
bool checkPassword(SignerRun &run, const QString &password)
{
    const PasswordProblem problem = passwordProblem(password);
    if (problem == PasswordProblem::None)
        return true;
    run.result.record.sayErrorLine(passwordRefusal(problem));
    return false;
}

// Makes sure the folder of an output path exists, asking first unless -y was given. False means
// either that the user said no or that the folder could not be made; callers turn both into the
// same refusal. A path that already exists passes at once, and one without a slash lies in the
// current folder, so neither needs a folder made.
bool CreateDirectoryPath(SignerRun &run, const QString &path)
{
    if (QFileInfo::exists(path))
        return true;
    const int separator = path.lastIndexOf(QLatin1Char('/'));
    if (separator < 0)
        return true;
    // For "/out.bin" the slash is at 0 and left(0) would give an empty name, so the root is
    // written out. For "/a/b/out.bin" the folder is "/a/b".
    const QString folder = separator == 0 ? QStringLiteral("/") : path.left(separator);
    if (QDir(folder).exists())
        return true;
    // Tested before --json so that a JSON run with -y creates the folder instead of being refused.
    if (run.settings.answerYes)
        return fileio::makeFolders(folder);
    // -s does not answer this question, so it does not make it a JSON run's.
    if (run.settings.json)
        refuse(run, QStringLiteral("the output folder %1 does not exist and --json asks no questions: give "
                                   "-y to create it")
                        .arg(folder));

    MessageOut(folder + QStringLiteral("\n"), MSG_INFO);
    MessageOut("File path does not exist. Do you want to create it?\n(y/n)", MSG_QUESTION);
    QString answer = console::readWord();
    while (!isAnswer(answer, {"Y", "y", "N", "n"})) {
        MessageOut("(y/n)", MSG_QUESTION);
        answer = console::readWord();
    }
    if (answer == QLatin1String("N") || answer == QLatin1String("n")) {
        // A terminal's echo of the answer ended the question's line; an answer
        // from a pipe did not, and the refusal that follows needs a line of its own.
        if (!::isatty(STDIN_FILENO))
            MessageOut("\n", MSG_INFO);
        return false;
    }
    return fileio::makeFolders(folder);
}

namespace {

// The output path a run names: -o's, else the name derived from the input's.
QString namedOutput(const SignerSettings &s)
{
    if (!s.outputFileName.isEmpty())
        return s.outputFileName;
    const QString &input = s.image.binaryPath;
    // The same order of cases as the report's mode: prepare, then complete, then plain signing.
    // The name is only derived here; nothing is created.
    return s.external.prepares()    ? imagelib::preparedOutputName(input)
           : s.external.completes() ? imagelib::completedOutputName(input)
                                    : imagelib::signedOutputName(input);
}

} // namespace

// Gathers the files the run reads, then refuses an output that is one of them. It works on the
// settings as they stand, so the key paths, the policy path and the output name must be filled in
// before the call. Optional paths are added only when given, which keeps empty names out of the
// comparison.
void checkOutputIsNoInput(SignerRun &run, const QVector<RunInput> &named)
{
    const SignedImage &image = run.settings.image;
    const ExternalSigning &external = run.settings.external;
    const QString output = namedOutput(run.settings);
    using Input = RunInput;
    QVector<Input> inputs;
    for (const QString &key : image.publicKeyPaths)
        inputs.append({key, QStringLiteral("public key file")});
    if (!image.privateKeyPath.isEmpty())
        inputs.append({image.privateKeyPath, QStringLiteral("private key file")});
    if (!image.encryptionKeyPath.isEmpty())
        inputs.append({image.encryptionKeyPath, QStringLiteral("encryption key file")});
    if (!image.policyPath.isEmpty())
        inputs.append({image.policyPath, QStringLiteral("policy file")});
    // Inputs only the caller knows of, each with the words that name it in a refusal.
    inputs += named;
    if (external.completes())
        inputs.append({external.signaturePath, QStringLiteral("signature file")});
    // The input binary is not among them: signing in place is allowed, the
    // output replaces it only once complete.
    for (const Input &input : inputs) {
        if (fileio::sameFile(output, input.path))
            refuse(run, QStringLiteral("the output image %1 would replace the %2 %3: choose another output "
                                       "path")
                            .arg(output, input.what, input.path));
    }
    // The digest of a prepared image goes to a file of its own: never over the
    // image, its input or any other input of the run.
    if (external.prepares()) {
        // Added only after the first loop: the output would have matched itself there, and the
        // input binary would have ruled out signing in place. For the digest file both are
        // forbidden targets.
        inputs.append({image.binaryPath, QStringLiteral("input binary")});
        inputs.append({output, QStringLiteral("output image")});
        for (const Input &input : inputs) {
            if (fileio::sameFile(external.digestPath, input.path))
                refuse(run, QStringLiteral("the digest file %1 would replace the %2 %3: choose another "
                                           "digest path")
                                .arg(external.digestPath, input.what, input.path));
        }
    }
    // Reached only when no path clashed. An empty string takes the digest's place when the run
    // writes no digest file.
    run.result.record.keepWarnings(program::warnAboutStagingLeftovers(
        {output, external.prepares() ? external.digestPath : QString()}));
}

// Changes outputPath in place: a yes leaves it as it is, so the existing file will be replaced,
// and a no moves it to the first free numbered name. The JSON refusal comes first because a
// question would have nobody to answer it.
void askReplaceOutput(SignerRun &run, QString &outputPath)
{
    if (run.settings.json)
        refuse(run, QStringLiteral("the output file %1 exists and --json asks no questions: give -y or -s "
                                   "to replace it")
                        .arg(outputPath));
    const QString question = QStringLiteral("Do you want to replace this file: ") + outputPath +
                             QStringLiteral(" ? (y/n)\n");
    QString answer;
    do {
        MessageOut(question, MSG_QUESTION);
        answer = console::readLine();
    } while (!isAnswer(answer, {"y", "Y", "n", "N"}));
    if (answer == QLatin1String("y") || answer == QLatin1String("Y"))
        return;

    constexpr int kFirstCounter = 2;
    constexpr int kLastCounter = 49;
    // The counter goes in four characters before the end, ahead of a dot and three letters:
    // "out.bin" has 7 characters, so at is 3 and the name becomes "out(2).bin". qMax keeps the
    // position from going negative for shorter names.
    const int at = qMax(0, outputPath.size() - 4);
    auto candidate = [&](int counter) {
        QString name = outputPath;
        name.insert(at, QStringLiteral("(%1)").arg(counter));
        return name;
    };
    // Counters 2 to 49 allow 48 names. Each candidate is built from the unchanged outputPath, so
    // the numbers do not pile up: after "out(2).bin" comes "out(3).bin". outputPath is assigned
    // only once a free name is found.
    for (int counter = kFirstCounter; counter <= kLastCounter; ++counter) {
        const QString name = candidate(counter);
        if (!QFileInfo::exists(name)) {
            outputPath = name;
            return;
        }
    }
    refuse(run, QStringLiteral("no free output file name: %1 to %2 all exist")
                    .arg(candidate(kFirstCounter), candidate(kLastCounter)));
}

// Settles where the image goes: -o's path if given, else defaultName. Only a path from -o has its
// folder created. The replace question is asked only for a file that exists, and only when neither
// -s nor -y has answered it beforehand.
QString settleOutputPath(SignerRun &run, const QString &defaultName)
{
    const SignerSettings &s = run.settings;
    QString path = defaultName;
    if (!s.outputFileName.isEmpty()) {
        path = s.outputFileName;
        if (!CreateDirectoryPath(run, path))
            refuse(run, QStringLiteral("enable to create output file path"));
    }
    if (!s.doNotPrompt && !s.answerYes && QFileInfo::exists(path))
        askReplaceOutput(run, path);
    // Comes after the question because askReplaceOutput may have changed the path; the report must
    // name the file the run will really write.
    signerreport::noteOutput(run, path);
    return path;
}

// Asks on the terminal for the secret a key source needs. *secret is written only on success, so
// on failure the caller's value stays untouched. settings.keySource is dereferenced at once and
// must not be null.
imagelib::Status askSourceSecret(const SignerSettings &settings, const QString &prompt, QByteArray *secret)
{
    const char *secretName = settings.keySource->secretName;
    const QString what = QLatin1String(secretName ? secretName : "secret");
    // The first reason that applies is the one told: with both -s and --json the message speaks of
    // -s. A null pointer means that the question may be asked.
    const char *why = settings.doNotPrompt      ? "-s asks nothing"
                      : settings.json           ? "--json asks nothing"
                      : !::isatty(STDIN_FILENO)  ? "standard input is no terminal to ask it on"
                                                 : nullptr;
    if (why != nullptr)
        return imagelib::Status::fail(
            imagelib::FailureKind::Usage,
            QStringLiteral("the %1 is not given and %2: give -pwd, or name the %1's file in the key name")
                .arg(what, QLatin1String(why)));
    QString answer;
    {
        // Echo is off before the prompt shows.
        console::EchoOff quiet;
        MessageOut(prompt, MSG_PROMPT);
        answer = console::readLine();
    }
    // The Enter that ended the answer was not echoed, so the line break is printed here, after the
    // block above has given the echo back.
    MessageOut("\n", MSG_INFO);
    if (answer.isEmpty())
        return imagelib::Status::fail(imagelib::FailureKind::Usage, QStringLiteral("no %1 was typed").arg(what));
    *secret = answer.toUtf8();
    // The caller now holds the bytes; the typed string is not left behind in memory.
    wipe(answer);
    return imagelib::Status::success();
}

// Fills run.settings from a fixed series of questions. A file path is stored only after its check
// has passed, and a bad answer repeats its own question, so later steps can rely on the values
// before them.
void interactiveMode(SignerRun &run)
{
    SignedImage &image = run.settings.image;
    MessageOut(QStringLiteral("Velkan Signing Tool [Version ") + signerVersion() +
                   QStringLiteral(" ] <'-?' for help>\nCopyright (C) Quorvane. All rights reserved."),
               MSG_INFO);

    MessageOut("\n\rPlease enter the binary image file Path\n", MSG_PROMPT);
    QString binary = console::readLine();
    while (!checkOpenImage(run, binary)) {
        MessageOut("\nPlease re-enter the binary image file Path\n", MSG_QUESTION);
        binary = console::readLine();
    }
    image.binaryPath = binary;

    MessageOut("Please select decrypting algorithm ", MSG_PROMPT);
    MessageOut("1. prime256v1 2. brainpoolP256t1 ", MSG_INFO);
    MessageOut("(1/2)?\n", MSG_PROMPT);
    QString curve = console::readLine();
    while (curve != QLatin1String("1") && curve != QLatin1String("2")) {
        MessageOut("Please select decrypting algorithm ", MSG_QUESTION);
        MessageOut("1. prime256v1 2. brainpoolP256t1 ", MSG_INFO);
        MessageOut("(1/2)?\n", MSG_QUESTION);
        curve = console::readLine();
    }
    // Only the second curve changes the setting; answer 1 keeps the value it already had.
    if (curve == QLatin1String("2"))
        image.ecdsaAlgorithm = 2;

    MessageOut("\n\rPlease enter the public key file Path\n", MSG_PROMPT);
    QString publicKey = console::readLine();
    while (!checkOpenKey(run, publicKey)) {
        MessageOut("\nPlease enter the public key file Path\n", MSG_QUESTION);
        publicKey = console::readLine();
    }
    image.publicKeyPaths.append(publicKey);

    MessageOut("\nPlease enter the private key file Path\n", MSG_PROMPT);
    // A key named by another source (a PKCS#11 URI) is no file to open here.
    QString privateKey = console::readLine();
    // A non-null owner means another key source claims the name, which skips the file check. The
    // test is repeated for every new answer, so a user can switch from a file to such a name after
    // a refusal.
    while (keysource::owningKeyName(privateKey, QStringList()) == nullptr && !checkOpenKey(run, privateKey)) {
        MessageOut("\nPlease enter the private key file Path\n", MSG_QUESTION);
        privateKey = console::readLine();
    }
    image.privateKeyPath = privateKey;
    // Looked up again for the accepted name, to keep the source itself. When no source claims the
    // name, keySource stays as it was.
    if (const keysource::KeySource *owner = keysource::owningKeyName(privateKey, QStringList()))
        run.settings.keySource = owner;

    askPassword(run);

    image.imageVersion =
        askNumber("\nPlease enter the version of the image\n", "\nPlease re-enter the version of the image\n");
    image.hasImageVersion = true;

    const QString header = askOneOrTwo("Please select the version of the header\n", "1. [version 1]  2. [version 2]    ",
                                       "(1/2)?\n", "Please select the version of the header\n",
                                       "1. [version 1]  2. [version 2]   ", "(1/2)?\n");
    image.hasHeaderVersion = true;
    // askOneOrTwo returns nothing but "1" or "2", so the else case is version 1.
    image.headerVersion = header == QLatin1String("2") ? 2 : 1;

    image.entryPoint = askNumber("\nPlease enter the entry point of the image\n",
                                 "\nPlease re-enter the entry point of the image\n");
    image.hasEntryPoint = true;
    image.loadAddress = askNumber("\nPlease enter the load address of the image\n",
                                  "\nPlease re-enter the load address of the image\n");
    image.hasLoadAddress = true;
    image.optionFlags =
        askNumber("\nPlease enter the option flags value\n", "\nPlease re-enter the option flags value\n");
    // Derived rather than asked, and from both values, so it must follow the header version and
    // the option flags.
    image.isUnsigned = layout::isUnsignedByFlags(image.headerVersion, image.optionFlags);

    MessageOut("\nPlease enter output file path ", MSG_PROMPT);
    MessageOut("<", MSG_INFO);
    MessageOut(imagelib::signedOutputName(image.binaryPath), MSG_INFO);
    MessageOut(">\n", MSG_INFO);
    // An empty answer accepts the name shown in the prompt: the setting stays empty and
    // namedOutput derives the name again from the input.
    run.settings.outputFileName = console::readLine();
    // Runs before the folder is created, so an output refused for replacing an input leaves no new
    // folder behind.
    checkOutputIsNoInput(run);
    if (!run.settings.outputFileName.isEmpty()) {
        image.outputPath = run.settings.outputFileName;
        if (!CreateDirectoryPath(run, image.outputPath))
            refuseOpenLine(run, QStringLiteral("unable to create path"));
    }
}
