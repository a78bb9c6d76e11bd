#include "image_check.h"

#include "byteio.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "hash_table.h"
#include "image_layout.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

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

int nidOf(uint32_t algorithm)
{
    switch (algorithm) {
    case kAlgorithmP256:
        return kNidPrime256v1;
    case kAlgorithmBrainpool:
        return kNidBrainpoolP256t1;
    default:
        return 0;
    }
}

const char *curveLabel(uint32_t algorithm)
{
    return algorithm == kAlgorithmBrainpool ? "brainpoolP256t1" : "NIST P-256";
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
// payload's ciphertext, with the final padding block dropped.
QByteArray decryptPayload(const uint8_t *data, size_t length, const QByteArray &secret, uint32_t derivationConstant,
                          const std::array<uint8_t, 16> &iv)
{
    Crypto crypto;
    uint8_t key[16] = {};
    crypto.getFsblEncryptionKey_AES_CMAC(reinterpret_cast<const uint8_t *>(secret.constData()), derivationConstant,
                                         key);
    QByteArray plain(static_cast<int>(length), '\0');
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv.data()) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &n, data,
                                      static_cast<int>(length)) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok || static_cast<size_t>(n) != length)
        return QByteArray();
    return plain;
}

// A table of fewer than eight keys has two table hashes in use: key_generator
// hashes the image's entries, image_signer's token run all eight slots. A hash
// file may hold either; the check says which one it matched.
void checkShortTableHash(Report &r, const QByteArray &hash, size_t keys)
{
    const std::string entries = "the image's table hash over its " + std::to_string(keys) +
                                (keys == 1 ? " key hash entry" : " key hash entries");
    if (hash == r.anchor) {
        r.hashMatch = HashMatch::Entries;
        add(r, "hash anchor", Verdict::Pass, entries + " (as key_generator writes it) matches the given hash file");
    } else if (hash == r.anchorAllSlots) {
        r.hashMatch = HashMatch::AllSlots;
        add(r, "hash anchor", Verdict::Pass,
            "the image's table hash over all eight slots (as image_signer's token run writes it) matches the given hash file");
    } else {
        add(r, "hash anchor", Verdict::Fail,
            "the given hash file matches neither " + entries + " nor the one over all eight slots");
    }
}

} // namespace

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

bool Report::passed() const
{
    return usable && firstFailure() == nullptr;
}

const Check *Report::firstFailure() const
{
    for (const Check &c : checks) {
        if (c.verdict == Verdict::Fail)
            return &c;
    }
    return nullptr;
}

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

QByteArray signedRegionDigest(const uint8_t *data, size_t size)
{
    if (size < layout::kSignedRegionStart)
        return QByteArray();
    return sha256(data + layout::kSignedRegionStart, size - layout::kSignedRegionStart);
}

