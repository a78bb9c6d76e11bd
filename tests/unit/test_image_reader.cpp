// The image parser: it finds every part the builder wrote, and stops at the
// first problem of a malformed file with its reason, keeping what came before.
// Every input is handed over in a buffer of exactly its size, so a read past
// the end shows up under AddressSanitizer.
#include "status_text.h"
#include "image_reader.h"
#include "test_image_fixtures.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <memory>

namespace {

using image::ParsedImage;

// Hands an image to the parser in a heap block that ends exactly where the file does. The tests
// below take an image from build(), cut it or change one word with withLe32(), pass it through
// here and compare the fields, the error text or the parts that were kept. The block is freed on
// return, so whatever a test reads from the result must be held by ParsedImage itself.
ParsedImage parse(const QByteArray &data)
{
    const std::vector<uint8_t> exact = fixture::bytes(data);
    // The empty file goes in as a null pointer with size 0, so the parser must look at the size
    // before it touches the data.
    if (exact.empty())
        return image::parseImage(nullptr, 0);
    // A heap block of exactly the file's size.
    std::unique_ptr<uint8_t[]> block(new uint8_t[exact.size()]);
    std::copy(exact.begin(), exact.end(), block.get());
    return image::parseImage(block.get(), exact.size());
}

// Returns a changed copy. The array is taken by value and data() detaches it, so an image cached
// by authFsbl() or authOnly() is not altered. Offset 0x8c with value 3, for instance, stores the
// bytes 03 00 00 00 there.
QByteArray withLe32(QByteArray data, int offset, uint32_t value)
{
    ByteWriter(reinterpret_cast<uint8_t *>(data.data()), static_cast<size_t>(data.size()))
        .le32(static_cast<size_t>(offset), value);
    return data;
}

// Makes the last key the active one, so eight keys give key index 7 and three keys give 2; a
// parser that left the index at zero would be noticed. The flags are extension flags for version 2
// and option flags for version 1. On a failed build the test is marked failed and the image
// returned is empty.
QByteArray build(uint32_t flags, int keys = 8, int headerVersion = 2)
{
    fixture::Spec spec;
    spec.flags = flags;
    spec.keys = keys;
    spec.activeKey = keys - 1;
    spec.headerVersion = headerVersion;
    fixture::Built b = fixture::build(spec);
    EXPECT_TRUE(b.ok) << cli::errorText(b.status).toStdString();
    return b.image;
}

// Works out the key table entry for one fixture key independently of the builder: SHA-256 over a
// little-endian algorithm word followed by the 64-byte public key, 68 bytes in all.
std::array<uint8_t, 32> entry(int key)
{
    // Sets the algorithm word to 1, the default in fixture::Spec. If that default changes, this
    // must change with it or the table comparison fails.
    QByteArray input(4, '\0');
    input[0] = 1;
    input += fixture::publicKey(key);
    std::array<uint8_t, 32> md {};
    EVP_Digest(input.constData(), static_cast<size_t>(input.size()), md.data(), nullptr, EVP_sha256(), nullptr);
    return md;
}

template <size_t N>
QByteArray asBytes(const std::array<uint8_t, N> &a)
{
    return QByteArray(reinterpret_cast<const char *>(a.data()), static_cast<int>(N));
}

TEST(ImageReader, FindsEveryPartOfAnAuthFsblImage)
{
    const QByteArray data = build(3);
    const ParsedImage p = parse(data);
    ASSERT_TRUE(p.ok()) << p.error;
    // The 1000-byte payload is stored as 1008 bytes here, and 512 + 1008 = 1520.
    EXPECT_EQ(p.fileSize, 1520u);
    EXPECT_EQ(p.version, image::HeaderVersion::V2);
    EXPECT_EQ(p.headerSize(), 512u);
    // ASSERT is needed because the optionals are dereferenced below; going on with an empty one
    // would be undefined behaviour.
    ASSERT_TRUE(p.base && p.v2 && !p.v1);
    EXPECT_EQ(image::hexText(p.base->magic), "56454c4b");
    EXPECT_EQ(asBytes(p.base->signature.bytes), fixture::signature());
    EXPECT_EQ(p.base->headerVersion.offset, 0x48u);
    EXPECT_EQ(p.base->headerVersion.value, 0x20000u);
    EXPECT_EQ(p.base->size.value, 1008u);
    EXPECT_EQ(p.base->entryPoint.value, fixture::kEntryPoint);
    EXPECT_EQ(p.base->loadAddress.offset, 0x58u);
    EXPECT_EQ(p.base->loadAddress.value, fixture::kLoadAddress);
    EXPECT_EQ(p.base->flags.value, 0x80000003u);
    // The extensions fill the header from 0x80 to 0x200, which is 512 - 128 = 384 bytes.
    EXPECT_EQ(p.v2->extensionsLength.value, 384u);
    EXPECT_EQ(p.v2->binaryType.value, 0x10u);

    ASSERT_TRUE(p.v2->authentication && p.v2->fsblEncryption && p.v2->padding);
    const image::AuthenticationHeader &a = *p.v2->authentication;
    EXPECT_EQ(a.offset, 0x80u);
    // 20 bytes of fields, a 64-byte key and eight 32-byte hashes make 340, or 0x154. Added to 0x80
    // this gives 0x1d4, where the FSBL header must begin.
    EXPECT_EQ(a.size.value, 340u);
    EXPECT_EQ(a.keyIndex.offset, 0x88u);
    EXPECT_EQ(a.keyIndex.value, 7u);
    EXPECT_EQ(a.keyNumber.value, 8u);
    EXPECT_EQ(a.ecdsaAlgorithm.value, 1u);
    EXPECT_EQ(a.publicKey.offset, 0x94u);
    EXPECT_EQ(asBytes(a.publicKey.bytes), fixture::publicKey(7));
    EXPECT_EQ(a.keyHashesOffset, 0xd4u);
    ASSERT_EQ(a.keyHashes.size(), 8u);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(a.keyHashes[k], entry(k)) << "key " << k;

    const image::FsblEncryptionHeader &f = *p.v2->fsblEncryption;
    EXPECT_EQ(f.offset, 0x1d4u);
    EXPECT_EQ(f.keySize.value, 128u);
    EXPECT_EQ(f.derivationConstant.offset, 0x1e0u);
    EXPECT_EQ(f.derivationConstant.value, fixture::kDerivationConstant);
    // The expected bytes come from the file itself, so this proves where the field is read from,
    // not that the hash is right.
    EXPECT_EQ(asBytes(f.plainHash.bytes), data.mid(0x1e4, 16));

    const image::PaddingHeader &pad = *p.v2->padding;
    EXPECT_EQ(pad.offset, 0x1f4u);
    // The FSBL header takes 32 bytes from 0x1d4, so padding starts at 0x1f4 and has 12 bytes up to
    // 0x200: 8 of its own fields and 4 of fill.
    EXPECT_EQ(pad.size.value, 12u);
    EXPECT_EQ(pad.fillOffset, 0x1fcu);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(pad.fill.data()), 4), data.mid(0x1fc, 4));
}

