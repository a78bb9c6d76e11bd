/*
 * Checks an image against its own header and the trust anchors given, and collects the outcome as
 * a Report of named checks. verifySource() reads the header, makes one threaded pass over the
 * payload and then runs the checks in a fixed order, because later ones read what earlier ones
 * left in the report: findSigningKey() sets the unsigned mark and the algorithm, and
 * checkKeyHash() the hashes that checkAnchors() compares. scanPayload() makes the payload pass
 * alone, for a caller that hands its result to verifySource(). checkPrepared() and requireAnchor()
 * work on a finished report and find checks by name, so those names must stay in step.
 */
#include "image_check.h"

#include "byteio.h"
#include "chunk_ring.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "filewriter.h"
#include "hash_table.h"
#include "image_layout.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace imagecheck {

namespace {

std::string hex(uint64_t value)
{
    return "0x" + ByteReader::hex(static_cast<size_t>(value));
}

template <size_t N>
bool allZero(const std::array<uint8_t, N> &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

template <size_t N>
QByteArray toBytes(const std::array<uint8_t, N> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(N));
}

// Gives 0 for an algorithm code without a known curve; checkSignature() reports that case before
// it tries to build a key.
int nidOf(uint32_t algorithm)
{
    const Curve *curve = knownCurveOf(algorithm);
    return curve != nullptr ? curve->nid : 0;
}

const char *curveLabel(uint32_t algorithm)
{
    return curveOf(algorithm).label;
}

void add(Report &r, const char *name, Verdict verdict, const std::string &detail)
{
    r.checks.push_back({name, verdict, detail});
}

std::string describeChain(const image::Version2Header &v2)
{
    std::string text;
    auto part = [&text](const char *what, size_t offset, uint32_t size) {
        if (!text.empty())
            text += ", ";
        text += std::string(what) + " at " + hex(offset) + " (" + std::to_string(size) + " bytes)";
    };
    if (v2.authentication)
        part("authentication", v2.authentication->offset, v2.authentication->size.value);
    if (v2.fsblEncryption)
        part("FSBL encryption", v2.fsblEncryption->offset, v2.fsblEncryption->size.value);
    if (v2.padding)
        part("padding", v2.padding->offset, v2.padding->size.value);
    return text;
}


// AES-128-CBC without padding removal: the payload is the zero-padded plain
// payload's ciphertext, with the final padding block dropped. Decrypting and
// hashing the plaintext are two steps, so that they may run on two threads
// (each step on one thread at a time).
class PayloadDecryption {
public:
    // The secret must hold 16 bytes, as its length is not looked at here. Any step that fails
    // leaves cipherOk_ or hashOk_ false, and finish() then returns an empty hash.
    PayloadDecryption(const QByteArray &secret, uint32_t derivationConstant, const std::array<uint8_t, 16> &iv)
        : ctx_(EVP_CIPHER_CTX_new()), md_(EVP_MD_CTX_new())
    {
        imagelib::CollectingSink quiet; // a failure is ok_, reported as the check's verdict
        Crypto crypto(quiet);
        uint8_t key[16] = {};
        cipherOk_ = crypto.getFsblEncryptionKey_AES_CMAC(reinterpret_cast<const uint8_t *>(secret.constData()),
                                                         derivationConstant, key) == 16 &&
                    ctx_ && EVP_DecryptInit_ex(ctx_.get(), EVP_aes_128_cbc(), nullptr, key, iv.data()) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
        hashOk_ = md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1;
        OPENSSL_cleanse(key, sizeof key);
    }

    // Decrypts one chunk (a multiple of 16 bytes) into out, which has room
    // for length + 16 bytes; *written receives the plaintext's length.
    bool decrypt(const uint8_t *data, size_t length, uint8_t *out, size_t *written)
    {
        // Stays 0 when an earlier failure skips the call, so *written is defined in that case too.
        int n = 0;
        cipherOk_ = cipherOk_ && EVP_DecryptUpdate(ctx_.get(), out, &n, data, static_cast<int>(length)) == 1;
        *written = static_cast<size_t>(n);
        return cipherOk_;
    }
    // Adds decrypted bytes to the plaintext's hash.
    void hash(const uint8_t *plain, size_t length)
    {
        hashOk_ = hashOk_ && EVP_DigestUpdate(md_.get(), plain, length) == 1;
        total_ += length;
    }
    // To be called once both steps have ended. Without padding removal the plaintext is as long as
    // the ciphertext, so a total other than expected means that chunks are missing, and the result
    // is empty. Otherwise it is the first kPlainHashSize bytes of the SHA-256, the length that
    // checkFsbl() compares with the header's Plain hash.
    QByteArray finish(uint64_t expected)
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!cipherOk_ || !hashOk_ || total_ != expected || EVP_DigestFinal_ex(md_.get(), md, &n) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(layout::fsbl::kPlainHashSize));
    }

