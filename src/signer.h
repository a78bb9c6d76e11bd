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

class SignedImage;

// Globals of the front end (defined in main.cpp).
extern const QString SingingToolVersion;
extern QString outputFileName;  // from -o or the interactive mode; empty: derived name
extern QString dumpFileName;    // from -dump
extern bool doNotPrompt;        // -s: no replacement question
extern bool answerYes;          // -y: yes to the folder and replacement questions
extern bool isDumpFile;         // -dump was given
extern bool isOnlyDumpCommand;  // -dump was the only option
// The key source of the run, chosen by its options (the key file when none
// chooses another). isPKCS11, the flag the token's messages go by, is its
// namesOwnKeys.
extern const keysource::KeySource *keySource;
extern int privateKeyNumber;    // number of -prvk options seen
extern bool conversionOK;       // result of the last number conversion
extern bool true_command;       // result of the last lookup in tab_command_name
extern bool passwordOK;         // the interactive password was confirmed
extern bool Status;             // result of the last output folder creation

// The 64 option names, in table order.
extern const QStringList tab_command_name;

// Ends the process at once with the given status (standard output flushed).
[[noreturn]] void exitSign(int status);

// Unsigned 32-bit number: hexadecimal after a "0x" prefix, else decimal.
uint32_t convertValue(bool *ok, const QString &text);

void ShowHelp();

// Parses the command line (the arguments after the program name) into the
// image and token settings and runs every check that precedes the driver.
// Ends the process itself for help, version, a dump-only run and refusals.
void parseCommandLine(const QStringList &args, SignedImage &image, keysource::SourceOptions &token);

// Input checks; each prints its own message and returns false on refusal.
bool checkOpenImage(const QString &path);
bool checkOpenKey(const QString &path);
// The same check as a result, printing nothing.
imagelib::Status keyFileProblem(const QString &path);
// Returns only when the module library may be loaded; otherwise prints the
// reason and the help and exits 1.
void checkModuleLibrary(const QString &path);
bool checkPassword(const QString &password);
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
void checkOutputIsNoInput(const SignedImage &image, const QVector<RunInput> &named = {});

// Makes sure the folder of an output file path exists, asking before it
// creates a missing one (the question is asked in silent mode too; -y
// answers it).
bool CreateDirectoryPath(const QString &path);
// Asks whether the existing file at outputPath may be replaced; on "n" picks
// the first free "name(k).ext", k = 2..49, or ends the run when all are taken.
void askReplaceOutput(QString &outputPath);

// The key source's secret asked on the terminal without echo, for a source
// that has nothing else giving it (keysource::Values::askSecret); refused,
// with the reason, under -s, --json or without a terminal.
imagelib::Status askSourceSecret(const QString &prompt, QByteArray *secret);

// Asks for every setting of a key-file run on standard input.
void interactiveMode(SignedImage &image);

// Turns the settings into the output image and ends the process.
[[noreturn]] void runSigning(SignedImage &image, keysource::SourceOptions &token);
