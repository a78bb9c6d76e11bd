/*
 * Does the arithmetic and the text formats of an append-only Merkle tree log whose checkpoints are
 * signed with Ed25519. Hashes lie in one flat sequence laid out by storedHashIndex: hashesForLeaf
 * gives what a new record appends, and treeHash and proveLeaf read the sequence back through a
 * HashReader callback. On the checking side, parseVerifierKey and parseCheckpoint turn text into
 * structures, checkCheckpointSignature ties a checkpoint to a key, and checkProofBundle combines
 * that with the root rootFromInclusion recomputes. No state is kept between calls; a failed hash
 * computation shows as an empty result, a failed parse as false with a reason.
 */
#include "signing_log.h"

#include "crypto.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <openssl/evp.h>

namespace signlog {

namespace {

// The signature line's lead: an em dash and a blank.
const QByteArray kSignatureLead = QByteArrayLiteral("\xe2\x80\x94 ");
// Stands before the 32 key bytes both in the verifier key text and in the data that the key hash
// covers, so the two must use the same value.
constexpr char kEd25519Type = 0x01;

// The prefix byte keeps leaves (0x00) and inner nodes (0x01) apart. Without it a 64-byte record
// made of two hashes would hash to the same value as their parent node.
QByteArray hashOf(char prefix, const QByteArray &a, const QByteArray &b = QByteArray())
{
    QByteArray data;
    data.reserve(1 + a.size() + b.size());
    data.append(prefix).append(a).append(b);
    return sha256(data);
}

// The largest power of two below n (n >= 2).
int64_t splitPoint(int64_t n)
{
    // The strict comparison matters: n = 8 gives 4, not 8, so the right half is never empty; n = 5
    // and n = 6 also give 4.
    int64_t k = 1;
    while (k * 2 < n)
        k *= 2;
    return k;
}

bool isPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// For a power of two this is its exponent: a width of 8 gives level 3.
int levelOf(int64_t width)
{
    int level = 0;
    while ((int64_t(1) << level) < width)
        ++level;
    return level;
}

// The hash of leaves [lo, hi): a stored hash where the range is a complete
// subtree, else the two halves of RFC 6962's split.
QByteArray rangeHash(int64_t lo, int64_t hi, const HashReader &read)
{
    const int64_t width = hi - lo;
    // The width alone is not enough: the range must also start at a multiple of it. [4, 6) is node
    // 2 of level 1 and is read directly; [4, 7) is split into [4, 6) and [6, 7).
    if (isPowerOfTwo(width) && lo % width == 0) {
        const int level = levelOf(width);
        return read(storedHashIndex(level, lo >> level));
    }
    const int64_t k = splitPoint(width);
    const QByteArray left = rangeHash(lo, lo + k, read);
    const QByteArray right = rangeHash(lo + k, hi, read);
    // A failed read arrives as a hash of the wrong size. Passing on an empty result keeps it from
    // being hashed into a root that looks valid.
    if (left.size() != kHashSize || right.size() != kHashSize)
        return QByteArray();
    return nodeHash(left, right);
}

// Recurses before it appends, so the siblings come out from the leaf upwards, the order
// rootFromInclusion consumes. For leaf 2 of 5 the proof is leaf 3, the node over leaves 0 and 1,
// then leaf 4.
bool leafPath(int64_t lo, int64_t hi, int64_t n, const HashReader &read, std::vector<QByteArray> *proof)
{
    if (hi - lo == 1)
        return true;
    const int64_t k = splitPoint(hi - lo);
    QByteArray sibling;
    if (n < lo + k) {
        if (!leafPath(lo, lo + k, n, read, proof))
            return false;
        sibling = rangeHash(lo + k, hi, read);
    } else {
        if (!leafPath(lo + k, hi, n, read, proof))
            return false;
        sibling = rangeHash(lo, lo + k, read);
    }
    if (sibling.size() != kHashSize)
        return false;
    proof->push_back(sibling);
    return true;
}

bool decodeBase64(const QByteArray &text, QByteArray *out)
{
    const QByteArray::FromBase64Result r =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again and comparing leaves one accepted spelling for each value: text with missing
    // padding or with stray low bits in its last character is refused.
    if (!r || r.decoded.toBase64() != text)
        return false;
    *out = r.decoded;
    return true;
}

// Reads four bytes without a check; the callers pass a SHA-256 digest or a blob already known to
// have at least five.
uint32_t bigEndian32(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Returns false in each case, so a caller can set the reason and leave in one statement; why may
// be null.
bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

// Decimal without sign or leading zeros, as a checkpoint writes its size.
bool parseSize(const QByteArray &text, int64_t *size)
{
    // At most 18 digits keeps the value below 10^18, so the sum cannot overflow int64_t. A lone
    // "0" is allowed, "07" is not.
    if (text.isEmpty() || text.size() > 18 || (text.size() > 1 && text[0] == '0'))
        return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *size = value;
    return true;
}

bool hasOnlyTextBytes(const QByteArray &text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7f)
            return false;
    }
    // Bytes that are not valid UTF-8 become replacement characters on the way in and so differ on
    // the way back.
    return QString::fromUtf8(text).toUtf8() == text;
}

} // namespace