private:
    ossl::CipherCtx ctx_;
    ossl::MdCtx md_;
    // One mark for each step: decrypt() touches only the cipher and cipherOk_, hash() only the
    // digest, hashOk_ and total_. That is what lets the two run on two threads without a lock; a
    // shared mark would be a data race.
    bool cipherOk_ = false;
    bool hashOk_ = false;
    uint64_t total_ = 0;
};

// The payload pass over [headerSize, headerSize + payload); head holds the
// header's bytes as read. A pipeline of chunks: one thread reads the payload,
// and this one hashes the signed region while others sum it and, when the
// secret is known, decrypt it and hash (and hand on) the plaintext.
PayloadScan runPass(const uint8_t *head, size_t headerSize, uint64_t payload, const image::FsblEncryptionHeader *fsbl,
                    const Anchors &anchors, const ReadAt &read, const PlainOut &plainOut)
{
    PayloadScan pass;
    pass.headerSize = headerSize;
    // When one of these conditions does not hold, the pass still gives the checksum and the
    // digest. checkFsbl() tests the key size, the secret and the block multiple again to report
    // the reason.
    const bool decrypting = fsbl != nullptr && fsbl->keySize.value == layout::fsbl::kKeySizeBits && anchors.hasSecret &&
                            payload % layout::fsbl::kBlockSize == 0;
    std::unique_ptr<PayloadDecryption> decryption;
    // The header's Plain hash is also the IV of the CBC decryption.
    if (decrypting)
        decryption.reset(new PayloadDecryption(anchors.secret, fsbl->derivationConstant.value, fsbl->plainHash.bytes));
    ossl::MdCtx md(EVP_MD_CTX_new());
    // The signed region begins inside the header, so the header's tail goes into the digest here,
    // before the first payload chunk; the other order would give another digest.
    bool mdOk = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(md.get(), head + layout::kSignedRegionStart, headerSize - layout::kSignedRegionStart) == 1;

    // A payload smaller than a ring chunk gets slots of just its own size.
    const size_t chunkSize = static_cast<size_t>(std::min<uint64_t>(payload, chunks::kRingChunk));
    // The last argument is the number of readers, and each has a fixed index: 0 is the digest on
    // this thread, 1 the checksum, 2 the decryption. A stage added here needs its own index and a
    // higher count.
    chunks::ChunkRing stored(chunks::kRingSlots, chunkSize, decrypting ? 3 : 2);
    // A slot has one block more than a chunk, the room that decrypt() asks for. Its readers are 0
    // for the plaintext's hash and 1 for plainOut, when there is one.
    chunks::ChunkRing plain(chunks::kRingSlots, decrypting ? chunkSize + layout::fsbl::kBlockSize : 0,
                            plainOut ? 2 : 1);
    auto reading = std::async(std::launch::async, [&] { return chunks::feedRing(read, headerSize, payload, stored); });
    auto summing = chunks::consume(stored, 1, [&](const uint8_t *data, size_t n) { pass.checksum += layout::checksum(data, n); });
    std::future<void> decrypted, plainHashed, plainHandedOn;
    // False from the start without decryption, which keeps finish() below from being called on a
    // null decryption.
    bool cipherOk = decrypting;
    if (decrypting) {
        decrypted = std::async(std::launch::async, [&] {
            const uint8_t *data = nullptr;
            size_t n = 0;
            while (cipherOk && stored.next(2, &data, &n)) {
                uint8_t *out = plain.acquire();
                size_t written = 0;
                // No slot to write to counts as a failed decryption, just like an error of the
                // cipher. The loop then ends, as later CBC chunks would be of no use.
                cipherOk = out != nullptr && decryption->decrypt(data, n, out, &written);
                if (cipherOk)
                    plain.publish(written);
            }
            // The readers of plain learn here that no more comes: close() when no chunk failed,
            // stop() after a failure.
            if (cipherOk)
                plain.close();
            else
                plain.stop();
            // Let the other stages go on without this one.
            while (stored.next(2, &data, &n)) {
            }
        });
        plainHashed = chunks::consume(plain, 0, [&](const uint8_t *data, size_t n) { decryption->hash(data, n); });
        if (plainOut)
            plainHandedOn = chunks::consume(plain, 1, [&](const uint8_t *data, size_t n) {
                // After the first refusal plainOut is not called again, but the chunks are still
                // taken, so the hashing of the plaintext goes on to the end.
                if (pass.plainOutOk)
                    pass.plainOutOk = plainOut(data, n);
            });
    }
    const uint8_t *data = nullptr;
    size_t n = 0;
    // The loop runs to the end of the payload even when the digest has failed, because the other
    // readers share this ring and still need their chunks.
    while (stored.next(0, &data, &n))
        mdOk = mdOk && EVP_DigestUpdate(md.get(), data, n) == 1;
    // The other threads write pass.checksum, pass.plainOutOk and cipherOk through references, so
    // these may be read only after the waits below. The rings and the decryption are locals too,
    // and must outlive the threads.
    pass.read = reading.get();
    summing.get();
    // A stage that was not started has an invalid future, on which get() must not be called.
    for (std::future<void> *stage : {&decrypted, &plainHashed, &plainHandedOn}) {
        if (stage->valid())
            stage->get();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (mdOk && EVP_DigestFinal_ex(md.get(), digest, &digestLength) == 1)
        pass.regionDigest = QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(digestLength));
    if (cipherOk) {
        // Passing the whole payload length makes a pass cut short by a read error give an empty
        // hash instead of the hash of a part.
        pass.plainHash = decryption->finish(payload);
        pass.decryptOk = !pass.plainHash.isEmpty();
    }
    return pass;
}