// With three keys the authentication header shrinks to 20 + 64 + 3 * 32 = 180 bytes, or 0xb4. The
// headers after it move up to 0x134 and 0x154, and padding grows to 0x200 - 0x154 = 0xac bytes. A
// parser with fixed offsets for eight keys would fail here.
TEST(ImageReader, FollowsTheAuthenticationHeadersOwnSize)
{
    const ParsedImage p = parse(build(3, 3));
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.v2->authentication->keyHashes.size(), 3u);
    EXPECT_EQ(p.v2->fsblEncryption->offset, 0x134u);
    EXPECT_EQ(p.v2->padding->offset, 0x154u);
    EXPECT_EQ(p.v2->padding->fill.size(), 0xacu - 8);
}

TEST(ImageReader, ReadsVersion1)
{
    const ParsedImage p = parse(build(0, 1, 1));
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.version, image::HeaderVersion::V1);
    EXPECT_EQ(p.headerSize(), 256u);
    ASSERT_TRUE(p.v1 && !p.v2);
    EXPECT_EQ(p.v1->ecdsaAlgorithm.value, 1u);
    EXPECT_EQ(asBytes(p.v1->publicKey.bytes), fixture::publicKey(0));
    // The binary type is the last byte of the 256-byte header, so reading it as a wider word would
    // run into the payload.
    EXPECT_EQ(p.v1->binaryType.offset, 0xffu);
    EXPECT_EQ(p.v1->binaryType.value, 0x10u);
}