QByteArray leafHash(const QByteArray &record) { return hashOf(0x00, record); }

QByteArray nodeHash(const QByteArray &left, const QByteArray &right) { return hashOf(0x01, left, right); }

QByteArray emptyRoot() { return sha256(QByteArray()); }

// Position of node n of the given level in the flat sequence. A parent is stored straight after
// the leaf that completes it, so the order for four leaves is leaf 0, leaf 1, their parent, leaf
// 2, leaf 3, their parent, root.
int64_t storedHashIndex(int level, int64_t n)
{
    // Goes down the right children to the last leaf under the node, the one whose arrival
    // completes it. Node 1 of level 1 leads to leaf 3.
    for (int l = level; l > 0; --l)
        n = 2 * n + 1;
    int64_t i = 0;
    // Adds up the leaves, pairs, fours and so on that are complete before that leaf. For leaf 3
    // this is 3 + 1 = 4; adding level 1 then puts its parent at position 5.
    for (; n > 0; n >>= 1)
        i += n;
    return i + level;
}

int64_t storedHashCount(int64_t n)
{
    if (n == 0)
        return 0;
    int64_t count = storedHashIndex(0, n - 1) + 1;
    // After the last leaf come the parents it completes, one for each trailing 1 bit of its index.
    // For n = 4 the leaf is at 4, giving 5, and index 3 (binary 11) adds two: 7 hashes.
    for (uint64_t i = uint64_t(n - 1); i & 1; i >>= 1)
        ++count;
    return count;
}