// A table of fewer than eight keys has two table hashes in use: key_generator
// hashes the image's entries, image_signer's token run all eight slots. A hash
// file may hold either; the check says which one it matched.
void checkShortTableHash(Report &r, const QByteArray &hash, size_t keys, const std::string &given)
{
    const std::string entries = "the image's table hash over its " + std::to_string(keys) +
                                (keys == 1 ? " key hash entry" : " key hash entries");
    // The hash over the image's own entries is tried first. When neither matches, hashMatch is
    // left as it was and the failed check tells the result.
    if (hash == r.anchor) {
        r.hashMatch = HashMatch::Entries;
        add(r, "hash anchor", Verdict::Pass, entries + " (as key_generator writes it) matches " + given);
    } else if (hash == r.anchorAllSlots) {
        r.hashMatch = HashMatch::AllSlots;
        add(r, "hash anchor", Verdict::Pass,
            "the image's table hash over all eight slots (as image_signer's token run writes it) matches " + given);
    } else {
        add(r, "hash anchor", Verdict::Fail,
            given + " matches neither " + entries + " nor the one over all eight slots");
    }
}

} // namespace

// Makes the payload pass without judging anything. A result with read false means that there was
// no complete header to start from, or that reading failed.
PayloadScan scanPayload(uint64_t size, const ReadAt &read, const Anchors &anchors, const PlainOut &plainOut)
{
    // At most one version 2 header is read, since the version is not known yet; a smaller file
    // gives a shorter buffer.
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, layout::v2::kHeaderSize)));
    PayloadScan none;
    none.read = false;
    if (head.empty() || !read(0, head.data(), head.size()))
        return none;
    const image::ParsedImage p = image::parseImage(head.data(), head.size());
    const size_t headerSize = p.headerSize();
    // The last test also keeps size - headerSize below from wrapping around to a huge payload
    // length.
    if (!p.base || headerSize == 0 || size < headerSize)
        return none;
    const image::FsblEncryptionHeader *fsbl = p.v2 && p.v2->fsblEncryption ? &*p.v2->fsblEncryption : nullptr;
    return runPass(head.data(), headerSize, size - headerSize, fsbl, anchors, read, plainOut);
}

const char *verdictName(Verdict v)
{
    switch (v) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Fail:
        return "fail";
    default:
        return "not applicable";
    }
}

// A check that is not applicable does not count against the image. usable is tested as well
// because an image given up early may have no failed check at all.
bool Report::passed() const
{
    return usable && firstFailure() == nullptr;
}

// Checks stand in the order they were made, so this is the earliest failure. The pointer goes into
// checks and is good only until that list changes.
const Check *Report::firstFailure() const
{
    for (const Check &c : checks) {
        if (c.verdict == Verdict::Fail)
            return &c;
    }
    return nullptr;
}

// The order of the cases matters: error and failures go first, so the sentences that call an image
// valid are reached only when no check failed.
std::string Report::summary() const
{
    if (!usable)
        return error;
    if (const Check *f = firstFailure())
        return "image does not verify: " + f->name + ": " + f->detail;
    if (isUnsigned)
        return "unsigned image, every check passed";
    if (!anchorChecked)
        return "signature valid, key not checked against a trusted anchor";
    return "signature valid, key matches the trusted anchor";
}

