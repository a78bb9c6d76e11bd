// The checks a boot ROM makes on an image, run on a file's bytes: magic,
// header version, Size, checksum, the version-2 extension chain, the ECDSA
// signature with the image's own key, the signing key's entry in the key hash
// table, the FSBL payload when the secret is known, and the trust anchors the
// user gives. image_verifier prints them; image_signer runs them on every
// image it builds before the file is written.
#pragma once

#include "image_reader.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace imagecheck {

enum class Verdict {
    Pass,
    Fail,
    NotApplicable, // nothing to check, or not checked (no anchor, no secret)
};

struct Check {
    std::string name;   // stable identifier: "magic", "signature", ...
    Verdict verdict;
    std::string detail; // one line, for people
};

struct Anchors {
    bool hasPublicKey = false;
    QByteArray publicKey;   // X || Y that must be the image's signing key
    int publicKeyNid = 0;   // and its curve
    bool hasHash = false;
    QByteArray hash;        // v1: public key hash; v2: table hash
    bool hasSecret = false;
    QByteArray secret;      // 16-byte FSBL encryption secret
};

// Which table hash a -hash file matched (version 2).
enum class HashMatch {
    None,
    Entries,  // SHA-256 of the image's Key number entries, as key_generator writes its table hash file
    AllSlots, // SHA-256 of all eight table slots, as a token run of image_signer writes its table hash file
};

struct Report {
    // Unusable input (not an image, truncated): usable is false and error says why.
    bool usable = false;
    std::string error;
    image::ParsedImage parsed;
    std::vector<Check> checks;
    bool isUnsigned = false;
    bool anchorChecked = false;
    uint32_t algorithm = 0;     // ECDSA algorithm code of the signing key
    QByteArray anchor;          // v1: SHA-256(X||Y); v2: SHA-256 of the key hash entries
    QByteArray decryptedPayload;// FSBL plaintext, when a secret was given and it decrypted
    // v2 with Key number below 8: SHA-256 of all eight table slots, the image's
    // entries followed by the entries of zero keys for the slots after them.
    QByteArray anchorAllSlots;
    HashMatch hashMatch = HashMatch::None;

    bool passed() const;        // usable, and no check failed
    const Check *firstFailure() const;
    std::string summary() const;
};

const char *verdictName(Verdict v); // "pass", "fail", "not applicable"

// The detail of the failed "signature" check of an image whose signature
// field is all zero although its flags mark it signed: an image prepared for
// signing elsewhere (image_signer -dgst), not yet completed.
constexpr char kEmptySignatureDetail[] = "the signature field is empty: the image is prepared for signing, not signed";

// regionDigest, when given, is SHA-256 of the file's signed region
// (signedRegionDigest), computed by the caller while it did other work.
Report verifyImage(const QByteArray &file, const Anchors &anchors, const QByteArray &regionDigest = QByteArray());

// The strict mode (image_verifier --require-anchor): adds the "required
// anchor" check, which passes only for a signed image whose key was checked
// against a trusted anchor (-pubk or -hash) and matched every one given.
// Nothing is added to an unusable report.
void requireAnchor(Report &r, const Anchors &anchors);

// SHA-256 of the signed region [0x48, end) of an image; empty when shorter.
QByteArray signedRegionDigest(const uint8_t *data, size_t size);

} // namespace imagecheck