// Which parts a parse kept.
std::string parts(const ParsedImage &p)
{
    // Joins the names in one fixed order with single spaces, such as "base v2 auth". The table's
    // expected strings depend on that order and spelling.
    std::string s;
    auto add = [&s](bool present, const char *name) {
        if (present)
            s += s.empty() ? name : std::string(" ") + name;
    };
    add(p.base.has_value(), "base");
    add(p.v1.has_value(), "v1");
    add(p.v2.has_value(), "v2");
    // Tests v2 first, because its members can be reached only when that header was kept.
    add(p.v2 && p.v2->authentication, "auth");
    add(p.v2 && p.v2->fsblEncryption, "fsbl");
    add(p.v2 && p.v2->padding, "pad");
    return s;
}

// One broken input with the exact error text and the parts expected to survive.
struct Malformed {
    const char *name;
    // A function rather than finished bytes, so the image is built while its own test runs and a
    // failed build is reported there.
    std::function<QByteArray()> make;
    const char *error;
    const char *parts;
};

class ImageReaderMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(ImageReaderMalformed, StopsWithItsReason)
{
    const Malformed &m = GetParam();
    const ParsedImage p = parse(m.make());
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(p.error, m.error);
    EXPECT_EQ(parts(p), m.parts);
}

// Builds the image on first use and shares it between cases, which take cut or patched copies of
// it.
const QByteArray &authFsbl()
{
    static const QByteArray image = build(3);
    return image;
}

// Without the FSBL header, padding follows authentication directly at 0x1d4 and is 0x2c bytes
// long, so 0x1d8 is its Size field here, while in authFsbl() the same offset holds the FSBL
// header's Size.
const QByteArray &authOnly()
{
    static const QByteArray image = build(1);
    return image;
}

