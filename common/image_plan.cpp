/*
 * Turns the settings of a run into an image plan and then into the bytes of a header, and makes
 * the default output names. planImage settles sizes, flags and extension headers, and layHeader
 * writes them over a copy of the base header, with the facts its caller gathered about payload and
 * keys. For a deterministic fill, derivePaddingFill lays a trial header through layHeader and
 * hashes it, so its result goes into the facts of the final layout. The checksum and the signature
 * can be put in place afterwards, as neither lies in the signed region. No state is kept between
 * calls, and results are handed over only on success.
 */
#include "image_plan.h"

#include "byteio.h"
#include "crypto.h"
#include "ossl.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

namespace imagelib {

namespace {

// The writer points straight into the array's buffer, so the array must outlive it and must not be
// resized while it is in use. The non-const data() detaches a shared QByteArray first, so other
// copies keep their bytes.
ByteWriter writerFor(QByteArray &data)
{
    return ByteWriter(reinterpret_cast<uint8_t *>(data.data()), static_cast<size_t>(data.size()));
}

// Writes the four type bytes at offset at: the common prefix, then the two bytes that tell the
// kinds apart.
void writeType(ByteWriter &w, size_t at, const uint8_t kind[2])
{
    w.bytes(at + layout::ext::Type, layout::ext::kTypePrefix, sizeof layout::ext::kTypePrefix);
    w.bytes(at + layout::ext::Type + sizeof layout::ext::kTypePrefix, kind, 2);
}

// Magic, Checksum, Header version, Size, addresses, Image version and flags:
// the fields both versions share. A value that was not given is written as
// the unsigned default, or left as the base holds it (an input image's own
// header when it is signed again).
void writeBaseFields(const ImageSettings &s, const ImagePlan &plan, ByteWriter &w, uint32_t version,
                     uint32_t payloadSize, uint32_t checksum)
{
    namespace b = layout::base;
    w.bytes(b::Magic, layout::kMagic, layout::kMagicSize);
    // Clears the signature a base taken from an already signed image still carries; placeSignature
    // fills the field later.
    w.fill(b::Signature, layout::kSignatureSize, 0);
    w.le32(b::Checksum, checksum);
    w.le32(b::HeaderVersion, version);
    w.le32(b::Size, payloadSize);
    // Three outcomes: a given value wins, an unsigned image gets all ones, and a signed image
    // without a value keeps what the base holds. LoadAddress follows the same rule, and
    // ImageVersion too, with 0 as its unsigned default.
    if (s.entryPoint)
        w.le32(b::EntryPoint, *s.entryPoint);
    else if (plan.isUnsigned)
        w.le32(b::EntryPoint, 0xFFFFFFFF);
    w.le32(b::Reserved0, 0);
    if (s.loadAddress)
        w.le32(b::LoadAddress, *s.loadAddress);
    else if (plan.isUnsigned)
        w.le32(b::LoadAddress, 0xFFFFFFFF);
    w.le32(b::Reserved1, 0);
    if (s.imageVersion)
        w.le32(b::ImageVersion, *s.imageVersion);
    else if (plan.isUnsigned)
        w.le32(b::ImageVersion, 0);
    // The plan's flags, not the settings': for version 2 planImage has added the padding bit to
    // them.
    w.le32(b::Flags, plan.flags);
}

} // namespace

namespace {

// Where "_Signed" or "_Prepared" goes into a default output name.
int suffixAt(const QString &path)
{
    // The tail is counted from the end of the path: 4 characters for a name ending in "bin", else
    // 6. "fw.bin" has 6 characters, so the suffix goes in at 2. A path shorter than its tail gets
    // the suffix in front, since the position is held at 0.
    const int tail = path.endsWith(QLatin1String("bin"), Qt::CaseInsensitive) ? 4 : 6;
    return qMax(0, path.size() - tail);
}

const char kSignedSuffix[] = "_Signed";
const char kPreparedSuffix[] = "_Prepared";

} // namespace

QString signedOutputName(const QString &inputPath)
{
    QString name = inputPath;
    return name.insert(suffixAt(name), QLatin1String(kSignedSuffix));
}

QString preparedOutputName(const QString &inputPath)
{
    QString name = inputPath;
    return name.insert(suffixAt(name), QLatin1String(kPreparedSuffix));
}

QString completedOutputName(const QString &preparedPath)
{
    // For "fw_Prepared.bin" the position is 15 - 4 = 11, the stem "fw_Prepared" loses its
    // 9-character suffix, and "fw" + "_Signed" + ".bin" results. The suffix is matched with its
    // exact case.
    const int at = suffixAt(preparedPath);
    const QString stem = preparedPath.left(at);
    const QLatin1String prepared(kPreparedSuffix);
    if (stem.endsWith(prepared))
        return stem.left(stem.size() - prepared.size()) + QLatin1String(kSignedSuffix) + preparedPath.mid(at);
    return signedOutputName(preparedPath);
}

ImagePlan flagsPlan(int headerVersion, uint32_t optionFlags)
{
    ImagePlan p;
    // Every version other than 2 is treated as 1, so later code needs to tell only two cases
    // apart.
    p.headerVersion = headerVersion == 2 ? 2 : 1;
    p.flags = optionFlags;
    // The padding bit does not count here: version 2 with flags 0x80000000 is still unsigned. That
    // is why planImage can add the bit later without working this out again.
    p.isUnsigned = layout::isUnsignedByFlags(p.headerVersion, optionFlags);
    if (p.headerVersion == 2) {
        p.authentication = (optionFlags & layout::v2::kFlagAuthentication) != 0;
        p.fsblEncryption = (optionFlags & layout::v2::kFlagFsblEncryption) != 0;
    }
    return p;
}

Status planImage(const ImageSettings &s, MessageSink &sink, ImagePlan *plan)
{
    ImagePlan p = flagsPlan(s.headerVersion, s.optionFlags);
    // The plan is built in a local and copied out only at a successful return, so a refusal leaves
    // the caller's plan as it was.
    p.authentication = false; // set below, with the checks of each header
    p.fsblEncryption = false;
    p.numberOfKeys = s.numberOfKeys;
    if (p.headerVersion == 1) {
        if (s.numberOfKeys > 1)
            return Status::fail(FailureKind::Usage, QStringLiteral("invalid -pubk command, for header version 1"))
                .withHint(QStringLiteral("Try to use only 1 key ."))
                .withHelp();
        p.headerSize = layout::v1::kHeaderSize;
        *plan = p;
        return Status::success();
    }

    const uint32_t flags = s.optionFlags;
    if (flags & layout::v2::kFlagAuthentication) {
        sink.say("Authentication extension header is requested \n", MSG_INFO);
        p.authentication = true;
        // Checked ahead of the general range so that a run needing exactly eight keys gets its own
        // message. With the requirement off, 1 to 8 keys pass.
        if (s.requireEightKeys && s.numberOfKeys != kMaxKeys)
            return Status::fail(FailureKind::Usage,
                                QStringLiteral("Authentication keys number error: 8 public keys should be inserted "
                                               "for header v2 ! "))
                .withWording(Wording::Bare);
        if (s.numberOfKeys < 1 || s.numberOfKeys > kMaxKeys)
            return Status::fail(FailureKind::Usage,
                                QStringLiteral("%1 authentication keys, a header holds 1 to 8").arg(s.numberOfKeys));
        // The header grows by 32 bytes per key: 84 + 32 = 116 bytes for one key, 340 for eight.
        p.authenticationSize = layout::auth::sizeFor(static_cast<size_t>(s.numberOfKeys));
    }
    if (flags & layout::v2::kFlagFsblEncryption) {
        sink.say("Encryption extension header is requested \n", MSG_INFO);
        p.fsblEncryption = true;
        p.fsblSize = layout::fsbl::kSize;
        // Encryption is accepted only together with authentication, so a plan with an FSBL header
        // always has an authentication header before it.
        if (!(flags & layout::v2::kFlagAuthentication))
            return Status::fail(FailureKind::Usage, QStringLiteral("Authentication is mondatory for FSBL encryption "))
                .withWording(Wording::Bare);
        if (!s.derivationConstant)
            return Status::fail(
                       FailureKind::Usage,
                       QStringLiteral("Derivation constant option {--enc-dc or -encdc} is mandatory for Encryption"))
                .withWording(Wording::Bare)
                .withHelp();
        if (s.fsblSecret.isEmpty())
            return Status::fail(
                       FailureKind::Usage,
                       QStringLiteral("Encryption key option {--enc-key or -enck} is mandatory for Encryption"))
                .withWording(Wording::Bare)
                .withHelp();
        if (s.fsblSecret.size() != kFsblSecretSize)
            return Status::fail(FailureKind::Usage,
                                QStringLiteral("FSBL encryption key must be %1 bytes").arg(kFsblSecretSize));
    }
    // Every version 2 image gets a padding header, whether or not the caller set the bit.
    p.flags |= layout::v2::kFlagPadding;
    p.padding = true;
    // Padding takes what the other extension headers leave of the 384 bytes. The tightest case,
    // eight keys with FSBL encryption, leaves 384 - 340 - 32 = 12, enough for the 8 common bytes
    // and 4 of fill; with no other extension header it is the full 384. The subtraction therefore
    // cannot go below zero.
    p.paddingSize = layout::v2::kExtensionsLength - p.authenticationSize - p.fsblSize;
    p.headerSize = layout::v2::kHeaderSize;
    *plan = p;
    return Status::success();
}

Status layHeader(const ImageSettings &s, const ImagePlan &plan, const HeaderFacts &f, QByteArray *header)
{
    // All offsets below assume a buffer of exactly the planned size, so a base of another length
    // is refused before anything is written.
    if (static_cast<size_t>(f.base.size()) != plan.headerSize)
        return Status::fail(FailureKind::Internal, QStringLiteral("the header base holds %1 bytes, the header needs %2")
                                                       .arg(f.base.size())
                                                       .arg(plan.headerSize));
    if (f.payloadSize > 0xFFFFFFFFull)
        return Status::fail(
            FailureKind::Input,
            QStringLiteral("the payload of %1 bytes does not fit a 32-bit Size field").arg(f.payloadSize));
    const bool keyed = !plan.isUnsigned;
    const int keyCount = f.keys.keys.size();
    // The bounds of active are tested first, and the later reads of the active key rely on this
    // check. An authentication plan is never unsigned under the flag rule, so the version 2 branch
    // is covered as well.
    if (keyed && (f.keys.active < 0 || f.keys.active >= keyCount ||
                  f.keys.keys.value(f.keys.active).size() != static_cast<int>(layout::kPublicKeySize)))
        return Status::fail(
            FailureKind::Key,
            QStringLiteral("active key index %1 is not one of the %2 public keys").arg(f.keys.active).arg(keyCount));
    // Works on a copy, so the caller's base stays unchanged, and so does *header if a later check
    // fails.
    QByteArray h = f.base;
    ByteWriter w = writerFor(h);
    const auto payloadSize = static_cast<uint32_t>(f.payloadSize);

    if (plan.headerVersion == 1) {
        namespace v1 = layout::v1;
        writeBaseFields(s, plan, w, v1::kVersion, payloadSize, f.checksum);
        w.le32(v1::EcdsaAlgorithm, s.ecdsaAlgorithm);
        // Public key, reserved area and binary type: zero unless given.
        w.fill(v1::PublicKey, v1::kHeaderSize - v1::PublicKey, 0);
        if (keyed)
            w.bytes(v1::PublicKey, f.keys.keys[f.keys.active].constData(), layout::kPublicKeySize);
        // The field is one byte in version 1, so only the low eight bits of the code are stored.
        if (s.binaryType)
            w.u8(v1::BinaryType, static_cast<uint8_t>(*s.binaryType));
        *header = h;
        return Status::success();
    }

    namespace v2 = layout::v2;
    // The number of keys must match the plan exactly, because the plan's sizes were computed from
    // it. The hash table may be longer, as only its first numberOfKeys entries are written.
    if (plan.authentication && (plan.numberOfKeys < 1 || plan.numberOfKeys > kMaxKeys || keyCount != plan.numberOfKeys ||
                                f.hashTable.size() < plan.numberOfKeys))
        return Status::fail(
            FailureKind::Key,
            QStringLiteral("%1 public keys for %2 authentication keys").arg(keyCount).arg(plan.numberOfKeys));
    if (plan.fsblEncryption && (f.payloadSize % kFsblBlock != 0 ||
                                f.plainHash.size() != static_cast<int>(layout::fsbl::kPlainHashSize)))
        return Status::fail(
            FailureKind::Input,
            QStringLiteral("FSBL payload of %1 bytes is not a multiple of %2").arg(f.payloadSize).arg(kFsblBlock));
    // Fill and common bytes together must make up the planned size, or the padding header would
    // not end at offset 512.
    if (static_cast<size_t>(f.paddingFill.size()) + layout::pad::Fill != plan.paddingSize)
        return Status::fail(FailureKind::Internal, QStringLiteral("%1 padding fill bytes for a %2-byte padding header")
                                                       .arg(f.paddingFill.size())
                                                       .arg(plan.paddingSize));

    writeBaseFields(s, plan, w, v2::kVersion, payloadSize, f.checksum);
    w.le32(v2::ExtensionsLength, v2::kExtensionsLength);
    // Without a given type the base's value stays, unlike in version 1, where the field is cleared
    // first.
    if (s.binaryType)
        w.le32(v2::BinaryType, *s.binaryType);
    w.fill(v2::Reserved, v2::ReservedSize, 0);
    // Wipes the extension headers of an input that is signed again; its layout may differ, and
    // leftovers would otherwise show through.
    w.fill(v2::Extensions, v2::kExtensionsLength, 0);
    // Moves past each header as it is written. With eight keys and encryption it goes from 0x80 to
    // 0x1D4, then to 0x1F4, where 12 bytes of padding end at 0x200.
    size_t at = v2::Extensions;

    if (plan.authentication) {
        namespace a = layout::auth;
        writeType(w, at, layout::ext::kKindAuthentication);
        w.le32(at + layout::ext::Size, static_cast<uint32_t>(plan.authenticationSize));
        w.le32(at + a::KeyIndex, static_cast<uint32_t>(f.keys.active));
        w.le32(at + a::KeyNumber, static_cast<uint32_t>(plan.numberOfKeys));
        w.le32(at + a::EcdsaAlgorithm, s.ecdsaAlgorithm);
        w.bytes(at + a::PublicKey, f.keys.keys[f.keys.active].constData(), layout::kPublicKeySize);
        for (int k = 0; k < plan.numberOfKeys; ++k) {
            const QByteArray &entry = f.hashTable[k];
            // An entry that is not 32 bytes long is skipped, and its slot stays zero from the fill
            // above.
            if (entry.size() == static_cast<int>(layout::kHashSize))
                w.bytes(at + a::KeyHashes + static_cast<size_t>(k) * layout::kHashSize, entry.constData(),
                        layout::kHashSize);
        }
        at += plan.authenticationSize;
    }
    if (plan.fsblEncryption) {
        namespace fs = layout::fsbl;
        writeType(w, at, layout::ext::kKindFsbl);
        w.le32(at + layout::ext::Size, static_cast<uint32_t>(fs::kSize));
        w.le32(at + fs::KeySize, fs::kKeySizeBits);
        // planImage refuses encryption without a constant, so the 0 matters only for a plan made
        // in another way.
        w.le32(at + fs::DerivationConstant, s.derivationConstant.value_or(0));
        w.bytes(at + fs::PlainHash, f.plainHash.constData(), fs::kPlainHashSize);
        at += plan.fsblSize;
    }
    writeType(w, at, layout::ext::kKindPadding);
    w.le32(at + layout::ext::Size, static_cast<uint32_t>(plan.paddingSize));
    w.bytes(at + layout::pad::Fill, f.paddingFill.constData(), static_cast<size_t>(f.paddingFill.size()));
    *header = h;
    return Status::success();
}

Status derivePaddingFill(const ImageSettings &settings, const ImagePlan &plan, const HeaderFacts &facts,
                         const QByteArray &plainPayloadSha256, QByteArray *fill)
{
    // Needs a version 2 plan, whose paddingSize is at least 12; a version 1 plan has 0 and the
    // subtraction would wrap.
    const int size = static_cast<int>(plan.paddingSize - layout::pad::Fill);
    // The fill cannot depend on itself, so the trial header holds zeros there. Everything else,
    // keys and hash table included, must already be final in facts, since a later change would
    // give another fill.
    HeaderFacts zeroFill = facts;
    zeroFill.checksum = 0;
    zeroFill.paddingFill = QByteArray(size, '\0');
    QByteArray header;
    const Status laid = layHeader(settings, plan, zeroFill, &header);
    if (!laid)
        return laid;
    const auto failure = [] {
        return Status::fail(FailureKind::Internal, QStringLiteral("the padding fill cannot be derived"));
    };
    if (plainPayloadSha256.size() != static_cast<int>(layout::kHashSize))
        return failure();
    ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac)
        return failure();
    // A writable array because the OpenSSL call takes a plain char pointer; the length 0 makes it
    // measure the string itself.
    char md[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md, 0),
                                 OSSL_PARAM_construct_end()};
    const auto *label = reinterpret_cast<const unsigned char *>(kPaddingFillLabel);
    QByteArray out;
    // Each round adds 32 bytes until there are enough. A fill of 376 bytes takes 12 rounds, 384
    // bytes, of which the last 8 are cut off; a fill of 4 bytes takes one round.
    for (uint32_t block = 1; out.size() < size; ++block) {
        // The counter is split by shifts, so its big-endian bytes are the same on every host.
        const unsigned char counter[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                          static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        ossl::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
        unsigned char t[32];
        size_t length = 0;
        // The key length comes from strlen, so the label's closing NUL is not part of the key. The
        // header is hashed from 0x48 on, which leaves out Signature and Checksum. The first step
        // that fails ends the chain, and *fill stays untouched.
        if (!ctx || EVP_MAC_init(ctx.get(), label, std::strlen(kPaddingFillLabel), params) != 1 ||
            EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(header.constData()) + layout::kSignedRegionStart,
                           plan.headerSize - layout::kSignedRegionStart) != 1 ||
            EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(plainPayloadSha256.constData()),
                           layout::kHashSize) != 1 ||
            EVP_MAC_update(ctx.get(), counter, sizeof counter) != 1 ||
            EVP_MAC_final(ctx.get(), t, &length, sizeof t) != 1 || length != sizeof t)
            return failure();
        out.append(reinterpret_cast<const char *>(t), static_cast<int>(sizeof t));
    }
    out.truncate(size);
    *fill = out;
    return Status::success();
}

// The header must already be laid out. Checksum lies just before the signed region, so placing it
// does not change the digest to be signed.
void placeChecksum(QByteArray &header, uint32_t checksum)
{
    writerFor(header).le32(layout::base::Checksum, checksum);
}

// Always copies 64 bytes, so the caller must pass a signature of that length.
void placeSignature(QByteArray &header, const QByteArray &signature)
{
    writerFor(header).bytes(layout::base::Signature, signature.constData(), layout::kSignatureSize);
}

} // namespace imagelib