namespace {

// The header, as far as the file has one: read, parsed, its magic, version
// and size checked. False when the checks stop here (r says why).
bool checkHeader(uint64_t size, const ReadAt &read, std::vector<uint8_t> &head, Report &r)
{
    head.resize(static_cast<size_t>(std::min<uint64_t>(size, layout::v2::kHeaderSize)));
    if (!head.empty() && !read(0, head.data(), head.size())) {
        r.error = "cannot read the image";
        return false;
    }
    const uint8_t *data = head.data();
    r.parsed = image::parseImage(data, head.size());
    // The parser has seen only the first bytes, so the real file size is filled in afterwards.
    r.parsed.fileSize = static_cast<size_t>(size);
    const image::ParsedImage &p = r.parsed;

    // The size is tested before the bytes, since a file of fewer than four bytes has too little in
    // the buffer to compare.
    const bool magicOk = size >= layout::kMagicSize && std::equal(layout::kMagic, layout::kMagic + 4, data);
    if (!magicOk) {
        r.error = size < layout::kMagicSize ? "not an image: the file has " + std::to_string(size) + " bytes"
                                            : "not an image: no VELK magic at offset 0";
        return false;
    }
    if (!p.base) {
        r.error = p.error;
        return false;
    }
    add(r, "magic", Verdict::Pass, "VELK (0x56454c4b)");

    // Usable with a failed check, so summary() says that the image does not verify rather than
    // giving an error. The checks stop all the same, because the layout behind an unknown version
    // cannot be told.
    if (p.version == image::HeaderVersion::Unknown) {
        r.usable = true;
        add(r, "header version", Verdict::Fail, "unknown header version " + hex(p.base->headerVersion.value));
        return false;
    }
    const bool v1 = p.version == image::HeaderVersion::V1;
    add(r, "header version", Verdict::Pass, hex(p.base->headerVersion.value) + (v1 ? " (version 1)" : " (version 2)"));

    const size_t headerSize = p.headerSize();
    // verifySource() subtracts the header size from the file size right after this function, and
    // relies on this test for a result that does not wrap.
    if (size < headerSize) {
        r.error = "truncated image: the file has " + hex(size) + " bytes, a version " + (v1 ? "1" : "2") +
                  " header needs " + hex(headerSize);
        return false;
    }
    // A version 2 image with a parse error goes on from here: findSigningKey() reports it as a
    // failed extension chain, and the size and checksum are still checked.
    if (v1 && !p.ok()) { // a complete v1 header always parses
        r.error = p.error;
        return false;
    }
    r.usable = true;
    return true;
}

void checkSizeAndChecksum(Report &r, uint64_t payload, const PayloadScan &pass)
{
    const image::ParsedImage &p = r.parsed;
    // The field has 32 bits and payload 64, and they are compared as 64-bit values: a payload of 4
    // GiB and 16 bytes does not pass for a field of 16.
    const uint32_t sizeField = p.base->size.value;
    if (sizeField == payload)
        add(r, "size", Verdict::Pass, hex(sizeField) + " bytes of payload after the " + std::to_string(p.headerSize()) + "-byte header");
    else
        add(r, "size", Verdict::Fail, "Size field is " + hex(sizeField) + ", the file holds " + hex(payload) + " bytes of payload");

    const uint32_t sum = pass.checksum;
    if (sum == p.base->checksum.value)
        add(r, "checksum", Verdict::Pass, hex(sum));
    else
        add(r, "checksum", Verdict::Fail, "Checksum field is " + hex(p.base->checksum.value) + ", the payload sums to " + hex(sum));
}

// Where the image names its signing key, and whether its extension chain
// (version 2) reads: sets the unsigned mark and the algorithm.
struct SigningKey {
    // Both pointers go into the report's parsed image, so they hold only while that report stays
    // in place. A null publicKey means that there is no key field to read, a null auth that there
    // is no key hash table, as in version 1.
    const std::array<uint8_t, 64> *publicKey = nullptr;
    const image::AuthenticationHeader *auth = nullptr;
    bool chainOk = true;
};

SigningKey findSigningKey(Report &r)
{
    const image::ParsedImage &p = r.parsed;
    const uint32_t flags = p.base->flags.value;
    SigningKey k;
    // Version 1 has its key in the fixed header and no extensions, so no chain check is added and
    // chainOk stays true.
    if (p.version == image::HeaderVersion::V1) {
        r.isUnsigned = layout::isUnsignedByFlags(1, flags);
        k.publicKey = &p.v1->publicKey.bytes;
        r.algorithm = p.v1->ecdsaAlgorithm.value;
        return k;
    }
    if (p.v2 && p.v2->authentication)
        k.auth = &*p.v2->authentication;
    // The first problem found is the one reported. The parse error must come first, as the tests
    // behind it read p.v2, and so does describeChain(), which is called only when no problem was
    // found.
    std::string problem;
    if (!p.ok())
        problem = p.error;
    else if (!(flags & layout::v2::kFlagPadding))
        problem = "extension flags " + hex(flags) + " lack the padding bit 31";
    else if (p.v2->extensionsLength.value != layout::v2::kExtensionsLength)
        problem = "Extensions length is " + hex(p.v2->extensionsLength.value) + ", expected 0x180";
    else if ((flags & layout::v2::kFlagFsblEncryption) && !(flags & layout::v2::kFlagAuthentication))
        problem = "FSBL encryption header without authentication header";
    k.chainOk = problem.empty();
    add(r, "extension chain", k.chainOk ? Verdict::Pass : Verdict::Fail, k.chainOk ? describeChain(*p.v2) : problem);
    r.isUnsigned = layout::isUnsignedByFlags(2, flags);
    // Taken even when the chain has a problem: if the authentication header itself was parsed, the
    // signature and the key hash are still checked and reported.
    if (k.auth != nullptr) {
        k.publicKey = &k.auth->publicKey.bytes;
        r.algorithm = k.auth->ecdsaAlgorithm.value;
    }
    return k;
}

// Signature over [0x48, end) with the image's own key.
void checkSignature(Report &r, const SigningKey &k, const QByteArray &regionDigest, uint64_t size)
{
    const image::ParsedImage &p = r.parsed;
    const std::string region = "0x48.." + hex(size);
    if (r.isUnsigned) {
        // An image marked unsigned must carry zeros in both fields. Otherwise a signed image whose
        // flags were changed would pass as an unsigned one.
        const bool zero = allZero(p.base->signature.bytes) && (k.publicKey == nullptr || allZero(*k.publicKey));
        if (zero)
            add(r, "signature", Verdict::Pass, "unsigned image: signature and public key are zero");
        else
            add(r, "signature", Verdict::Fail, "the flags mark the image unsigned, but it carries a signature or a public key");
        return;
    }
    if (k.publicKey == nullptr) {
        add(r, "signature", Verdict::Fail, k.chainOk ? "the image carries no public key" : "not checked: the extension chain is unreadable");
        return;
    }
    // Tested before the key is built, so an unknown code is reported as such and not as an
    // unusable key.
    if (nidOf(r.algorithm) == 0) {
        add(r, "signature", Verdict::Fail, "unknown ECDSA algorithm " + std::to_string(r.algorithm));
        return;
    }
    QString why;
    const ossl::PKey key = publicKeyFromXY(nidOf(r.algorithm), toBytes(*k.publicKey), why);
    if (!key) {
        add(r, "signature", Verdict::Fail, std::string("the image's public key is unusable: ") + why.toStdString());
    } else if (allZero(p.base->signature.bytes)) {
        // checkPrepared() compares the detail with this very constant to tell an image still
        // waiting for its signature from a damaged one. The key was tested before, so an unusable
        // key is reported even when the signature is empty.
        add(r, "signature", Verdict::Fail, kEmptySignatureDetail);
    } else {
        const int ok = verifyDigestSignature(key.get(), regionDigest, toBytes(p.base->signature.bytes));
        // Only 1 means valid; any other value, whatever its cause, fails the check.
        if (ok == 1)
            add(r, "signature", Verdict::Pass, std::string("valid ") + curveLabel(r.algorithm) + " signature over " + region + " with the image's public key");
        else
            add(r, "signature", Verdict::Fail, std::string("invalid ") + curveLabel(r.algorithm) + " signature over " + region);
    }
}

// The signing key's entry in the key hash table, and the trust anchor values.
void checkKeyHash(Report &r, const SigningKey &k)
{
    // Leaves r.anchor empty, which checkAnchors() reports as nothing to compare when a hash was
    // given.
    if (r.isUnsigned || k.publicKey == nullptr)
        return;
    if (k.auth == nullptr) {
        // Version 1 has no table: its anchor is the SHA-256 of the 64 key bytes alone, without an
        // algorithm code in front.
        r.anchor = sha256(k.publicKey->data(), k.publicKey->size());
        return;
    }
    const image::AuthenticationHeader *auth = k.auth;
    const uint32_t index = auth->keyIndex.value;
    // The algorithm code is part of the hash, so the same key bytes under another algorithm do not
    // match the entry.
    const QByteArray expected = hashtable::entry(r.algorithm, toBytes(*k.publicKey));
    if (expected == toBytes(auth->keyHashes[index]))
        add(r, "key hash", Verdict::Pass, "entry " + std::to_string(index) + " of " + std::to_string(auth->keyHashes.size()) + " is the hash of the signing key");
    else
        add(r, "key hash", Verdict::Fail, "entry " + std::to_string(index) + " is not SHA-256(algorithm || signing key)");
    // Two links are needed: the check above ties the signing key to its entry, and this hash ties
    // the entries to the trust anchor. It is made from the entries as they stand in the image,
    // even when the first link has failed.
    QByteArray entries;
    for (const image::Digest &d : auth->keyHashes)
        entries += toBytes(d);
    r.anchor = sha256(entries);
    // For a full table anchorAllSlots stays empty, and checkAnchors() takes that as the sign that
    // there is one table hash to compare.
    if (auth->keyHashes.size() < static_cast<size_t>(hashtable::kEntries)) {
        // The slots after Key number hold the entries of zero keys, as
        // image_signer's token run lays out its table before hashing it.
        QVector<QByteArray> slotHashes = hashtable::createHashTable(r.algorithm, {});
        // With three keys, slots 0 to 2 take the image's entries and slots 3 to 7 keep those of
        // zero keys.
        for (size_t i = 0; i < auth->keyHashes.size(); ++i)
            slotHashes[static_cast<int>(i)] = toBytes(auth->keyHashes[i]);
        r.anchorAllSlots = hashtable::calculateTableHashValue(slotHashes, hashtable::kEntries);
    }
}

// The FSBL payload, decrypted when the secret is known.
void checkFsbl(Report &r, const image::FsblEncryptionHeader *fsbl, const Anchors &anchors, uint64_t payload,
               const PayloadScan &pass)
{
    // A secret without an encryption header is a failure and not a remark: the caller expects an
    // encrypted image, and this is not one.
    if (fsbl == nullptr) {
        if (anchors.hasSecret)
            add(r, "fsbl encryption", Verdict::Fail, "an encryption secret was given, but the image carries no FSBL encryption header");
        return;
    }
    // These first cases are the ones in which runPass() does not decrypt, so the cases after them
    // can rely on a decryption having been tried.
    if (fsbl->keySize.value != layout::fsbl::kKeySizeBits) {
        add(r, "fsbl encryption", Verdict::Fail, "Key size is " + std::to_string(fsbl->keySize.value) + ", expected 128");
    } else if (!anchors.hasSecret) {
        add(r, "fsbl encryption", Verdict::NotApplicable, "payload not decrypted: no encryption secret given");
    } else if (payload % layout::fsbl::kBlockSize != 0) {
        add(r, "fsbl encryption", Verdict::Fail, "the encrypted payload is " + hex(payload) + " bytes, not a multiple of 16");
    } else if (!pass.plainOutOk) {
        // Comes before the comparison, so that a matching hash cannot hide that the plaintext was
        // not handed on in full.
        add(r, "fsbl encryption", Verdict::Fail, "the decrypted payload could not be written");
    } else if (pass.decryptOk && pass.plainHash == toBytes(fsbl->plainHash.bytes)) {
        add(r, "fsbl encryption", Verdict::Pass, "the decrypted payload (" + std::to_string(payload) + " bytes) matches the Plain hash");
        // Set only after the hash matched; verifyImage() gives out the plaintext on this mark
        // alone.
        r.decrypted = true;
    } else {
        add(r, "fsbl encryption", Verdict::Fail, "the decrypted payload does not match the Plain hash (wrong secret or damaged payload)");
    }
}

// The signing key against the trust anchors given.
void checkAnchors(Report &r, const Anchors &anchors, const SigningKey &k)
{
    const std::array<uint8_t, 64> *publicKey = k.publicKey;
    const bool hasKey = !r.isUnsigned && publicKey != nullptr;
    // The curve is compared before the bytes, because the same 64 bytes on another curve are
    // another key. A given key without one in the image is a failure, so a requested comparison is
    // not passed over in silence.
    if (anchors.hasPublicKey) {
        if (!hasKey)
            add(r, "public key anchor", Verdict::Fail, "the image carries no signing key to compare");
        else if (anchors.publicKeyNid != nidOf(r.algorithm))
            add(r, "public key anchor", Verdict::Fail, std::string("the given public key is not on the image's curve, ") + curveLabel(r.algorithm));
        else if (anchors.publicKey == toBytes(*publicKey))
            add(r, "public key anchor", Verdict::Pass, "the signing key is the given public key");
        else
            add(r, "public key anchor", Verdict::Fail, "the signing key is not the given public key");
    }
    // Has the same check name as the comparison above; with both anchors given the report holds
    // two such checks, and both must pass.
    if (anchors.hasPublicKeyHash) {
        if (!hasKey)
            add(r, "public key anchor", Verdict::Fail, "the image carries no signing key to compare");
        else if (anchors.publicKeyHash == sha256(publicKey->data(), publicKey->size()))
            add(r, "public key anchor", Verdict::Pass, "the signing key's hash (SHA-256 of X || Y) is the given public key hash");
        else
            add(r, "public key anchor", Verdict::Fail, "the signing key's hash (SHA-256 of X || Y) is not the given public key hash");
    }
    if (anchors.hasHash) {
        const bool v1 = r.parsed.version == image::HeaderVersion::V1;
        const char *what = v1 ? "public key hash" : "table hash";
        const std::string given = anchors.hashGivenAsHex ? "the given hash" : "the given hash file";
        // The cases build on each other: an empty anchor means no key was read, and a filled
        // anchorAllSlots comes only from an authentication header, so k.auth is not null in the
        // second case.
        if (r.anchor.isEmpty())
            add(r, "hash anchor", Verdict::Fail, std::string("the image carries no ") + what + " to compare");
        else if (!r.anchorAllSlots.isEmpty())
            checkShortTableHash(r, anchors.hash, k.auth->keyHashes.size(), given);
        else if (anchors.hash == r.anchor) {
            add(r, "hash anchor", Verdict::Pass, std::string("the image's ") + what + " matches " + given);
            // Version 1 has no table, so its match is not put down as one of the two kinds of
            // table hash.
            r.hashMatch = v1 ? HashMatch::None : HashMatch::Entries;
        } else
            add(r, "hash anchor", Verdict::Fail, std::string("the image's ") + what + " does not match " + given);
    }
    // Says that a comparison was asked for, not that it succeeded; summary() reads it only after
    // it has ruled out failed checks.
    r.anchorChecked = anchors.hasPublicKey || anchors.hasPublicKeyHash || anchors.hasHash;
    if (!r.anchorChecked && hasKey)
        add(r, "trust anchor", Verdict::NotApplicable, "key not checked against a trusted anchor (give -pubk or -hash)");
}

} // namespace

