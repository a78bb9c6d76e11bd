// The signing log's formats: the Merkle tree over its records (RFC 6962
// hashing, the hashes stored in the order Go's sumdb/tlog stores them), the
// signed tree head (a tlog-checkpoint in a signed note, Ed25519), the
// verifier key text and the proof bundle laid beside an image. Nothing here
// touches a file: the folder's operations are in log_folder.h.
#pragma once

#include "ossl.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

namespace signlog {

constexpr int kHashSize = 32;

// SHA-256(0x00 || record), the record without its line break.
QByteArray leafHash(const QByteArray &record);
// SHA-256(0x01 || left || right).
QByteArray nodeHash(const QByteArray &left, const QByteArray &right);
// The root of an empty tree: SHA-256 of nothing.
QByteArray emptyRoot();

// Where the hash of the complete subtree at level over leaves
// [n << level, (n + 1) << level) is stored, and how many hashes a tree of n
// leaves stores.
int64_t storedHashIndex(int level, int64_t n);
int64_t storedHashCount(int64_t n);
// The largest n whose storedHashCount(n) is at most count.
int64_t leavesForHashCount(int64_t count);

// Reads stored hashes by index (empty on failure).
using HashReader = std::function<QByteArray(int64_t index)>;

// The hashes to store for leaf n, given the tree of the n leaves before it:
// the leaf hash, then one per subtree it completes, in index order.
std::vector<QByteArray> hashesForLeaf(int64_t n, const QByteArray &leaf, const HashReader &read);
// The root of the first n leaves. Empty when a read fails.
QByteArray treeHash(int64_t n, const HashReader &read);
// The inclusion proof of leaf index in the tree of size leaves, nearest the
// leaf first (RFC 9162). False when a read fails or index >= size.
bool proveLeaf(int64_t size, int64_t index, const HashReader &read, std::vector<QByteArray> *proof);
// The root that an inclusion proof gives (RFC 9162, 2.1.3.2); empty when the
// proof has the wrong length for index and size.
QByteArray rootFromInclusion(int64_t index, int64_t size, const QByteArray &leaf,
                             const std::vector<QByteArray> &proof);

// In-memory stored hashes of a list of records, as appending them one by one
// to an empty log stores them.
std::vector<QByteArray> storedHashesOf(const std::vector<QByteArray> &records);

// The verifier key of a log: its name (the origin), the 4-byte key hash and
// the 32-byte Ed25519 public key.
struct VerifierKey {
    QString name;
    uint32_t keyHash = 0;
    QByteArray publicKey;
};
// The key hash: the first 4 bytes of SHA-256(name || "\n" || 0x01 || key).
uint32_t keyHashOf(const QString &name, const QByteArray &publicKey);
// "<name>+<8 hex>+<base64(0x01 || key)>".
QByteArray verifierKeyText(const QString &name, const QByteArray &publicKey);
// Reads that text (one trailing line break allowed); false with the reason.
bool parseVerifierKey(const QByteArray &text, VerifierKey *key, QString *why);
// A key name a signed note accepts: not empty, no blank, no "+".
bool isValidOrigin(const QString &name);

// The raw 32-byte public key of an Ed25519 key (empty when it is none).
QByteArray ed25519PublicKey(EVP_PKEY *key);

// A checkpoint: the tree head and its signature lines.
struct Checkpoint {
    QString origin;
    int64_t size = 0;
    QByteArray root;     // 32 bytes
    QByteArray body;     // the signed text: the three lines with their line breaks
    struct Signature {
        QString name;
        uint32_t keyHash = 0;
        QByteArray signature; // 64 bytes for Ed25519
    };
    std::vector<Signature> signatures;
};
// The text that a checkpoint signs: origin, size in decimal, base64 root,
// each with a line break.
QByteArray checkpointBody(const QString &origin, int64_t size, const QByteArray &root);
// The signed note: body, a blank line, "— <name> <base64(key hash || sig)>".
// Empty when signing fails.
QByteArray signCheckpoint(const QByteArray &body, const QString &name, EVP_PKEY *key);
// Reads a signed checkpoint; false with the reason when its form is wrong.
// The signature is not checked here.
bool parseCheckpoint(const QByteArray &text, Checkpoint *checkpoint, QString *why);
// Whether a signature line of the checkpoint, by the key's name and hash, is
// a good Ed25519 signature of its body. why says what is wrong otherwise.
bool checkCheckpointSignature(const Checkpoint &checkpoint, const VerifierKey &key, QString *why);

// The proof bundle laid beside an image: the record, where it is in the log,
// its inclusion proof and the checkpoint that covers it.
struct ProofBundle {
    QString origin;
    int64_t index = 0;
    QByteArray record;
    std::vector<QByteArray> inclusionProof;
    QByteArray checkpoint; // the signed note text
};
QByteArray proofBundleJson(const ProofBundle &bundle);
bool parseProofBundle(const QByteArray &json, ProofBundle *bundle, QString *why);

// The three checks of a proof bundle against an image's SHA-256 and a
// verifier key, each with its outcome and a detail.
struct ProofCheck {
    bool ok = false;
    QString detail;
};
struct ProofVerdict {
    ProofCheck record;     // the record names the image's SHA-256
    ProofCheck inclusion;  // the inclusion proof leads to the checkpoint's root
    ProofCheck checkpoint; // the checkpoint is signed by the verifier key
    bool ok() const { return record.ok && inclusion.ok && checkpoint.ok; }
};
ProofVerdict checkProofBundle(const ProofBundle &bundle, const QByteArray &imageSha256Hex, const VerifierKey &key);

} // namespace signlog