// Finds the largest number of leaves whose hashes all fit in count. A count of 5 gives 3, since
// three leaves take 4 hashes and four take 7; the hashes of an incomplete append are thus left
// out.
int64_t leavesForHashCount(int64_t count)
{
    int64_t lo = 0;
    int64_t hi = count; // a tree stores at least one hash per leaf
    while (lo < hi) {
        // Rounded up so that lo = mid always moves forward; rounded down, lo = 3 and hi = 4 would
        // repeat without end.
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (storedHashCount(mid) <= count)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Returns the leaf's hash followed by each parent it completes, in storage order, so the caller
// can append the result as it is. The hashes of the earlier leaves must already be readable.
std::vector<QByteArray> hashesForLeaf(int64_t n, const QByteArray &leaf, const HashReader &read)
{
    std::vector<QByteArray> hashes{leaf};
    QByteArray h = leaf;
    // Runs once for each trailing zero bit of n + 1. Leaf 3 (n + 1 = 4) completes two parents and
    // reads leaf 2, then the node over leaves 0 and 1.
    for (int level = 0; ((n + 1) >> level & 1) == 0; ++level) {
        const QByteArray left = read(storedHashIndex(level, (n >> level) - 1));
        // An empty vector can only mean failure, as a success holds at least the leaf.
        if (left.size() != kHashSize)
            return {};
        h = nodeHash(left, h);
        hashes.push_back(h);
    }
    return hashes;
}

QByteArray treeHash(int64_t n, const HashReader &read)
{
    // Must be handled before rangeHash, whose recursion needs at least one leaf to come to an end.
    if (n == 0)
        return emptyRoot();
    return rangeHash(0, n, read);
}

// A tree of one leaf gives true with an empty proof, so the result tells success, not the proof's
// length. After a failed read proof may hold the first siblings only.
bool proveLeaf(int64_t size, int64_t index, const HashReader &read, std::vector<QByteArray> *proof)
{
    proof->clear();
    if (index < 0 || index >= size)
        return false;
    return leafPath(0, size, index, read, proof);
}

QByteArray rootFromInclusion(int64_t index, int64_t size, const QByteArray &leaf,
                             const std::vector<QByteArray> &proof)
{
    if (index < 0 || index >= size)
        return QByteArray();
    // fn is the position of the current node in its level and sn that of the level's last node;
    // both are halved on the way up.
    int64_t fn = index;
    int64_t sn = size - 1;
    QByteArray r = leaf;
    for (const QByteArray &p : proof) {
        // With sn at 0 the root has been reached, so a further hash means the proof is too long.
        if (sn == 0 || p.size() != kHashSize)
            return QByteArray();
        // The sibling is on the left if the node is a right child, or if it is the last of its
        // level and has no right neighbour.
        if ((fn & 1) || fn == sn) {
            r = nodeHash(p, r);
            if (!(fn & 1)) {
                // Skips the levels where the last node has no sibling and moves up unchanged. For
                // index 4 of 5 the single proof hash covers leaves 0 to 3: fn and sn go 4, 2, 1
                // here, then 0 below.
                while (!(fn & 1) && fn != 0) {
                    fn >>= 1;
                    sn >>= 1;
                }
            }
        } else {
            r = nodeHash(r, p);
        }
        fn >>= 1;
        sn >>= 1;
    }
    // A proof that is too short leaves sn above 0 and gives no root.
    return sn == 0 ? r : QByteArray();
}

std::vector<QByteArray> storedHashesOf(const std::vector<QByteArray> &records)
{
    std::vector<QByteArray> stored;
    // Enough for all hashes: n leaves never have as many as n parents.
    stored.reserve(records.size() * 2);
    // Refers to stored itself, so each record sees the hashes that earlier ones added;
    // hashesForLeaf has returned before its results are appended.
    const HashReader read = [&](int64_t i) { return i < int64_t(stored.size()) ? stored[size_t(i)] : QByteArray(); };
    for (size_t n = 0; n < records.size(); ++n) {
        for (QByteArray &h : hashesForLeaf(int64_t(n), leafHash(records[n]), read))
            stored.push_back(std::move(h));
    }
    return stored;
}

// The first four bytes of the SHA-256 over name, line break, type byte and key. It binds the key
// to the name, so the same key under another name has another hash.
uint32_t keyHashOf(const QString &name, const QByteArray &publicKey)
{
    QByteArray data = name.toUtf8();
    data.append('\n').append(kEd25519Type).append(publicKey);
    return bigEndian32(sha256(data));
}

QByteArray verifierKeyText(const QString &name, const QByteArray &publicKey)
{
    QByteArray key;
    key.append(kEd25519Type).append(publicKey);
    // The hexadecimal number comes without leading zeros; they are put back because
    // parseVerifierKey demands exactly eight digits.
    return name.toUtf8() + '+' + QByteArray::number(keyHashOf(name, publicKey), 16).rightJustified(8, '0') + '+' +
           key.toBase64();
}

// Names stand before "+" in a verifier key and before a blank in a signature line, so either
// character inside a name would move the place where the parsers split.
bool isValidOrigin(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (c.isSpace() || c == QLatin1Char('+') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

bool parseVerifierKey(const QByteArray &input, VerifierKey *key, QString *why)
{
    QByteArray text = input;
    if (text.endsWith('\n'))
        text.chop(1);
    // The key's base64 may hold "+" itself: the name and hash end at the first two.
    const int first = text.indexOf('+');
    const int second = first < 0 ? -1 : text.indexOf('+', first + 1);
    const QList<QByteArray> parts = {text.left(first), text.mid(first + 1, second - first - 1), text.mid(second + 1)};
    // Checked before parts is used: without two "+" the pieces cut above mean nothing.
    if (second < 0)
        return fail(why, QStringLiteral("not a verifier key (name+hash+key)"));
    const QString name = QString::fromUtf8(parts[0]);
    if (!isValidOrigin(name) || name.toUtf8() != parts[0])
        return fail(why, QStringLiteral("the verifier key's name is not valid"));
    bool ok = false;
    const uint32_t hash = parts[1].toUInt(&ok, 16);
    if (parts[1].size() != 8 || !ok)
        return fail(why, QStringLiteral("the verifier key's hash is not 8 hex digits"));
    QByteArray raw;
    if (!decodeBase64(parts[2], &raw) || raw.size() != 1 + 32 || raw[0] != kEd25519Type)
        return fail(why, QStringLiteral("the verifier key is not an Ed25519 key"));
    const QByteArray publicKey = raw.mid(1);
    // The hash covers both name and key, so a slip in either of them shows up here.
    if (keyHashOf(name, publicKey) != hash)
        return fail(why, QStringLiteral("the verifier key's hash does not match its key"));
    key->name = name;
    key->keyHash = hash;
    key->publicKey = publicKey;
    return true;
}

QByteArray ed25519PublicKey(EVP_PKEY *key)
{
    if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
        return QByteArray();
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(raw), int(length));
}

QByteArray checkpointBody(const QString &origin, int64_t size, const QByteArray &root)
{
    // The final line break belongs to the signed bytes; signCheckpoint and parseCheckpoint both
    // rely on the body ending with it.
    return origin.toUtf8() + '\n' + QByteArray::number(qlonglong(size)) + '\n' + root.toBase64() + '\n';
}

QByteArray signCheckpoint(const QByteArray &body, const QString &name, EVP_PKEY *key)
{
    const QByteArray publicKey = ed25519PublicKey(key);
    if (publicKey.isEmpty())
        return QByteArray();
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    unsigned char signature[64];
    size_t length = sizeof signature;
    // Ed25519 takes no separate digest, hence the null one, and OpenSSL signs with it only in a
    // single call over the whole message, not in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char *>(body.constData()),
                       size_t(body.size())) != 1 ||
        length != sizeof signature)
        return QByteArray();
    const uint32_t hash = keyHashOf(name, publicKey);
    QByteArray blob;
    // The key hash goes in front of the signature, high byte first, as bigEndian32 reads it back
    // in parseCheckpoint.
    blob.append(char(hash >> 24)).append(char(hash >> 16)).append(char(hash >> 8)).append(char(hash));
    blob.append(reinterpret_cast<const char *>(signature), int(length));
    // The body already ends with a line break, so this one makes the blank line that separates it
    // from the signature.
    return body + '\n' + kSignatureLead + name.toUtf8() + ' ' + blob.toBase64() + '\n';
}

bool parseCheckpoint(const QByteArray &text, Checkpoint *checkpoint, QString *why)
{
    if (text.size() > 1 << 20 || !text.endsWith('\n') || !hasOnlyTextBytes(text))
        return fail(why, QStringLiteral("the checkpoint is not a signed note"));
    // The last blank line is the separator. The body keeps the first of the two line breaks (split
    // + 1), because it was signed with it, and the signatures start after the second (split + 2).
    const int split = text.lastIndexOf("\n\n");
    if (split < 0)
        return fail(why, QStringLiteral("the checkpoint has no signature"));
    // Filled here and copied out at the end, so a refused text leaves the caller's checkpoint
    // unchanged.
    Checkpoint c;
    c.body = text.left(split + 1);
    QList<QByteArray> lines = c.body.split('\n');
    lines.removeLast(); // after the last line break
    if (lines.size() < 3 || lines[0].isEmpty())
        return fail(why, QStringLiteral("the checkpoint has no origin, size and root lines"));
    c.origin = QString::fromUtf8(lines[0]);
    if (!parseSize(lines[1], &c.size))
        return fail(why, QStringLiteral("the checkpoint's tree size is not a decimal number"));
    if (!decodeBase64(lines[2], &c.root) || c.root.size() != kHashSize)
        return fail(why, QStringLiteral("the checkpoint's root is not a base64 SHA-256 hash"));
    // Further lines after the root are accepted and stay part of the signed body, but none may be
    // empty.
    for (int i = 3; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            return fail(why, QStringLiteral("the checkpoint has an empty line in its body"));
    }
    const QByteArray signatures = text.mid(split + 2);
    QList<QByteArray> signatureLines = signatures.split('\n');
    signatureLines.removeLast();
    if (signatureLines.isEmpty())
        return fail(why, QStringLiteral("the checkpoint has no signature"));
    for (const QByteArray &line : signatureLines) {
        if (!line.startsWith(kSignatureLead))
            return fail(why, QStringLiteral("the checkpoint has a malformed signature line"));
        const QByteArray rest = line.mid(kSignatureLead.size());
        const int blank = rest.indexOf(' ');
        QByteArray blob;
        // Four bytes of key hash and at least one of signature. The exact length of 64 is required
        // only in checkCheckpointSignature, for the key that is being checked.
        if (blank <= 0 || !decodeBase64(rest.mid(blank + 1), &blob) || blob.size() < 5)
            return fail(why, QStringLiteral("the checkpoint has a malformed signature line"));
        Checkpoint::Signature s;
        s.name = QString::fromUtf8(rest.left(blank));
        // One malformed line refuses the whole checkpoint, even if another line carries the
        // signature the caller looks for.
        if (!isValidOrigin(s.name))
            return fail(why, QStringLiteral("the checkpoint has a malformed signature line"));
        s.keyHash = bigEndian32(blob);
        s.signature = blob.mid(4);
        c.signatures.push_back(s);
    }
    *checkpoint = c;
    return true;
}

bool checkCheckpointSignature(const Checkpoint &checkpoint, const VerifierKey &key, QString *why)
{
    for (const Checkpoint::Signature &s : checkpoint.signatures) {
        // Signatures by other keys are passed over. The first one with this name and hash decides:
        // if it does not verify, later ones are not tried.
        if (s.name != key.name || s.keyHash != key.keyHash)
            continue;
        ossl::PKey publicKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                         reinterpret_cast<const unsigned char *>(key.publicKey.constData()),
                                                         size_t(key.publicKey.size())));
        ossl::MdCtx ctx(EVP_MD_CTX_new());
        if (!publicKey || !ctx || s.signature.size() != 64 ||
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1 ||
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(s.signature.constData()),
                             size_t(s.signature.size()),
                             reinterpret_cast<const unsigned char *>(checkpoint.body.constData()),
                             size_t(checkpoint.body.size())) != 1)
            return fail(why, QStringLiteral("the checkpoint's signature by %1 is not valid").arg(key.name));
        // A valid signature shows only that the key signed this body; the origin line inside it
        // must also be the key's own name.
        if (checkpoint.origin != key.name)
            return fail(why, QStringLiteral("the checkpoint's origin %1 is not the key's name %2")
                                 .arg(checkpoint.origin, key.name));
        return true;
    }
    return fail(why, QStringLiteral("the checkpoint has no signature by the key %1+%2")
                         .arg(key.name, QString::number(key.keyHash, 16).rightJustified(8, QLatin1Char('0'))));
}