// A pass handed in as scanned is used only when its header size agrees, and plainOut is then not
// called. It must have been made over the same bytes and with the same anchors, since its
// decrypted hash depends on the secret.
Report verifySource(uint64_t size, const ReadAt &read, const Anchors &anchors, const PlainOut &plainOut,
                    const PayloadScan *scanned)
{
    Report r;
    std::vector<uint8_t> head;
    if (!checkHeader(size, read, head, r))
        return r;
    const image::ParsedImage &p = r.parsed;
    const size_t headerSize = p.headerSize();
    const uint64_t payload = size - headerSize;
    const image::FsblEncryptionHeader *fsbl = p.v2 && p.v2->fsblEncryption ? &*p.v2->fsblEncryption : nullptr;

    // One pass over the payload: checksum, the signed region's digest and,
    // when the secret is known, the decrypted payload's hash; or the pass the
    // caller made over the same bytes.
    const PayloadScan pass = scanned != nullptr && scanned->headerSize == headerSize
                                 ? *scanned
                                 : runPass(head.data(), headerSize, payload, fsbl, anchors, read, plainOut);
    // After a read error the checksum and digest cover only part of the payload. The checks are
    // skipped, so that an input error is not reported as a damaged image.
    if (!pass.read) {
        r.usable = false;
        r.error = "cannot read the image's payload";
        return r;
    }
    checkSizeAndChecksum(r, payload, pass);
    const SigningKey key = findSigningKey(r);
    checkSignature(r, key, pass.regionDigest, size);
    checkKeyHash(r, key);
    checkFsbl(r, fsbl, anchors, payload, pass);
    checkAnchors(r, anchors, key);
    return r;
}

