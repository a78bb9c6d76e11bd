// key_generator: the settings of one run, its command line and dialogue, and
// the generation of one key pair or a numbered key set.
#pragma once

#include "curves.h"
#include "secret_buffer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <memory>
#include <vector>

namespace keysource {
struct KeySource;
}

struct KeygenResult;

// The program's version text ("v2.10.0").
QString keygenVersion();

// Key pairs made inside a PKCS#11 token (-m): the private keys never leave
// it, the public keys and hash files are written as for key files. The PIN
// is the run's password, or the file a pkcs11: URI given to -m names.
struct TokenKeys {
    // The key source that makes the key pairs (-m's token, --provider's),
    // chosen by the options as the table says; null: key files.
    const keysource::KeySource *maker = nullptr;
    bool on = false;                         // -m was given
    QString modulePath;                      // -m's library, or the one its pkcs11: URI names
    QString uri;                             // -m as a pkcs11: URI naming the token; empty: -m is the library
    QString pinFile;                         // the PIN file uri names, as written; empty: none
    bool hasSlotIndex = false;
    unsigned long slotIndex = 0;             // position in the module's slot list
    bool hasKeyIndexes = false;
    QVector<unsigned long> keyIndexes;       // one for each key pair: the source of CKA_ID
    bool hasLabel = false;
    QString labelPrefix = QStringLiteral("key"); // CKA_LABEL: the prefix, then the two-digit position
};

// Everything the command line or the dialogue settles for one run. Written
// while they are read, then only read by the generation.
struct KeygenSettings {
    // The passwords given, in order (-pwd, --password-file, --password-env
    // or typed): the first encrypts a single key pair, the first numberKeys
    // ones a numbered set. With -m the first is the token's user PIN.
    std::vector<imagelib::Secret> passwords;
    int numberPassword = 1;     // number of values given to -pwd
    int numberKeys = 1;         // key pairs requested: 1 or 8
    bool isKeyNumberCommand = false; // -n was given: numbered set with its table hash
    QString publicKeyPath;
    QString privateKeyPath;
    QString hashPath;
    QString absolutePath;       // output folder
    uint32_t algorithm = kAlgorithmP256; // the curve of the keys
    bool aes128 = false;        // private-key cipher: false AES-256-CBC, true AES-128-CBC
    bool answerYes = false;     // -y: yes to the folder question
    bool json = false;          // --json: no question is asked
    QStringList providers;      // --provider: the private keys are made inside the first of them
    QString anchorHeaderPath;   // --anchor-header: the anchor as a C header; empty when not asked for
    QString logDir;             // --log: the signing log the key set is recorded in
    QString logKeyPath;         // --log-key: the log's private key, if not in its folder
    TokenKeys tokenKeys;

    // The key pairs the run makes: numberKeys for a set, else one.
    int keyCount() const { return isKeyNumberCommand ? numberKeys : 1; }
    // The password at a position, empty when none was given there.
    QByteArray password(int position) const;
    // Wipes every password given, those beyond the key pairs made too.
    void wipePasswords() { passwords.clear(); }
};

// The C identifier of the anchor header at path: its file name without a
// final ".h" (rom_anchor.h gives ROM_ANCHOR). Empty, with why, when that
// gives none.
QString anchorHeaderName(const QString &path, QString *why);

// Ends the process with the given status, standard output flushed (and the
// JSON report written, with --json).
[[noreturn]] void exitKeyGen(int status);

void ShowHelp();

// 1 when the password is acceptable (4 to 1023 characters), else 0 after an
// error message. The password itself is never printed.
int checkPassword(const QByteArray &utf8, KeygenResult &result);

// The path up to and including its last "/", or empty when it has none.
QString ModifyPath(const QString &path);

// Whether the folder of the path exists, asking before creating a missing one
// (-y answers yes; with --json a missing folder is refused).
bool CreateDirectoryPath(const QString &path, const KeygenSettings &settings, KeygenResult &result);

// Reads the command line (the arguments after the program name) into the
// settings, resolves the output paths and creates their folders. Ends the
// process itself for help, version and every refusal.
void parseCommandLine(const QStringList &args, KeygenSettings &settings, KeygenResult &result);

// Asks for the output folder, the password (twice, not echoed), the curve and
// the cipher, and creates the folder. Always one key pair.
void interactiveMode(KeygenSettings &settings, KeygenResult &result);

// A file the run reads, and what it is called in a refusal ("password file").
struct ReadFile {
    QString path;
    QString what;
};

// Refuses, with exit status 1, a run whose output files would not all have
// different paths (the private key would be overwritten by another file), or
// one that would replace a file the run reads.
void checkOutputPaths(const KeygenSettings &settings, KeygenResult &result, const QVector<ReadFile> &inputs = {});

// The CKA_LABEL of the key pair at a position of the run: "key00" ... "key07".
QString tokenKeyLabel(const TokenKeys &tokenKeys, int position);

// Generates the key pair or the numbered key set into the result and prints
// the run's conclusion; returns the run's exit status. A refusal (a PIN that
// cannot be asked for) or a failure inside a step an interrupt waits for
// ends the process itself.
int generateKeys(KeygenSettings &settings, KeygenResult &result);

// Appends the record of the key set (the public halves X || Y, and its table
// hash when it has one) to the signing log of --log, before its files are put
// in place; prints the reason and returns false when it cannot. Does nothing
// without --log.
bool logKeySet(const KeygenSettings &settings, KeygenResult &result, const QVector<QByteArray> &xys,
               const QByteArray &tableHash);