QByteArray proofBundleJson(const ProofBundle &bundle)
{
    QJsonObject o;
    o[QStringLiteral("origin")] = bundle.origin;
    // JSON numbers are doubles here, exact for whole numbers up to 2^53, the same limit
    // parseProofBundle sets.
    o[QStringLiteral("index")] = double(bundle.index);
    // With their sizes: Qt 5 would stop a byte array's text at a NUL.
    o[QStringLiteral("record")] = QString::fromUtf8(bundle.record.constData(), bundle.record.size());
    QJsonArray proof;
    for (const QByteArray &h : bundle.inclusionProof)
        proof.append(QString::fromLatin1(h.toBase64()));
    o[QStringLiteral("inclusion_proof")] = proof;
    o[QStringLiteral("checkpoint")] = QString::fromUtf8(bundle.checkpoint.constData(), bundle.checkpoint.size());
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

bool parseProofBundle(const QByteArray &json, ProofBundle *bundle, QString *why)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return fail(why, QStringLiteral("the proof bundle is not a JSON object"));
    const QJsonObject o = doc.object();
    const QJsonValue origin = o.value(QStringLiteral("origin"));
    const QJsonValue index = o.value(QStringLiteral("index"));
    const QJsonValue record = o.value(QStringLiteral("record"));
    const QJsonValue proof = o.value(QStringLiteral("inclusion_proof"));
    const QJsonValue checkpoint = o.value(QStringLiteral("checkpoint"));
    // A member that is absent comes back as an undefined value and fails these type tests, so one
    // check covers both cases.
    if (!origin.isString() || !index.isDouble() || !record.isString() || !proof.isArray() || !checkpoint.isString())
        return fail(why, QStringLiteral("the proof bundle lacks origin, index, record, inclusion_proof or checkpoint"));
    const double i = index.toDouble();
    // The range is tested first because converting a double outside int64_t is undefined; the last
    // comparison refuses fractions such as 2.5.
    if (i < 0 || i > 9007199254740992.0 || i != double(int64_t(i)))
        return fail(why, QStringLiteral("the proof bundle's index is not a record number"));
    ProofBundle b;
    b.origin = origin.toString();
    b.index = int64_t(i);
    // The leaf hash is taken over these exact bytes, so the record travels as a text and not as a
    // nested object that could be written out differently.
    b.record = record.toString().toUtf8();
    b.checkpoint = checkpoint.toString().toUtf8();
    const QJsonArray hashes = proof.toArray();
    // No path in a tree whose size fits int64_t is longer than this, so the limit only bounds the
    // work.
    if (hashes.size() > 64)
        return fail(why, QStringLiteral("the proof bundle's inclusion proof is too long"));
    for (const QJsonValue &h : hashes) {
        QByteArray raw;
        if (!h.isString() || !decodeBase64(h.toString().toLatin1(), &raw) || raw.size() != kHashSize)
            return fail(why, QStringLiteral("the proof bundle's inclusion proof holds a value that is no hash"));
        b.inclusionProof.push_back(raw);
    }
    *bundle = b;
    return true;
}

