// What may be flashed: a policy file (TOML) of rules over an image's facts —
// its type, header version, curve, trust anchor, signing key, versions,
// addresses, encryption and size — and the one function that judges an
// image by it. image_verifier, image_signer and image_release all call
// checkImage and print its checks; nothing here prints.
#pragma once

#include "image_check.h"
#include "image_plan.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace policy {

// A policy is a few kilobytes; anything this size is another file.
constexpr qint64 kMaxPolicySize = 1024 * 1024;

// One thing wrong with a policy: the file as shown, where (line 0: the file
// as a whole), and what.
struct Problem {
    QString file;
    int line = 0;
    int column = 0;
    QString message;
    // The file could not be opened or read (missing, a folder, unreadable),
    // as opposed to a text that is no usable policy.
    bool unreadable = false;

    // "policy.toml:12:16: what is wrong"
    QString text() const;
};

// One rule's value and the policy line that gave it (0: not given).
template <typename T>
struct Rule {
    std::optional<T> value;
    int line = 0;

    bool given() const { return value.has_value(); }
};

// An exact value is a range whose first and last are equal.
struct Range {
    uint32_t first = 0;
    uint32_t last = 0;

    bool contains(uint32_t v) const { return v >= first && v <= last; }
};

// A trust anchor as written: 64 hex digits or a file (a 32-byte table hash
// or key hash file, or a PEM public key), resolved against the policy's folder.
struct AnchorRef {
    QString written;
    QString path;     // empty for hex digits
    int line = 0;
    int column = 0;
    QByteArray value; // the 32 bytes: the hex value, or once the file is read
};

// The rules of [defaults] or of one [type.NAME] table.
struct Rules {
    Rule<bool> mustBeSigned;
    Rule<uint32_t> headerVersion;        // 1 or 2
    Rule<uint32_t> algorithm;            // the ECDSA algorithm code
    Rule<QVector<AnchorRef>> anchors;
    Rule<QVector<uint32_t>> revokedPositions;
    Rule<QVector<QByteArray>> revokedKeys; // 32-byte public key hashes
    Rule<uint32_t> minImageVersion;
    Rule<Range> loadAddress;
    Rule<Range> entryPoint;
    Rule<bool> encrypted;
    Rule<uint32_t> maxSize;              // payload bytes
    Rule<bool> requireLog;               // a signing log proof must have been checked
    Rule<QStringList> logVerifierKeys;   // the log's verifier keys (texts or files, as written)

    // This table's rules over base's, key by key.
    Rules over(const Rules &base) const;
};

struct Policy {
    QString file;       // as shown in the checks and problems
    QString folder;     // where relative paths start
    QByteArray sha256;  // of the file's bytes
    Rules defaults;
    Rule<bool> allowOtherTypes;
    struct TypeRules {
        uint32_t code = 0;
        int line = 0;   // of the [type.NAME] header
        Rules rules;
    };
    std::map<QString, TypeRules> types; // by type name, as -t takes it

    // The rules an image of typeName is held to: its table over [defaults].
    Rules rulesFor(const QString &typeName) const;
};

struct ReadResult {
    Policy policy;
    QVector<Problem> problems; // empty: the policy is good

    bool ok() const { return problems.isEmpty(); }
};

// The binary type names, as -t takes them, and their codes.
std::optional<uint32_t> binaryTypeCode(const QString &name);
// The name of a type code, or "0x…" for a code no program writes.
QString binaryTypeName(uint32_t code);

// The TOML text to the policy. Touches no file: anchors that name files keep
// their path and are read by readAnchorFiles.
ReadResult parsePolicy(const QByteArray &text, const QString &file, const QString &folder);
// Reads every anchor file of the policy; appends what is wrong.
void readAnchorFiles(Policy &policy, QVector<Problem> &problems);
// Reads the policy file at path (shown as given), then both steps above.
// pinnedSha256, when given, is the SHA-256 the file must have: any other
// file is refused before its text is read as a policy.
ReadResult loadPolicy(const QString &path, const QByteArray &pinnedSha256 = QByteArray());

// What is known about an image. A fact left out (before an image is signed,
// some are not known yet) leaves its rules unchecked.
struct ImageFacts {
    std::optional<uint32_t> typeCode;
    std::optional<uint32_t> headerVersion; // 1 or 2
    std::optional<bool> isSigned;
    std::optional<uint32_t> algorithm;     // of the signing key
    // The anchor values the image matches: v1 the public key hash; v2 the
    // table hash over its entries and, with fewer than eight keys, over all
    // eight slots; and the signing key's own hash. Empty when unsigned.
    std::optional<QVector<QByteArray>> anchorValues;
    std::optional<QByteArray> keyHash;     // SHA-256 of the signing key's X || Y
    std::optional<uint32_t> keyIndex;      // v2: the signing position
    std::optional<uint32_t> imageVersion;
    std::optional<uint32_t> loadAddress;
    std::optional<uint32_t> entryPoint;
    std::optional<bool> encrypted;         // FSBL encryption
    std::optional<uint32_t> size;          // payload bytes
};

// The facts of a checked image (a usable report).
ImageFacts factsOf(const imagecheck::Report &report);
// The facts a signing run knows from its settings, before anything is read
// or signed (those its settings leave to the input's header are left out).
ImageFacts settingsFacts(const imagelib::ImageSettings &settings, const imagelib::ImagePlan &plan);
// known (the settings' facts of a signed image) with the facts of the keys
// its header will name: the signing position, the signing key's hash and
// the anchor values.
ImageFacts withKeys(ImageFacts known, const imagelib::PublicKeySet &keys);

// What a caller that judges a finished image knows of its signing log: the
// rule require_log ("policy log") passes only with a checked, passed proof.
// A caller that writes the image (and its log entry) passes no outcome, and
// the rule is left to the one that checks the image later.
struct LogOutcome {
    bool checked = false;
    bool passed = false;
    std::string detail;
};

// One check per rule that applies to the image, named "policy <rule>".
// A rule whose fact is not known is left out; so is require_log without log.
std::vector<imagecheck::Check> checkImage(const Policy &policy, const ImageFacts &facts,
                                          const LogOutcome *log = nullptr);

} // namespace policy