// Holds the descriptor's number and does not own it: fd must stay open as long as the reader is in
// use. Each read names its offset, so the file position plays no part.
ReadAt fileReader(int fd)
{
    return [fd](uint64_t offset, uint8_t *buffer, size_t length) { return fileio::readFullyAt(fd, offset, buffer, length); };
}

Report verifyFile(int fd, uint64_t size, const Anchors &anchors, const PlainOut &plainOut)
{
    return verifySource(size, fileReader(fd), anchors, plainOut);
}

// Shared between the HashingReader and the readers it gave out, so a reader may outlive the
// object. The lock covers hashed, inOrder and md, as the header and the payload may be read on
// different threads.
struct HashingReader::State {
    ReadAt read;
    uint64_t size = 0;
    uint64_t hashed = 0; // bytes [0, hashed) are in the hash
    // Once false it stays false, after a gap as after a digest error, and sha256() then returns an
    // empty value.
    bool inOrder = true;
    ossl::MdCtx md{EVP_MD_CTX_new()};
    std::mutex lock;
};

HashingReader::HashingReader(ReadAt read, uint64_t size) : state_(std::make_shared<State>())
{
    state_->read = std::move(read);
    state_->size = size;
    state_->inOrder = state_->md && EVP_DigestInit_ex(state_->md.get(), EVP_sha256(), nullptr) == 1;
}

