// The checked plan of a release: what a manifest asks for, after every rule
// of image_signer has been applied to it. Each image of the plan is one call
// of the image library ("build, sign, check and stage this image with this
// signer"); the key sets say which signer each call gets and whether calls
// through it may run side by side.
#pragma once

#include "crypto.h"
#include "key_source.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <optional>

namespace release {

// Where a value stands in the manifest (1-based, as TOML parsers count).
struct SourcePos {
    int line = 0;
    int column = 0;
};

// One thing wrong with a manifest: the manifest's path, where, and what.
struct Problem {
    QString manifest;
    SourcePos pos;
    QString message;

    // "release.toml:12:16: what is wrong"
    QString text() const;
};

// A file the release reads, as written in the manifest and as resolved
// against the manifest's folder.
struct PathRef {
    QString written;
    QString path; // absolute and clean; empty: not given
    SourcePos pos;

    bool given() const { return !path.isEmpty(); }
};

// Where a password or a PIN comes from. The manifest never holds one itself.
struct SecretSource {
    enum class Kind {
        Terminal,    // asked on the terminal, without echo
        Environment, // the value of an environment variable
        File,        // the content of a file, without its final line break
    };
    Kind kind = Kind::Terminal;
    QString variable; // Environment
    PathRef file;     // File
    SourcePos pos;    // of the key that named the source
};

constexpr int kKeysV1 = 1;
constexpr int kKeysV2 = 8;

struct KeySetPlan {
    QString name;
    SourcePos pos; // of the [keyset.<name>] table
    // The key source that signs, from the manifest key that names it; null
    // for public keys only.
    const keysource::KeySource *source = nullptr;
    uint32_t algorithm = kAlgorithmP256;

    // Key files, commands and public-key-only sets: the PEM files, in index order.
    QVector<PathRef> publicKeys;
    // The file the source's manifest key names: a key file's private key, a
    // token's module (also the module of a key a URI names). Not given for
    // a source whose value is text.
    PathRef file;
    // Key files: the private key's password; tokens: the user PIN.
    SecretSource secret;
    // The source's own values, as its row reads them from the key set (a
    // token's key indexes and slot, a command line and its time limit), and
    // what every set's source is given: the manifest's folder to run in and
    // the variables that hold the manifest's secrets, withheld from what it runs.
    keysource::Values values;
    // The signing key's position when the manifest says it (active_keyindex),
    // or when there is only one key. A key file set of eight without it
    // finds its position by matching the private key.
    std::optional<int> position;

    // Filled by the file checks: X || Y (64 bytes) of each public key file,
    // in index order. Empty for tokens until the token is asked.
    QVector<QByteArray> publicKeyXY;

    bool usedByImage = false;

    // The set's own deterministic = true / false; unset: the manifest's.
    std::optional<bool> deterministic;
    SourcePos deterministicPos;

    int keyCount() const
    {
        return source && source->namesOwnKeys ? static_cast<int>(values.keyIndexes.size()) : publicKeys.size();
    }
    // One key makes header version 1 images, eight make version 2.
    int headerVersion() const { return keyCount() == kKeysV2 ? 2 : 1; }
    // A token signs one digest at a time; key files and commands may sign
    // several images side by side.
    bool signsOneAtATime() const { return source && source->signsOneAtATime; }
    int curveNid() const { return curveNidOf(algorithm); }
    QString curveName() const { return QLatin1String(curveNameOf(algorithm)); }
};

struct ImagePlan {
    QString name;
    SourcePos pos; // of the [[image]] table
    SourcePos namePos; // of the name value (the table's when there is none)
    PathRef input;
    PathRef output;   // absolute; the folder may not exist yet
    int keySet = -1;  // index into ReleasePlan::keySets; -1: unsigned

    int headerVersion = 1;
    uint32_t optionFlags = 0; // as image_signer's -of (version 2 adds bit 31 itself)
    QString typeName;
    uint32_t binaryType = 0;
    uint32_t loadAddress = 0;
    uint32_t entryPoint = 0;
    uint32_t imageVersion = 0;
    // FSBL encryption (header version 2, option flags bit 1).
    bool fsblEncryption = false;
    uint32_t derivationConstant = 0;
    PathRef encryptionKey; // the 16-byte OEM secret file

    // Reproducible: the manifest says deterministic = true and its key set
    // does not opt out. Otherwise notReproducible says why.
    bool deterministic = false;
    QString notReproducible;

    // Where the manifest states a value of the image, by its key ("type",
    // "load_address", "keyset", ...): a refusal of that value points there.
    QMap<QString, SourcePos> valuePos;

    bool isSigned() const { return keySet >= 0; }
};

// The attestation's file in output_dir when the manifest names none.
constexpr char kDefaultAttestationName[] = "release.intoto.jsonl";

struct ReleasePlan {
    QString manifestPath; // absolute
    QString baseDir;      // the manifest's folder: relative paths start here
    PathRef outputDir;    // relative outputs start here
    bool deterministic = false; // the manifest's top-level deterministic = true
    // The signed in-toto statement of the release ([attestation] or
    // --attest): the key set that signs it (-1: none) and its file.
    int attestationKeySet = -1;
    PathRef attestation;
    // The policy of what may be flashed (policy = "..."), from the manifest's folder.
    PathRef policy;
    // The signing log every image is recorded in ([log] or --log), and its
    // private key when it is not the log folder's own.
    PathRef logDir;
    PathRef logKey;
    QVector<KeySetPlan> keySets;
    QVector<ImagePlan> images;
    QVector<Problem> warnings;

    const KeySetPlan *keySetOf(const ImagePlan &image) const
    {
        return image.keySet >= 0 ? &keySets[image.keySet] : nullptr;
    }
};

// A reproducible release refuses a key set that cannot promise the same
// signature twice, unless the set opts out by name. whyNot is the signer's
// reason (empty: it can); the refusal is empty when there is none.
inline QString deterministicRefusal(const ReleasePlan &plan, const KeySetPlan &set, const QString &whyNot)
{
    if (!plan.deterministic || !set.usedByImage || set.deterministic == false || whyNot.isEmpty())
        return QString();
    return QStringLiteral("key set \"%1\" cannot sign deterministically: %2; give it deterministic = false to "
                          "release its images as not reproducible")
        .arg(set.name, whyNot);
}

// What a run needs from its key sets: a build needs every signer and its
// secret; a two-phase run (digests out, signatures in) needs only the public
// keys and each signing key's position.
enum class RunKind {
    Build,
    ExportDigests,
    ImportSignatures,
};

inline bool needsSigners(RunKind kind)
{
    return kind == RunKind::Build;
}

} // namespace release
