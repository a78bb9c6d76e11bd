// The key sources a run can sign with, described once: what each is called on
// image_signer's command line and in a release manifest, which values it
// takes, how they are checked, whether it names its own public keys, whether
// it signs key sets of fewer than eight keys, and how its DigestSigner is
// made, and whether and how key_generator makes key pairs with it. The front
// ends choose a row and ask it; they do not branch on the kind. A new kind of
// key source is one file under key_sources/ (its signer and its row), one
// line in the table of key_sources.cpp and one CMake line.
#pragma once

#include "digest_signer.h"
#include "message_sink.h"
#include "ossl.h"
#include "token_events.h"
#include "token_options.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace imagelib {
class ProviderSet;
}

namespace keysource {

// What a run gives every key source: the image, the key set, and where the
// signer says its progress.
struct RunValues {
    int headerVersion = 1;
    int curveNid = 0;
    int position = 0;                        // the signing key's position in the key set
    QStringList publicKeyFiles;              // PEM files in index order
    imagelib::PublicKeySet publicKeys;       // keys read already, when the caller has them
    QString keySetName;                      // the key set, for openForRun's reasons
    QString workingFolder;                   // where relative names are read and a signing command runs;
                                             // empty: the caller's folder
    imagelib::MessageSink *sink = nullptr;   // where the signer says its progress; null: nowhere
    // Public key files are vetted with this before they are read
    // (image_signer's own checks and words).
    std::function<imagelib::Status(const QString &)> checkKeyFile;
    // Told what the source finds and does as it runs (the front end's
    // transcript: cli::sourcePrinter); empty: nobody. The token sources tell.
    imagelib::TokenObserver observer;
};

// A private key that a source opens by its name (a key file, a PKCS#11 URI,
// a provider's key), and the secret that unlocks it.
struct PrivateKeyValues {
    QString privateKeyFile;                  // -prvk / private_key: a key file, or a key name its source reads
    QByteArray password;                     // a key file's password; a token's PIN for openForRun
    // Asks the source's secret when nothing else gives it (a PIN the key
    // name has no file of): the front end's prompt, without echo, or its
    // refusal when it asks nothing (-s, --json, no terminal). Null: nothing
    // is asked, and the source refuses.
    std::function<imagelib::Status(const QString &prompt, QByteArray *secret)> askSecret;
};

// A PKCS#11 token's: its module (also a URI's that names none), slot and
// the keys of its positions, as the options give them; the PIN is password.
// The row opens the token itself.
struct TokenValues : imagelib::TokenOptions {
    // Each key a token hands out, before its session closes.
    std::function<void(unsigned long keyIndex, const QByteArray &xy)> keyFound;
};

// A signing command's: the command line and how it runs (in the run's
// working folder).
struct CommandValues {
    QString command;                         // a signing command line, taken as given
    QStringList withheldVariables;           // environment variables a signing command is not given
    int timeoutSeconds = -1;                 // a signing command's time limit; -1: the default, 0: none
};

// An OpenSSL provider key's.
struct ProviderValues {
    QStringList providers;                   // OpenSSL providers loaded besides the default one
};

// The values of the options a source declares as its own (ownOptions), by
// the name its row gives them: how a kind with options of its own reads them
// without a part of Values or a line of the front end for it.
struct OwnOptionValues {
    QMap<QString, QStringList> ownOptions;
};

// What a front end's options give the key sources: a token's settings and
// the values of the sources' own options.
struct SourceOptions : imagelib::TokenOptions, OwnOptionValues {
};

// The values a run gives its key source, from its options or its key set:
// each kind's own parameters are a part of their own, and each row reads the
// parts of its kind.
struct Values : RunValues, PrivateKeyValues, TokenValues, CommandValues, ProviderValues, OwnOptionValues {
};

// What a key name that a source owns says besides the key, read before
// anything is opened.
struct KeyNameFacts {
    QString problem;    // what is wrong with the name, whole, as one sentence; empty: nothing
    QString secretFile; // the file the name takes its secret from, as written; empty: none
    QString module;     // the module library the name names by its path, as written; empty: none
    QString keyAttributes; // what of the name names a key ("id=%01;object=k"); empty: it names a token only
    QString moduleFile;    // the module library it names by path or by name; empty: none (or see moduleProblem)
    QString moduleProblem; // why a module it names by name is not found; empty: nothing
};

// A manifest key of a key set that a source reads into its Values: what its
// value is and the member it goes to (the one of its type). The list of a
// row ends with an entry without a name.
struct SetKey {
    enum Type {
        Text,       // a string, taken as given
        Number,     // an unsigned 32-bit integer
        Seconds,    // a time limit in seconds, 0 to 2^31-1
        KeyIndexes, // an array of 1 or 8 unsigned 32-bit integers; required
        Names,      // a non-empty array of non-empty strings
        KeyName,    // a private key's name: a URI ("handle:...") as written, else a path
                    // from the manifest's folder; into text
        Path,       // a file's path, from the manifest's folder; into text
    };
    const char *name;
    Type type;
    QString Values::*text;
    unsigned long Values::*number;
    int Values::*seconds;
    std::vector<unsigned long> Values::*indexes;
    QStringList Values::*names;
};

// The reader of a manifest key, its type following the member it fills (a
// member of one of the parts of Values): setKey("slot_index", &Values::slotIndex).
template <typename T, typename Part>
constexpr SetKey setKey(const char *name, T Part::*member)
{
    static_assert(std::is_base_of_v<Part, Values>, "a member of Values");
    T Values::*to = member;
    SetKey key{};
    key.name = name;
    if constexpr (std::is_same_v<T, QString>) {
        key.type = SetKey::Text;
        key.text = to;
    } else if constexpr (std::is_same_v<T, unsigned long>) {
        key.type = SetKey::Number;
        key.number = to;
    } else if constexpr (std::is_same_v<T, int>) {
        key.type = SetKey::Seconds;
        key.seconds = to;
    } else if constexpr (std::is_same_v<T, QStringList>) {
        key.type = SetKey::Names;
        key.names = to;
    } else {
        static_assert(std::is_same_v<T, std::vector<unsigned long>>, "no reader for a value of this type");
        key.type = SetKey::KeyIndexes;
        key.indexes = to;
    }
    return key;
}

// The reader of a text that is read as a kind of name rather than as given
// (SetKey::KeyName, SetKey::Path): textKey("module", SetKey::Path, &Values::modulePath).
constexpr SetKey textKey(const char *name, SetKey::Type type, QString Values::*to)
{
    SetKey key{};
    key.name = name;
    key.type = type;
    key.text = to;
    return key;
}

// A key set's signer for a whole release, made once before any image: a
// token logged in to and asked for its keys, a key file decrypted once and
// matched to its position.
struct RunSigner {
    enum class At {
        KeySet, // the key set's table
        Secret, // where the secret comes from (the secret was refused)
        File,   // the file the source names, or the key name it reads
    };
    std::unique_ptr<imagelib::DigestSigner> signer; // owns what it opened; null: see status
    imagelib::PublicKeySet keys;                    // the keys it names; active: the signing key's position
    imagelib::Status status;                        // the whole reason it failed, naming the key set
    At at = At::KeySet;                             // where the reason points
};

// One of image_signer's checks of a run's options: an option the source
// needs or refuses, with the line told when the run fails it, or the place
// of the header fields every fresh image needs.
struct OptionCheck {
    enum What {
        End,          // no more checks
        Needs,        // told when the option is missing
        Refuses,      // told when the option is given
        HeaderFields, // the header fields' own lines
    };
    What what;
    const char *option; // as the help names it: "-pwd"
    const char *line;
};

// What key_generator asks of a source that makes key pairs: how many, on
// which curve, named how, and where the source finds its token or provider.
struct KeyPairRequest {
    imagelib::TokenOptions token;            // a token's module, slot and key indexes (one per pair)
    QString tokenName;                       // a name of the token the source reads (a pkcs11: URI); empty: none
    QStringList labels;                      // the name of each pair in the token (CKA_LABEL)
    const imagelib::ProviderSet *providers = nullptr; // the providers loaded; the first makes the keys
    int curveNid = 0;
    int count = 1;                           // key pairs to make
    QByteArray pin;                          // the token's PIN when given; handed over, wiped after use
    // Asks the PIN when nothing else gives it; null: the source refuses.
    std::function<imagelib::Status(const QString &token, QByteArray *secret)> askSecret;
};

// One key pair a source made: its public half, and how its private half is
// named (a token key's URI) or kept (a provider's wrapped PEM, to be written).
struct MadeKeyPair {
    QByteArray xy;        // the 64-byte X || Y form
    ossl::PKey publicKey;
    QString privateName;  // a pkcs11: URI of a key that stays in its token; empty: none
    QByteArray privatePem; // the private key in its provider's own form; empty when it cannot be written
};

// Key pairs being made, until they are kept or given up: the objects a
// token made go again unless kept (at the latest when this is destroyed).
class KeyPairMaker {
public:
    virtual ~KeyPairMaker() = default;
    // Makes the pairs; ready is called once everything is checked, just
    // before the first is made (the front end says so there).
    virtual imagelib::Status make(const std::function<void()> &ready) = 0;
    const std::vector<MadeKeyPair> &pairs() const { return pairs_; }
    // The pairs stay; what was opened is closed.
    virtual imagelib::Status keep() { return imagelib::Status::success(); }
    // Every pair made is given up again.
    virtual imagelib::Status discard() { return imagelib::Status::success(); }

protected:
    std::vector<MadeKeyPair> pairs_;
};

// A row of the table: each kind of key source defines its own in a
// constexpr function that names every field it sets (the others keep the
// defaults here: no option, no file, nothing owned), so that every row is a
// constant, ready before any code runs.
struct KeySource {
    const char *name = nullptr;        // in messages: "key file", "PKCS#11 token", "signing command"
    const char *id = nullptr;          // in JSON reports: "key_file", "token", "command"
    const char *manifestKey = nullptr; // the key set key that chooses it: "private_key", "module", "sign_command"
    // image_signer options that choose it; any one of them does (null ends
    // the list early).
    std::array<const char *, 4> choosingOptions {};
    const char *secretName = nullptr;  // what its secret is called ("password", "PIN"); null: it has none
    // Further image_signer options of its own (null ends the list early). A
    // run whose signature is made outside (-sc, -dgst, -sig) holds no key: it
    // refuses these and the choosing options of every source with a secret.
    std::array<const char *, 3> takesOptions {};
    // Options only this source takes, which the front ends accept because
    // the row names them (null ends the list early): their values reach it
    // in Values::ownOptions under the name given here. Any one of them also
    // chooses the source.
    std::array<const char *, 2> ownOptions {};
    // image_signer's checks of a key-holding run that chose it, in the order
    // their lines are told; with headsMissingOptions they come after the
    // front end's heading of missing parameters.
    std::array<OptionCheck, 8> optionChecks {};
    bool headsMissingOptions = false;
    // The public keys come from the source itself, not from PEM files (no
    // -pubk, no public_keys); a version 2 image names as many as it has.
    bool namesOwnKeys = false;
    // A version 2 image it signs names all eight keys.
    bool needsEightKeys = false;
    // It signs one digest at a time: no two images of a release side by side.
    bool signsOneAtATime = false;
    // It signs the staged file of each image, not only its digest: a batch
    // makes one signer per image.
    bool signerPerImage = false;
    // It finds the signing key's position in a key set of eight itself (a
    // private key matched against the public keys); others are told it.
    bool findsOwnPosition = false;
    // The ECDSA nonce is the source's own choice: the signature of an image
    // cannot be made again byte for byte (a key file can sign deterministically).
    bool choosesOwnNonce = false;
    // Why it cannot sign deterministically, in the backend's words ("a token
    // chooses its own nonce"); null when it can.
    const char *nonceReason = nullptr;
    // What a release attestation calls a key set it signs.
    const char *attestedKind = nullptr;

