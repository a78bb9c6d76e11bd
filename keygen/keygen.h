// key_generator: the settings of one run, its command line and dialogue, and
// the generation of one key pair or a numbered key set.
#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <memory>

namespace keysource {
struct KeySource;
}

// Settings of the run (defined in keygen.cpp). Written only while the command
// line or the dialogue is processed, read by the generation.
extern const QString KeyGenVersion;
extern const QStringList tab_command_name; // the option names, in table order
extern QString password;                   // password of a single key pair
extern QStringList passwordTable;          // passwords of a numbered key set, in order
extern int numberPassword;                 // number of values given to -pwd
extern int numberKeys;                     // key pairs requested: 1 or 8
extern bool isKeyNumberCommand;            // -n was given: numbered set with its table hash
extern QString publicKeyPath;
extern QString privateKeyPath;
extern QString hashPath;
extern QString absolutePath;               // output folder
extern QString NewPath;                    // scratch copy of a path while paths are resolved
extern QFileInfo InfoPath;                 // tells whether a path is relative
extern bool brainpoolP256t1;               // curve: false prime256v1, true brainpoolP256t1
extern bool aes128;                        // private-key cipher: false AES-256-CBC, true AES-128-CBC
extern bool passwordOK;                    // the typed password was confirmed
extern bool true_command;                  // result of the last lookup in tab_command_name
extern bool wrongParameterECC;
extern bool wrongParameterAES;
extern bool answerYes;                     // -y: yes to the folder question
extern QStringList providers;              // --provider: the private keys are made inside the first of them
extern QString anchorHeaderPath;           // --anchor-header: the anchor as a C header; empty when not asked for
extern QString logDir;                     // --log: the signing log the key set is recorded in
extern QString logKeyPath;                 // --log-key: the log's private key, if not in its folder

// Key pairs made inside a PKCS#11 token (-m): the private keys never leave
// it, the public keys and hash files are written as for key files. The PIN
// is password, or the file a pkcs11: URI given to -m names.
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
    QStringList uris;                        // pkcs11: URI of each private key made
};
extern TokenKeys tokenKeys;

// Key set data: the public keys read back, the hash table entries and the
// table hash (defined in keygen_generate.cpp).
extern QVector<QByteArray> pubKeysTable;
extern QVector<QByteArray> newPubKeysHashTable;
extern QByteArray tableHashValue;

// The C identifier of the anchor header at path: its file name without a
// final ".h" (rom_anchor.h gives ROM_ANCHOR). Empty, with why, when that
// gives none.
QString anchorHeaderName(const QString &path, QString *why);

// Ends the process with the given status, standard output flushed.
[[noreturn]] void exitKeyGen(int status);

void ShowHelp();

// 1 when the password is acceptable (4 to 1023 characters), else 0 after an
// error message. The password itself is never printed.
int checkPassword(const QString &text);

// The path up to and including its last "/", or empty when it has none.
QString ModifyPath(const QString &path);

// Whether the folder of the path exists, asking before creating a missing one
// (-y answers yes).
bool CreateDirectoryPath(const QString &path);

// Reads the command line (the arguments after the program name) into the
// settings, resolves the output paths and creates their folders. Ends the
// process itself for help, version and every refusal.
void parseCommandLine(const QStringList &args);

// Asks for the output folder, the password (twice, not echoed), the curve and
// the cipher, and creates the folder. Always one key pair.
void interactiveMode();

// Hash table over pubKeysTable into newPubKeysHashTable, and its hash over the
// first numberKeys entries into tableHashValue.
void createHashTable();
void calculateTableHashValue();

// A file the run reads, and what it is called in a refusal ("password file").
struct ReadFile {
    QString path;
    QString what;
};

// Refuses, with exit status 1, a run whose output files would not all have
// different paths (the private key would be overwritten by another file), or
// one that would replace a file the run reads.
void checkOutputPaths(const QVector<ReadFile> &inputs = {});

// The files of the run, in order: the one key pair, or the pairs of a
// numbered set; and the table hash file of a numbered set (else empty).
struct KeyPairFiles {
    QString privatePath;
    QString publicPath;
    QString hashFilePath;
};
QVector<KeyPairFiles> runKeyFiles();
QString runTableHashPath();

// The CKA_LABEL of the key pair at a position of the run: "key00" ... "key07".
QString tokenKeyLabel(int position);

// Generates the key pair or the numbered key set and ends the process.
[[noreturn]] void generateKeys();

// Appends the record of the key set (the public halves X || Y, and its table
// hash when it has one) to the signing log of --log, before its files are put
// in place; prints the reason and returns false when it cannot. Does nothing
// without --log.
bool logKeySet(const QVector<QByteArray> &xys, const QByteArray &tableHash);
