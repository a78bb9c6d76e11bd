// The key sources a run can sign with, described once: what each is called on
// image_signer's command line and in a release manifest, which values it
// takes, how they are checked, whether it names its own public keys, whether
// it signs key sets of fewer than eight keys, and how its DigestSigner is
// made. The front ends choose a row and ask it; they do not branch on the
// kind. A new kind of key source is one file under key_sources/ (its signer
// and its row), one line in the table of key_sources.cpp and one CMake line.
#pragma once

#include "digest_signer.h"
#include "message_sink.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class sPKCS11;

namespace keysource {

// The values a run gives its key source, from its options or its key set.
// Each row says which of them it reads.
struct Values {
    int headerVersion = 1;
    int curveNid = 0;
    int position = 0;                        // the signing key's position in the key set
    QStringList publicKeyFiles;              // PEM files in index order
    imagelib::PublicKeySet publicKeys;       // keys read already, when the caller has them
    QString privateKeyFile;
    QByteArray password;                     // a key file's password
    sPKCS11 *token = nullptr;                // a token opened by the caller (its module, slot and PIN set)
    std::vector<unsigned long> keyIndexes;   // a token's CKA_ID of each position
    QString command;                         // a signing command line, taken as given
    QString workingFolder;                   // where a signing command runs; empty: the caller's folder
    QStringList withheldVariables;           // environment variables a signing command is not given
    int timeoutSeconds = -1;                 // a signing command's time limit; -1: the default, 0: none
    imagelib::MessageSink *sink = nullptr;   // where the signer says its progress; null: nowhere
    // A key file's public key files are vetted with this before they are read
    // (image_signer's own checks and words).
    std::function<imagelib::Status(const QString &)> checkKeyFile;
    // Each key a token hands out, before its session closes.
    std::function<void(unsigned long keyIndex, const QByteArray &xy)> keyFound;
};

struct KeySource {
    const char *name;         // in messages: "key file", "PKCS#11 token", "signing command"
    const char *id;           // in JSON reports: "key_file", "token", "command"
    const char *manifestKey;  // the key set key that chooses it: "private_key", "module", "sign_command"
    // image_signer options that choose it; any one of them does (null ends
    // the list early). A plain array keeps every row a constant.
    const char *choosingOptions[4];
    const char *secretName;   // what its secret is called ("password", "PIN"); null: it has none
    // The public keys come from the source itself, not from PEM files (no
    // -pubk, no public_keys); a version 2 image names as many as it has.
    bool namesOwnKeys;
    // A version 2 image it signs names all eight keys.
    bool needsEightKeys;
    // It signs one digest at a time: no two images of a release side by side.
    bool signsOneAtATime;
    // It signs the staged file of each image, not only its digest: a batch
    // makes one signer per image.
    bool signerPerImage;
    // It finds the signing key's position in a key set of eight itself (a
    // private key matched against the public keys); others are told it.
    bool findsOwnPosition;
    // The ECDSA nonce is the source's own choice: the signature of an image
    // cannot be made again byte for byte (a key file can sign deterministically).
    bool choosesOwnNonce;
    // Why it cannot sign deterministically, in the backend's words ("a token
    // chooses its own nonce"); null when it can.
    const char *nonceReason;
    // What a release attestation calls a key set it signs.
    const char *attestedKind;
    // A new signer for one run, or the whole reason it cannot be made.
    std::unique_ptr<imagelib::DigestSigner> (*make)(const Values &values, imagelib::Status *why);
};

// The source of a run that names none: the key file.
const KeySource &defaultSource();
// Every key source, in the order image_signer looks for them.
const std::vector<const KeySource *> &all();
// The source whose manifest key is key; null for none.
const KeySource *byManifestKey(const QString &key);
// The source the given image_signer options choose: the first row any of
// whose choosing options was given (names compared without letter case); null
// when none is. Options of several sources are the caller's refusal.
const KeySource *chosenBy(const QStringList &givenOptions);

} // namespace keysource