    // Release manifests. The keys a key set of it takes besides manifestKey
    // (null ends the list early); a key set of another kind refuses them.
    std::array<const char *, 6> setKeys {};
    // The pair of setKeys its secret comes from: an environment variable's
    // name and a file (null: it has no secret).
    std::array<const char *, 2> secretKeys {};
    // Who takes setKeys, as a refusal says it: "a token key set (module)".
    const char *takenBy = nullptr;
    // Why a key set of it takes no public_key; null: it takes them.
    const char *noPublicKeyFiles = nullptr;
    // The file manifestKey names, checked before the run reads it: how it is
    // called with the key set's name for %1, the endings it may have (null
    // ends the list early), and whether only a build reads it. fileWhat null:
    // manifestKey's value is text (a command line), not a file.
    const char *fileWhat = nullptr;
    std::array<const char *, 3> fileEndings {};
    bool fileOnlyForBuild = false;
    // A new signer for one run, or the whole reason it cannot be made.
    std::unique_ptr<imagelib::DigestSigner> (*make)(const Values &values, imagelib::Status *why) = nullptr;
    // A release's signer for a key set, from its manifest values (position
    // -1: to be found, when the source finds its own) and its secret in
    // password; the reasons are image_release's. Null: the release makes a
    // signer per image and opens nothing beforehand.
    RunSigner (*openForRun)(const Values &values) = nullptr;
    // Whether a private key name (image_signer's -prvk, a key set's
    // private_key) is this source's rather than a key file's: a PKCS#11 URI,
    // a name a loaded provider's store opens. Null: the source is chosen by
    // its options and its manifest key only.
    bool (*ownsKeyName)(const QString &name, const QStringList &providers) = nullptr;
    // The URI scheme of the key names it owns ("pkcs11"), without letter
    // case; null: none. A name of that scheme is this source's whatever a
    // run loads: the rules of the rows without a scheme (a provider's, which
    // takes any name once a provider is loaded) are asked only about names
    // that no row's scheme claims. So no row has to come before another.
    const char *keyNameScheme = nullptr;
    // How the manifest reads the source's own values: manifestKey's when it
    // is text, and those of setKeys other than public_key and the secret's
    // (null: none). The values go to the key set's Values as they are read.
    const SetKey *setValues = nullptr;

