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

#include <cstdint>
#include <functional>
#include <memory>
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
    bool hasPublicKeyHash = false;
    QByteArray publicKeyHash; // SHA-256 of X || Y of the key that must be the image's signing key
    bool hasHash = false;
    QByteArray hash;        // v1: public key hash; v2: table hash
    bool hashGivenAsHex = false; // the hash came as hex digits, not in a hash file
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
    bool decrypted = false;     // a secret was given and the FSBL payload decrypted to its Plain hash
    QByteArray decryptedPayload;// FSBL plaintext (verifyImage only), when decrypted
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

// Reads length bytes at offset of the image into buffer; false when it cannot.
using ReadAt = std::function<bool(uint64_t offset, uint8_t *buffer, size_t length)>;
// Receives the decrypted FSBL payload in order, chunk by chunk; false stops.
using PlainOut = std::function<bool(const uint8_t *data, size_t length)>;

// What one pass over an image's payload yields.
struct PayloadScan {
    size_t headerSize = 0;
    bool read = true;       // every byte could be read
    uint32_t checksum = 0;  // of the payload
    QByteArray regionDigest;// SHA-256 of [0x48, end)
    bool decryptOk = false; // the FSBL payload was decrypted (a secret was given)
    QByteArray plainHash;   // SHA-256 of the decrypted payload, first 16 bytes
    bool plainOutOk = true;
};

// The payload pass alone, over the header as it is read now: a caller that
// still has to fill in the Checksum or Signature field (both outside the
// signed region) can scan the payload meanwhile and hand the result to
// verifySource once the header is final.
PayloadScan scanPayload(uint64_t size, const ReadAt &read, const Anchors &anchors, const PlainOut &plainOut = {});

// The checks over an image of size bytes that is read through read: the
// header once, then the payload in bounded chunks, in one pass (checksum,
// signed-region digest and FSBL decryption together). The plaintext goes to
// plainOut while it is decrypted; whether it is the right one is known only
// from the report's "fsbl encryption" check (Report::decrypted).
// scanned, when given, replaces the payload pass (see scanPayload).
Report verifySource(uint64_t size, const ReadAt &read, const Anchors &anchors, const PlainOut &plainOut = {},
                    const PayloadScan *scanned = nullptr);
// Reads an open file descriptor at offsets (pread, retried on EINTR).
ReadAt fileReader(int fd);
// The same over an open file descriptor.
Report verifyFile(int fd, uint64_t size, const Anchors &anchors, const PlainOut &plainOut = {});

// Reads through another reader and hashes, with SHA-256, every byte of the
// file as it is first read, in order from offset 0 (a check reads the header
// and then the payload in order): once a check has read a file of size bytes
// through, sha256() is the hash of exactly the bytes it checked, not of what
// the file holds by the time it is read again. The reader it hands out may be
// called from any one thread at a time.
class HashingReader {
public:
    HashingReader(ReadAt read, uint64_t size);
    ReadAt reader();
    // Empty when the reads left a gap or ended before size bytes.
    QByteArray sha256() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
// The same over bytes in memory; the plaintext lands in decryptedPayload.
Report verifyImage(const QByteArray &file, const Anchors &anchors);

// A prepared image (laid out for a signature made elsewhere, its signature
// field empty) as its checks found it, before a signature is filled in. Every
// caller that completes one asks this, and words what it refuses itself.
struct Prepared {
    enum class Problem {
        None,
        NotAnImage,       // the report's error says why
        Unsigned,         // an unsigned kind of image: there is no signature to fill in
        NoAuthentication, // version 2 without an authentication header: likewise
        SignedAlready,    // its signature verifies
        CarriesSignature, // its signature field holds bytes that do not verify
        DoesNotVerify,    // failure fails
    };
    Problem problem = Problem::None;
    // Into the report: the first failed check but an empty signature
    // field's (kEmptySignatureDetail).
    const Check *failure = nullptr;
    // The first failed check other than the signature's: what was changed
    // in an image whose signature is yet to be written, whatever its field
    // holds now.
    const Check *besidesSignature = nullptr;
};
// The problems in the order they are told: the first that applies.
Prepared checkPrepared(const Report &r);

// The strict mode (image_verifier --require-anchor): adds the "required
// anchor" check, which passes only for a signed image whose key was checked
// against a trusted anchor (-pubk or -hash) and matched every one given.
// Nothing is added to an unusable report.
void requireAnchor(Report &r, const Anchors &anchors);

} // namespace imagecheck