ReadAt HashingReader::reader()
{
    const std::shared_ptr<State> s = state_;
    return [s](uint64_t offset, uint8_t *buffer, size_t length) {
        if (!s->read(offset, buffer, length))
            return false;
        // Taken after the read, so a slow read does not hold up others; only the bookkeeping of
        // the hash is serialized.
        const std::lock_guard<std::mutex> guard(s->lock);
        if (offset > s->hashed) {
            s->inOrder = false; // a gap: the hash would skip bytes
        } else if (s->inOrder && offset + length > s->hashed) {
            // Bytes read before are not hashed twice. With hashed at 512, a read of 512 bytes at
            // 256 skips 256, adds bytes 512 to 767 and moves hashed to 768. Such overlaps occur
            // when the header is shorter than the first read, since the payload is then read from
            // the header's end.
            const size_t skip = static_cast<size_t>(s->hashed - offset);
            s->inOrder = EVP_DigestUpdate(s->md.get(), buffer + skip, length - skip) == 1;
            s->hashed = offset + length;
        }
        return true;
    };
}

QByteArray HashingReader::sha256() const
{
    const std::lock_guard<std::mutex> guard(state_->lock);
    // A verification that stopped at the header has not read the whole file, and the hash of a
    // part must not pass for the file's hash.
    if (!state_->inOrder || state_->hashed != state_->size)
        return QByteArray();
    // Finishing a digest closes its context, so a copy is finished; the original can take more
    // bytes, and this method can be called again.
    ossl::MdCtx copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->md.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(length));
}