    // Reads a key name the source owns (image_signer refuses a bad one
    // before anything else, a manifest where it stands). Null: nothing to read.
    KeyNameFacts (*readKeyName)(const QString &name) = nullptr;

    // key_generator. The options that make its key pairs with this source
    // (any one of them does; null ends the list early), unless a name it
    // reads chooses it (keyNameScheme).
    std::array<const char *, 3> keyPairOptions {};
    // Its key pairs' private halves stay in the source (a token): there is no
    // private key file to write, only its name (MadeKeyPair::privateName).
    bool keepsPrivateKeys = false;
    // Opens what makes the key pairs of request (a token found, no login
    // yet), or says why it cannot. Null: it makes none.
    std::unique_ptr<KeyPairMaker> (*makeKeyPairs)(KeyPairRequest &request, imagelib::Status *why) = nullptr;

    // The reader of key among setValues; null when it has none.
    const SetKey *setValue(const char *key) const;
};

// The source of a run that names none: the key file.
const KeySource &defaultSource();
// Every key source, in the order image_signer looks for their choosing
// options and a manifest lists their keys in its refusals (which row owns a
// key name does not depend on it).
const std::vector<const KeySource *> &all();
// The source whose manifest key is key; null for none.
const KeySource *byManifestKey(const QString &key);
// The source that owns a private key name, with the providers a run loads;
// null when it is a key file's name.
const KeySource *owningKeyName(const QString &name, const QStringList &providers);
// The same among rows, in any order: the row whose keyNameScheme is the
// name's scheme, else the row without a scheme whose ownsKeyName takes it.
const KeySource *owningKeyName(const QString &name, const QStringList &providers,
                               const std::vector<const KeySource *> &rows);
// The source the given image_signer options choose: the source owning the
// private key name when one does, else the first row any of whose choosing
// options (or own options) was given (names compared without letter case);
// null when none is. Options of several sources are the caller's refusal.
const KeySource *chosenBy(const QStringList &givenOptions, const QString &privateKeyName = QString(),
                          const QStringList &providers = QStringList());
// The same among rows.
const KeySource *chosenBy(const QStringList &givenOptions, const QString &privateKeyName,
                          const QStringList &providers, const std::vector<const KeySource *> &rows);
// The own option of a row that name spells (without letter case), as the
// row spells it; empty when no row takes such an option.
QString ownOption(const QString &name, const std::vector<const KeySource *> &rows = all());
// Every row's own options, in table order.
QStringList ownOptionNames(const std::vector<const KeySource *> &rows = all());
// The source that makes key_generator's key pairs: the row whose
// keyNameScheme is that of tokenName, else the first row that makes key
// pairs with any of the given options; null when none does (key files).
const KeySource *makingKeyPairs(const QStringList &givenOptions, const QString &tokenName = QString());
// The same among rows.
const KeySource *makingKeyPairs(const QStringList &givenOptions, const QString &tokenName,
                                const std::vector<const KeySource *> &rows);
// The source of a key set whose signer is given by manifestKey: for
// private_key, the source owning its value, else the row of that key; null
// for no source's key.
const KeySource *forKeySet(const QString &manifestKey, const QString &privateKeyName = QString(),
                           const QStringList &providers = QStringList());

} // namespace keysource