Report verifyImage(const QByteArray &file, const Anchors &anchors, const QByteArray &regionDigest)
{
    Report r;
    const auto *data = reinterpret_cast<const uint8_t *>(file.constData());
    const size_t size = static_cast<size_t>(file.size());
    r.parsed = image::parseImage(data, size);
    const image::ParsedImage &p = r.parsed;

    const bool magicOk = size >= layout::kMagicSize && std::equal(layout::kMagic, layout::kMagic + 4, data);
    if (!magicOk) {
        r.error = size < layout::kMagicSize ? "not an image: the file has " + std::to_string(size) + " bytes"
                                            : "not an image: no VELK magic at offset 0";
        return r;
    }
    if (!p.base) {
        r.error = p.error;
        return r;
    }
    add(r, "magic", Verdict::Pass, "VELK (0x56454c4b)");

    if (p.version == image::HeaderVersion::Unknown) {
        r.usable = true;
        add(r, "header version", Verdict::Fail, "unknown header version " + hex(p.base->headerVersion.value));
        return r;
    }
    const bool v1 = p.version == image::HeaderVersion::V1;
    add(r, "header version", Verdict::Pass, hex(p.base->headerVersion.value) + (v1 ? " (version 1)" : " (version 2)"));

    const size_t headerSize = p.headerSize();
    if (size < headerSize) {
        r.error = "truncated image: the file has " + hex(size) + " bytes, a version " + (v1 ? "1" : "2") +
                  " header needs " + hex(headerSize);
        return r;
    }
    if (v1 && !p.ok()) { // a complete v1 header always parses
        r.error = p.error;
        return r;
    }
    r.usable = true;

    const size_t payload = size - headerSize;
    const uint32_t sizeField = p.base->size.value;
    if (sizeField == payload)
        add(r, "size", Verdict::Pass, hex(sizeField) + " bytes of payload after the " + std::to_string(headerSize) + "-byte header");
    else
        add(r, "size", Verdict::Fail, "Size field is " + hex(sizeField) + ", the file holds " + hex(payload) + " bytes of payload");

    const uint32_t sum = layout::checksum(data + headerSize, payload);
    if (sum == p.base->checksum.value)
        add(r, "checksum", Verdict::Pass, hex(sum));
    else
        add(r, "checksum", Verdict::Fail, "Checksum field is " + hex(p.base->checksum.value) + ", the payload sums to " + hex(sum));

    const uint32_t flags = p.base->flags.value;
    const image::AuthenticationHeader *auth = nullptr;
    const image::FsblEncryptionHeader *fsbl = nullptr;
    const std::array<uint8_t, 64> *publicKey = nullptr;
    bool chainOk = true;
    if (v1) {
        r.isUnsigned = flags == layout::v1::kUnsignedFlags;
        publicKey = &p.v1->publicKey.bytes;
        r.algorithm = p.v1->ecdsaAlgorithm.value;
    } else {
        std::string problem;
        if (!p.ok())
            problem = p.error;
        else if (!(flags & layout::v2::kFlagPadding))
            problem = "extension flags " + hex(flags) + " lack the padding bit 31";
        else if (p.v2->extensionsLength.value != layout::v2::kExtensionsLength)
            problem = "Extensions length is " + hex(p.v2->extensionsLength.value) + ", expected 0x180";
        else if ((flags & layout::v2::kFlagFsblEncryption) && !(flags & layout::v2::kFlagAuthentication))
            problem = "FSBL encryption header without authentication header";
        chainOk = problem.empty();
        add(r, "extension chain", chainOk ? Verdict::Pass : Verdict::Fail, chainOk ? describeChain(*p.v2) : problem);
        r.isUnsigned = !(flags & (layout::v2::kFlagAuthentication | layout::v2::kFlagFsblEncryption));
        if (p.v2 && p.v2->authentication) {
            auth = &*p.v2->authentication;
            publicKey = &auth->publicKey.bytes;
            r.algorithm = auth->ecdsaAlgorithm.value;
        }
        if (p.v2 && p.v2->fsblEncryption)
            fsbl = &*p.v2->fsblEncryption;
    }

    // Signature over [0x48, end) with the image's own key.
    ossl::PKey key;
    const std::string region = "0x48.." + hex(size);
    if (r.isUnsigned) {
        const bool zero = allZero(p.base->signature.bytes) && (publicKey == nullptr || allZero(*publicKey));
        if (zero)
            add(r, "signature", Verdict::Pass, "unsigned image: signature and public key are zero");
        else
            add(r, "signature", Verdict::Fail, "the flags mark the image unsigned, but it carries a signature or a public key");
    } else if (publicKey == nullptr) {
        add(r, "signature", Verdict::Fail, chainOk ? "the image carries no public key" : "not checked: the extension chain is unreadable");
    } else if (nidOf(r.algorithm) == 0) {
        add(r, "signature", Verdict::Fail, "unknown ECDSA algorithm " + std::to_string(r.algorithm));

    } else {
        QString why;
        key = publicKeyFromXY(nidOf(r.algorithm), toBytes(*publicKey), why);
        if (!key) {
            add(r, "signature", Verdict::Fail, std::string("the image's public key is unusable: ") + why.toStdString());
        } else if (allZero(p.base->signature.bytes)) {
            add(r, "signature", Verdict::Fail, kEmptySignatureDetail);
        } else {
            const QByteArray digest = regionDigest.isEmpty() ? signedRegionDigest(data, size) : regionDigest;
            const int ok = verifyDigestSignature(key.get(), digest, toBytes(p.base->signature.bytes));
            if (ok == 1)
                add(r, "signature", Verdict::Pass, std::string("valid ") + curveLabel(r.algorithm) + " signature over " + region + " with the image's public key");
            else
                add(r, "signature", Verdict::Fail, std::string("invalid ") + curveLabel(r.algorithm) + " signature over " + region);
        }
    }

    // The signing key's entry in the key hash table, and the trust anchor values.
    if (!r.isUnsigned && publicKey != nullptr) {
        if (v1) {
            r.anchor = sha256(publicKey->data(), publicKey->size());
        } else {
            const uint32_t index = auth->keyIndex.value;
            const QByteArray expected = hashtable::entry(r.algorithm, toBytes(*publicKey));
            if (expected == toBytes(auth->keyHashes[index]))
                add(r, "key hash", Verdict::Pass, "entry " + std::to_string(index) + " of " + std::to_string(auth->keyHashes.size()) + " is the hash of the signing key");
            else
                add(r, "key hash", Verdict::Fail, "entry " + std::to_string(index) + " is not SHA-256(algorithm || signing key)");
            QByteArray entries;
            for (const image::Digest &d : auth->keyHashes)
                entries += toBytes(d);
            r.anchor = sha256(entries);
            if (auth->keyHashes.size() < static_cast<size_t>(hashtable::kEntries)) {
                // The slots after Key number hold the entries of zero keys, as
                // image_signer's token run lays out its table before hashing it.
                QVector<QByteArray> slotHashes = hashtable::createHashTable(r.algorithm, {});
                for (size_t k = 0; k < auth->keyHashes.size(); ++k)
                    slotHashes[static_cast<int>(k)] = toBytes(auth->keyHashes[k]);
                r.anchorAllSlots = hashtable::calculateTableHashValue(slotHashes, hashtable::kEntries);
            }
        }
    }

    // FSBL payload.
    if (fsbl != nullptr) {
        if (fsbl->keySize.value != layout::fsbl::kKeySizeBits) {
            add(r, "fsbl encryption", Verdict::Fail, "Key size is " + std::to_string(fsbl->keySize.value) + ", expected 128");
        } else if (!anchors.hasSecret) {
            add(r, "fsbl encryption", Verdict::NotApplicable, "payload not decrypted: no encryption secret given");
        } else if (payload % 16 != 0) {
            add(r, "fsbl encryption", Verdict::Fail, "the encrypted payload is " + hex(payload) + " bytes, not a multiple of 16");
        } else {
            QByteArray plain = decryptPayload(data + headerSize, payload, anchors.secret,
                                              fsbl->derivationConstant.value, fsbl->plainHash.bytes);
            const QByteArray hash = sha256(plain).left(static_cast<int>(layout::fsbl::kPlainHashSize));
            if (!plain.isNull() && hash == toBytes(fsbl->plainHash.bytes)) {
                add(r, "fsbl encryption", Verdict::Pass, "the decrypted payload (" + std::to_string(payload) + " bytes) matches the Plain hash");
                r.decryptedPayload = plain;
            } else {
                add(r, "fsbl encryption", Verdict::Fail, "the decrypted payload does not match the Plain hash (wrong secret or damaged payload)");
            }
        }
    } else if (anchors.hasSecret) {
        add(r, "fsbl encryption", Verdict::Fail, "an encryption secret was given, but the image carries no FSBL encryption header");
    }

    // Trust anchors.
    const bool hasKey = !r.isUnsigned && publicKey != nullptr;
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
    if (anchors.hasHash) {
        const char *what = v1 ? "public key hash" : "table hash";
        if (r.anchor.isEmpty())
            add(r, "hash anchor", Verdict::Fail, std::string("the image carries no ") + what + " to compare");
        else if (!r.anchorAllSlots.isEmpty())
            checkShortTableHash(r, anchors.hash, auth->keyHashes.size());
        else if (anchors.hash == r.anchor) {
            add(r, "hash anchor", Verdict::Pass, std::string("the image's ") + what + " matches the given hash file");
            r.hashMatch = v1 ? HashMatch::None : HashMatch::Entries;
        } else
            add(r, "hash anchor", Verdict::Fail, std::string("the image's ") + what + " does not match the given hash file");
    }
    r.anchorChecked = anchors.hasPublicKey || anchors.hasHash;
    if (!r.anchorChecked && hasKey)
        add(r, "trust anchor", Verdict::NotApplicable, "key not checked against a trusted anchor (give -pubk or -hash)");
    return r;
}

void requireAnchor(Report &r, const Anchors &anchors)
{
    if (!r.usable)
        return;
    bool compared = false, mismatch = false;
    for (const Check &c : r.checks) {
        if (c.name == "public key anchor" || c.name == "hash anchor") {
            compared = true;
            mismatch = mismatch || c.verdict != Verdict::Pass;
        }
    }
    if (r.isUnsigned)
        add(r, "required anchor", Verdict::Fail, "the image is unsigned, so no key can match a trusted anchor");
    else if (!anchors.hasPublicKey && !anchors.hasHash)
        add(r, "required anchor", Verdict::Fail, "no trusted anchor was given: give -pubk <publicKey.pem> or -hash <File_Path>");
    else if (mismatch || !compared)
        add(r, "required anchor", Verdict::Fail, "the image's signing key does not match the trusted anchor");
    else
        add(r, "required anchor", Verdict::Pass, "the image's signing key matches the trusted anchor");
}

} // namespace imagecheck