// Each row breaks one rule and names the check that must stop it. Key number 9 is refused by range
// before Size is compared, whereas 3 is in range but calls for 0xb4 and finds 0x154. Clearing the
// extension flags makes the parser look for padding at 0x80, where it meets the authentication
// header's type. Padding of 0x40 bytes from 0x1d4 would end at 0x214, past the cut at 0x200; 0x20
// bytes end at 0x1f4, too early. Type words are reported in file byte order: 0xFFFF4556 is stored
// as 56 45 ff ff and shown as 0x5645ffff.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageReaderMalformed,
    testing::Values(
        Malformed {"Empty", [] { return QByteArray(); },
                   "truncated image: base header at 0x0 needs 104 bytes, file has 0x0", ""},
        Malformed {"ThreeBytes", [] { return QByteArray("VEL"); },
                   "truncated image: base header at 0x0 needs 104 bytes, file has 0x3", ""},
        Malformed {"MagicOnly", [] { return QByteArray("VELK"); },
                   "truncated image: base header at 0x0 needs 104 bytes, file has 0x4", ""},
        Malformed {"TruncatedV1", [] { return build(0, 1, 1).left(200); },
                   "truncated image: version 1 header at 0x0 needs 256 bytes, file has 0xc8", "base"},
        Malformed {"TruncatedV2Base", [] { return authFsbl().left(0x70); },
                   "truncated image: version 2 header at 0x0 needs 128 bytes, file has 0x70", "base"},
        Malformed {"TruncatedAuthFields", [] { return authFsbl().left(0x88); },
                   "truncated image: authentication header at 0x80 needs 16 bytes, file has 0x88", "base v2"},
        Malformed {"TruncatedAuth", [] { return authFsbl().left(0x100); },
                   "truncated image: authentication header at 0x80 needs 340 bytes, file has 0x100", "base v2"},
        Malformed {"TruncatedFsbl", [] { return authFsbl().left(0x1e0); },
                   "truncated image: FSBL encryption header at 0x1d4 needs 32 bytes, file has 0x1e0",
                   "base v2 auth"},
        Malformed {"TruncatedPadBeforeSize", [] { return authFsbl().left(0x1f8); },
                   "truncated image: padding header at 0x1f4 needs 12 bytes, file has 0x1f8", "base v2 auth fsbl"},
        Malformed {"TruncatedPadFill", [] { return authFsbl().left(0x1fe); },
                   "truncated image: padding header at 0x1f4 needs 12 bytes, file has 0x1fe", "base v2 auth fsbl"},
        Malformed {"KeyNumber0", [] { return withLe32(authFsbl(), 0x8c, 0); },
                   "authentication header at 0x80 has Key number 0, at least 1", "base v2"},
        Malformed {"KeyNumber9", [] { return withLe32(authFsbl(), 0x8c, 9); },
                   "authentication header at 0x80 has Key number 9, at most 8", "base v2"},
        Malformed {"KeyNumberHuge", [] { return withLe32(authFsbl(), 0x8c, 0xFFFFFFFF); },
                   "authentication header at 0x80 has Key number 4294967295, at most 8", "base v2"},
        Malformed {"AuthSizeNotForKeyNumber", [] { return withLe32(authFsbl(), 0x8c, 3); },
                   "authentication header at 0x80 has Size 0x154, expected 0xb4 for 3 keys", "base v2"},
        Malformed {"KeyIndexNotBelowKeyNumber", [] { return withLe32(authFsbl(), 0x88, 8); },
                   "authentication header at 0x80 has Key index 8, at most 7", "base v2"},
        Malformed {"AuthType", [] { return withLe32(authFsbl(), 0x80, 0xFFFF4556); },
                   "authentication header at 0x80 has Type 0x5645ffff, expected 0x56450002", "base v2"},
        Malformed {"FsblSize", [] { return withLe32(authFsbl(), 0x1d8, 0x40); },
                   "FSBL encryption header at 0x1d4 has Size 0x40, expected 0x20", "base v2 auth"},
        Malformed {"FlagsDisagreeWithHeaders", [] { return withLe32(authFsbl(), 0x64, 0x80000000); },
                   "padding header at 0x80 has Type 0x56450002, expected 0x5645ffff", "base v2"},
        Malformed {"PadSizePastEnd", [] { return withLe32(authOnly().left(0x200), 0x1d8, 0x40); },
                   "padding header at 0x1d4 has Size 0x40, past the end of the file", "base v2 auth"},
        Malformed {"PadSizeHuge", [] { return withLe32(authOnly(), 0x1d8, 0xFFFFFFFF); },
                   "padding header at 0x1d4 has Size 0xffffffff, past the end of the file", "base v2 auth"},
        Malformed {"PadSizeShort", [] { return withLe32(authOnly(), 0x1d8, 0x20); },
                   "padding header at 0x1d4 has Size 0x20, ending at 0x1f4 instead of 0x200", "base v2 auth"},
        Malformed {"PadSizeBelow8", [] { return withLe32(authOnly(), 0x1d8, 4); },
                   "padding header at 0x1d4 has Size 0x4, less than 8", "base v2 auth"},
        Malformed {"PadSize0", [] { return withLe32(build(0), 0x84, 0); },
                   "padding header at 0x80 has Size 0x0, less than 8", "base v2"},
        Malformed {"UnknownHeaderVersion", [] { return withLe32(authFsbl(), 0x48, 0x30000); },
                   "unknown header version 0x30000 at 0x48, expected 0x10000 or 0x20000", "base"}),
    [](const testing::TestParamInfo<Malformed> &info) { return std::string(info.param.name); });

} // namespace