// Gives three separate verdicts: the record names the image, the key signed the checkpoint, and
// the record lies under the checkpoint's root. Each leaves a gap that the others close, so a
// caller must require all three.
ProofVerdict checkProofBundle(const ProofBundle &bundle, const QByteArray &imageSha256Hex, const VerifierKey &key)
{
    ProofVerdict v;
    const QJsonDocument record = QJsonDocument::fromJson(bundle.record);
    const QString recorded = record.object().value(QStringLiteral("sha256")).toString();
    // Only the caller's digest is put in lower case; a record that writes its own in capitals does
    // not match.
    v.record.ok = record.isObject() && !recorded.isEmpty() && recorded.toLatin1() == imageSha256Hex.toLower();
    v.record.detail = recorded.isEmpty() ? QStringLiteral("the record names no image")
                      : v.record.ok      ? QStringLiteral("record %1 names this image").arg(bundle.index)
                                         : QStringLiteral("record %1 names another image (sha256 %2)")
                                          .arg(QString::number(bundle.index), recorded);

    Checkpoint checkpoint;
    QString why;
    if (!parseCheckpoint(bundle.checkpoint, &checkpoint, &why)) {
        v.checkpoint.detail = why;
        // Without a checkpoint there is no root to compare with, so inclusion fails for the same
        // reason.
        v.inclusion.detail = why;
        return v;
    }
    v.checkpoint.ok = checkCheckpointSignature(checkpoint, key, &why);
    // The bundle's own origin member is not covered by the signature, so it has to agree with the
    // signed one.
    if (v.checkpoint.ok && checkpoint.origin != bundle.origin) {
        v.checkpoint.ok = false;
        why = QStringLiteral("the bundle's origin %1 is not the checkpoint's").arg(bundle.origin);
    }
    v.checkpoint.detail =
        v.checkpoint.ok ? QStringLiteral("signed by %1, tree size %2").arg(key.name).arg(checkpoint.size) : why;

    // Worked out even if the signature check failed, so a good inclusion verdict alone says
    // nothing about who vouches for the root.
    const QByteArray root =
        rootFromInclusion(bundle.index, checkpoint.size, leafHash(bundle.record), bundle.inclusionProof);
    v.inclusion.ok = !root.isEmpty() && root == checkpoint.root;
    v.inclusion.detail = v.inclusion.ok ? QStringLiteral("record %1 of %2 leads to the checkpoint's root")
                                              .arg(bundle.index)
                                              .arg(checkpoint.size)
                                        : QStringLiteral("the inclusion proof of record %1 does not lead to the "
                                                         "checkpoint's root")
                                              .arg(bundle.index);
    return v;
}

} // namespace signlog