Report verifyImage(const QByteArray &file, const Anchors &anchors)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.constData());
    const ReadAt read = [&](uint64_t offset, uint8_t *buffer, size_t length) {
        // Compares length with what is left behind offset instead of adding the two, since a sum
        // of large values could wrap around and pass.
        if (offset > static_cast<uint64_t>(file.size()) || length > static_cast<uint64_t>(file.size()) - offset)
            return false;
        std::copy(bytes + offset, bytes + offset + length, buffer);
        return true;
    };
    // Filled from another thread during the pass. verifySource() returns only after that thread
    // has ended, so reading it below needs no lock.
    QByteArray plain;
    const PlainOut collect = [&](const uint8_t *data, size_t length) {
        plain.append(reinterpret_cast<const char *>(data), static_cast<int>(length));
        return true;
    };
    Report r = verifySource(static_cast<uint64_t>(file.size()), read, anchors, collect);
    // The plaintext was collected before its hash was known; it is handed out only now, when the
    // hash has matched.
    if (r.decrypted)
        r.decryptedPayload = plain;
    return r;
}

// Sorts a report by whether the image is ready to be signed. The pointers in the result go into
// r.checks, so the report must outlive it and stay unchanged.
Prepared checkPrepared(const Report &r)
{
    Prepared p;
    const Check *signature = nullptr;
    for (const Check &c : r.checks) {
        if (c.name == "signature" && signature == nullptr)
            signature = &c;
        if (c.verdict != Verdict::Fail)
            continue;
        // An empty signature is what an image waiting to be signed looks like, so it does not
        // count as the failure here. besidesSignature passes over the signature check whatever its
        // detail.
        if (p.failure == nullptr && !(c.name == "signature" && c.detail == kEmptySignatureDetail))
            p.failure = &c;
        if (p.besidesSignature == nullptr && c.name != "signature")
            p.besidesSignature = &c;
    }
    using Problem = Prepared::Problem;
    const image::ParsedImage &parsed = r.parsed;
    // The first case that fits decides. An image with a valid signature and a wrong size field is
    // SignedAlready, not DoesNotVerify. One with a wrong checksum and a bad signature is
    // DoesNotVerify, because the checksum comes earlier among the checks and is the first failure.
    if (!r.usable)
        p.problem = Problem::NotAnImage;
    else if (r.isUnsigned)
        p.problem = Problem::Unsigned;
    else if (parsed.version == image::HeaderVersion::V2 && !(parsed.v2 && parsed.v2->authentication))
        p.problem = Problem::NoAuthentication;
    else if (signature != nullptr && signature->verdict == Verdict::Pass)
        p.problem = Problem::SignedAlready;
    else if (p.failure != nullptr && p.failure == signature && !allZero(parsed.base->signature.bytes))
        p.problem = Problem::CarriesSignature;
    else if (p.failure != nullptr)
        p.problem = Problem::DoesNotVerify;
    return p;
}

// Turns a missing comparison into a failure, for callers that insist on a trusted key. It adds to
// a finished report, so it must run after the verification and before passed() or summary() is
// asked.
void requireAnchor(Report &r, const Anchors &anchors)
{
    // An unusable report does not pass anyway, and its error already gives the reason.
    if (!r.usable)
        return;
    // Both marks are needed. One mismatch among several anchors is enough to fail, and compared
    // stays false when the checks stopped before the anchors, as for an unknown header version.
    bool compared = false, mismatch = false;
    for (const Check &c : r.checks) {
        if (c.name == "public key anchor" || c.name == "hash anchor") {
            compared = true;
            mismatch = mismatch || c.verdict != Verdict::Pass;
        }
    }
    if (r.isUnsigned)
        add(r, "required anchor", Verdict::Fail, "the image is unsigned, so no key can match a trusted anchor");
    else if (!anchors.hasPublicKey && !anchors.hasPublicKeyHash && !anchors.hasHash)
        add(r, "required anchor", Verdict::Fail, "no trusted anchor was given: give -pubk <publicKey.pem> or -hash <File_Path>");
    else if (mismatch || !compared)
        add(r, "required anchor", Verdict::Fail, "the image's signing key does not match the trusted anchor");
    else
        add(r, "required anchor", Verdict::Pass, "the image's signing key matches the trusted anchor");
}

} // namespace imagecheck
