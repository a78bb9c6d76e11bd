// image_signer front end: the settings of one run, the option table and its
// parsing, the input checks and prompts, and the run driver.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

#include "crypto.h"
#include "digest_signer.h"
#include "key_source.h"
#include "signedImage.h"
#include "signer_external.h"
#include "signer_report.h"


// The program's version text ("v2.10.0").
inline QString signerVersion()
{
    return QStringLiteral(FST_VERSION_TEXT);
}

// Every setting of one run, from the command line or the prompts, besides
// the token's.
struct SignerSettings {
    SignedImage image;
    ExternalSigning external;       // -sc, -dgst, -sig
    QString outputFileName;         // from -o or the interactive mode; empty: derived name
    QString dumpFileName;           // from -dump
    bool doNotPrompt = false;       // -s: no replacement question
    bool answerYes = false;         // -y: yes to the folder and replacement questions
    bool isDumpFile = false;        // -dump was given
    bool isOnlyDumpCommand = false; // -dump was the only option
    bool json = false;              // --json: the report on standard output, the text on standard error
    // The key source of the run, chosen by its options (the key file when
    // none chooses another). isPKCS11, the flag the token's messages go by,
    // is its namesOwnKeys.
    const keysource::KeySource *keySource = &keysource::defaultSource();
};

// One run: what it was asked to do and what it has done so far. Every step
// takes it by reference; the report at the end is made from it alone.
struct SignerRun {
    SignerSettings settings;
    SignerResult result;
};

// Ends the process at once with the given status (standard output flushed).
[[noreturn]] void exitSign(int status);

// Unsigned 32-bit number: hexadecimal after a "0x" prefix, else decimal.
uint32_t convertValue(bool *ok, const QString &text);

void ShowHelp();

// Parses the command line (the arguments after the program name) into the
// run's settings and the token's and runs every check that precedes the
// driver. Ends the process itself for help, version, a dump-only run and
// refusals.
void parseCommandLine(const QStringList &args, SignerRun &run, keysource::SourceOptions &token);

// Input checks; each prints its own message and returns false on refusal.
bool checkOpenImage(SignerRun &run, const QString &path);
bool checkOpenKey(SignerRun &run, const QString &path);
// The same check as a result, printing nothing.
imagelib::Status keyFileProblem(const QString &path);
// Returns only when the module library may be loaded; otherwise prints the
// reason and the help and exits 1.
void checkModuleLibrary(SignerRun &run, const QString &path);
bool checkPassword(SignerRun &run, const QString &password);
// The password rule's refusal in image_signer's words, without "Error: ".
QString passwordRefusal(PasswordProblem problem);

// A file a run reads besides the image's own: a module, a PIN or password
// file; what it is called in a refusal ("PKCS#11 module").
struct RunInput {
    QString path;
    QString what;
};

// Refuses (error line, exit 1) an output path, from -o or derived from the
// input's name, that is the same file as a key file, the encryption key
// file or one of the named inputs. The input binary may be the output.
void checkOutputIsNoInput(SignerRun &run, const QVector<RunInput> &named = {});

// Makes sure the folder of an output file path exists, asking before it
// creates a missing one (the question is asked in silent mode too; -y
// answers it).
bool CreateDirectoryPath(SignerRun &run, const QString &path);
// Asks whether the existing file at outputPath may be replaced; on "n" picks
// the first free "name(k).ext", k = 2..49, or ends the run when all are taken.
void askReplaceOutput(SignerRun &run, QString &outputPath);
// The output path of a run given -o, or defaultName: its folder made or
// the run refused, the replacement asked; the result then names it.
QString settleOutputPath(SignerRun &run, const QString &defaultName);

// The key source's secret asked on the terminal without echo, for a source
// that has nothing else giving it (keysource::Values::askSecret); refused,
// with the reason, under -s, --json or without a terminal.
imagelib::Status askSourceSecret(const SignerSettings &settings, const QString &prompt, QByteArray *secret);

// Asks for every setting of a key-file run on standard input.
void interactiveMode(SignerRun &run);

// A refusal said by the front end: "Error: ", its words and a line break
// printed and the words kept in the result, then the end of the run with
// status 1.
[[noreturn]] void refuse(SignerRun &run, const QString &words);
// The same for the refusals whose line has always been left open (no line
// break after the words).
[[noreturn]] void refuseOpenLine(SignerRun &run, const QString &words);
// The same as refuse, with the help after the message.
[[noreturn]] void refuseWithHelp(SignerRun &run, const QString &words);
// A library refusal: its messages (a token's reason is in the token's lines
// already), the help when it asks for it, and the end of the run.
[[noreturn]] void refuse(SignerRun &run, const imagelib::Status &status);
// The help, then the end of the run with status 1 (after a check that said
// its reason).
[[noreturn]] void refuseShowingHelp();

// -dump beside another run: the header of the dump file, once the run's
// image is written.
void dumpIfAsked(SignerRun &run);

// Turns the settings into the output image; returns once every file of the
// run is in place, the result telling what was written.
void runSigning(SignerRun &run, keysource::SourceOptions &token);
