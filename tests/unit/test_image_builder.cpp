// The image library on the production path (stageImage): header layouts byte
// by byte against expectations written out here, the checksum, the extension
// header chains, FSBL encryption checked with a key derived and a cipher run
// independently in the test, signing again, and the staged write: several
// images in one process, and a check that fails after staging.
#include "status_text.h"
#include "openssl_verify.h"
#include "test_image_fixtures.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "signedImage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <numeric>
#include <vector>

#include <sys/stat.h>

namespace {

using fixture::fromHex;

// The tests compare printed text exactly, escape codes included. title and info put a space
// between the colour code and the text, and prompt does not, so the helpers must keep that
// difference.
const std::string kReset = "\033[0m\033[39;49m";
std::string title(const std::string &t) { return "\033[36m " + t + kReset; }
std::string info(const std::string &t) { return "\033[49m " + t + kReset; }
std::string prompt(const std::string &t) { return "\033[0m\033[39;49m" + t + kReset; }

// SHA-256 in one call. Tests use it to recompute hashes from the image bytes instead of taking
// them from the library under test.
QByteArray digest(const QByteArray &data)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.constData(), static_cast<size_t>(data.size()), md, &n, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(n));
}

// Builds the bytes by shifting, so the result is little-endian whatever the host order: 1000
// becomes e8 03 00 00.
QByteArray le32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>(v >> (8 * i));
    return b;
}

// Entry i of the public keys hash table.
QByteArray tableEntry(uint32_t algorithm, const QByteArray &key)
{
    // The hash covers the algorithm as four little-endian bytes followed directly by the raw key,
    // so the same key under another algorithm number gives a different entry.
    return digest(le32(algorithm) + key);
}

// One expected run of bytes. The offset counts from the start of the image, and the length of
// bytes decides how much is compared.
struct Expect {
    int offset;
    QByteArray bytes;
};

void expectBytes(const QByteArray &image, const std::vector<Expect> &table)
{
    // mid() returns fewer bytes when the image ends early, so a truncated image fails the
    // comparison instead of being read past its end. EXPECT rather than ASSERT lets one run report
    // every wrong field.
    for (const Expect &e : table)
        EXPECT_EQ(image.mid(e.offset, e.bytes.size()).toHex(), e.bytes.toHex()) << "at offset 0x" << std::hex << e.offset;
}

TEST(ImageChecksum, SumsUnsignedBytesAndWraps)
{
    // 300 * 255 = 76500 = 0x12AD4. If the bytes were summed as signed values, each 0xFF would
    // count as -1 and the result would be far off.
    const std::vector<uint8_t> ff300(300, 0xFF);
    EXPECT_EQ(layout::checksum(ff300.data(), 300), 0x00012AD4u);
    // 16843010 * 255 = 2^32 + 254.
    const std::vector<uint8_t> big(16843010, 0xFF);
    // One byte fewer gives exactly 2^32 - 1, so this is the shortest run of 0xFF bytes that wraps
    // a 32-bit sum.
    EXPECT_EQ(layout::checksum(big.data(), big.size()), 254u);
    EXPECT_EQ(layout::checksum(ff300.data(), 0), 0u);
}

TEST(ImageHeaderV1, SignedLayout)
{
    fixture::Spec spec;
    spec.headerVersion = 1;
    spec.flags = 3;  // bit 0 set but not exactly 1: signed
    spec.algorithm = 2;
    spec.binaryType = 0x21;
    // The same 300 bytes as in the checksum test, so the field at 0x44 must hold 0x12AD4, stored
    // as d4 2a 01 00.
    spec.payload = QByteArray(300, '\xFF');
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok) << cli::errorText(b.status).toStdString();
    EXPECT_EQ(b.printed, title("Header version 1 preparation ... \n"));
    const QByteArray &img = b.image;
    // 256 header bytes plus 300 payload bytes.
    ASSERT_EQ(img.size(), 556);
    // The table leaves no gap in the header: the key at 0x6c ends at 0xac, 83 zero bytes follow,
    // and the binary type takes the last header byte, 0xff. The size field counts the payload
    // alone, 300 = 0x12c.
    expectBytes(img, {
        {0x00, fromHex("56454c4b")},
        {0x04, fixture::signature()},
        {0x44, fromHex("d42a0100")},
        {0x48, fromHex("00000100")},
        {0x4c, fromHex("2c010000")},
        {0x50, fromHex("0025fc2f")},
        {0x54, fromHex("00000000")},
        {0x58, fromHex("0024fc2f")},
        {0x5c, fromHex("00000000")},
        {0x60, fromHex("12000000")},
        {0x64, fromHex("03000000")},
        {0x68, fromHex("02000000")},
        {0x6c, fixture::publicKey(3)},
        {0xac, QByteArray(83, '\0')},
        {0xff, fromHex("21")},
        {0x100, QByteArray(300, '\xFF')},
    });
}

TEST(ImageHeaderV1, UnsignedDefaults)
{
    fixture::Spec spec;
    spec.headerVersion = 1;
    // In header version 1 the value exactly 1 means unsigned. In version 2 the same bit asks for
    // the authentication header, so flags cannot be carried from one version's tests to the
    // other's.
    spec.flags = 1;
    spec.withBinaryType = false;
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok) << cli::errorText(b.status).toStdString();
    // The last entry runs from 0x6c to the end of the header (0x6c + 148 = 0x100), so it checks
    // the key field, the padding and the binary type together.
    expectBytes(b.image, {
        {0x04, QByteArray(64, '\0')},
        {0x4c, fromHex("e8030000")},
        {0x50, fromHex("ffffffff")},
        {0x58, fromHex("ffffffff")},
        {0x60, fromHex("00000000")},
        {0x64, fromHex("01000000")},
        {0x6c, QByteArray(148, '\0')},  // no public key although one is set; binary type 0
    });
}

// An image signed again keeps the fields of its own header that were not
// given, and its binary type; its old signature and checksum are replaced.
TEST(ImageHeaderV1, ResignKeepsFieldsNotGiven)
{
    // A version 1 header written by hand. Each field gets its own repeated digit, so a value
    // copied to the wrong place shows at once, and the 0x77 signature would be visible if it
    // survived.
    uint8_t head[256] = {};
    ByteWriter w(head, sizeof head);
    w.bytes(0, layout::kMagic, 4);
    w.fill(layout::base::Signature, 64, 0x77);
    w.le32(layout::base::HeaderVersion, layout::v1::kVersion);
    // Matches the 16 payload bytes appended below.
    w.le32(layout::base::Size, 16);
    w.le32(layout::base::EntryPoint, 0x11111111);
    w.le32(layout::base::LoadAddress, 0x22222222);
    w.le32(layout::base::ImageVersion, 0x33333333);
    w.u8(layout::v1::BinaryType, 0x22);
    const QByteArray input = QByteArray(reinterpret_cast<const char *>(head), sizeof head) + fixture::pattern(16, 1);
    QTemporaryDir dir;
    imagelib::ImageRequest request;
    request.inputPath = dir.filePath("in.bin");
    request.outputPath = dir.filePath("out.bin");
    {
        QFile f(request.inputPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(input);
    }
    // Only the flags, the load address and the key are given. Entry point, image version and
    // binary type are left unset, so their expected values can come only from the input's header.
    request.settings.optionFlags = 3;
    request.settings.loadAddress = 0x44444444;
    request.publicKeys = {{fixture::publicKey(0)}, 0};
    imagelib::CollectingSink sink;
    // With no signer the signature field is written as zeros, which is why 0x04 is expected to be
    // zero instead of 0x77.
    ASSERT_TRUE(imagelib::makeImage(request, nullptr, sink));
    QFile f(request.outputPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The size stays 16 and the payload starts at 0x100 again, so the old header is replaced, not
    // wrapped as payload under a second one. The checksum is computed from byte 256 of the input,
    // past its header. 0x58 shows a given value winning over the old one, 0x50 and 0x60 old values
    // being kept.
    expectBytes(f.readAll(), {
        {0x04, QByteArray(64, '\0')},
        {0x44, le32(layout::checksum(reinterpret_cast<const uint8_t *>(input.constData()) + 256, 16))},
        {0x4c, fromHex("10000000")},
        {0x50, fromHex("11111111")},
        {0x58, fromHex("44444444")},
        {0x60, fromHex("33333333")},
        {0x6c, fixture::publicKey(0)},
        {0xff, fromHex("22")},
        {0x100, fixture::pattern(16, 1)},
    });
}

TEST(ImageHeaderV2, BaseHeaderAndAuthenticationHeader)
{
    fixture::Spec spec;
    // Bit 0 alone: an authentication header and no FSBL header, so the payload stays in plain
    // form.
    spec.flags = 1;
    spec.algorithm = 2;
    spec.activeKey = 5;
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok) << cli::errorText(b.status).toStdString();
    const QByteArray &img = b.image;
    ASSERT_EQ(img.size(), 1512);
    // Eight 32-byte entries make 256 bytes, filling 0xd4 up to 0x1d4, where the padding header
    // begins.
    QByteArray hashes;
    for (int i = 0; i < 8; ++i)
        hashes += tableEntry(2, fixture::publicKey(i));
    // The authentication header's size 0x154 is 8 bytes of type and size, 12 for active key, key
    // count and algorithm, 64 for the key and 256 for the hashes. From 0x80 it ends at 0x1d4, and
    // the 0x2c bytes of padding header reach 0x200, where the payload starts. The flags word at
    // 0x64 also has bit 31 set.
    expectBytes(img, {
        {0x00, fromHex("56454c4b")},
        {0x04, fixture::signature()},
        {0x48, fromHex("00000200")},
        {0x4c, fromHex("e8030000")},
        {0x50, fromHex("0025fc2f00000000" "0024fc2f00000000" "12000000")},
        {0x64, fromHex("01000080")},
        {0x68, fromHex("80010000")},
        {0x6c, fromHex("10000000")},
        {0x70, QByteArray(16, '\0')},
        {0x80, fromHex("56450002" "54010000" "05000000" "08000000" "02000000")},
        {0x94, fixture::publicKey(5)},
        {0xd4, hashes},
        {0x1d4, fromHex("5645ffff" "2c000000")},
        {0x200, fixture::pattern(1000, 7)},
    });
    // The sum starts at the payload, so the extension headers are left out of it. The cast matters
    // because char may be signed, and bytes of 0x80 and above would otherwise be subtracted.
    const uint32_t sum = std::accumulate(img.begin() + 512, img.end(), 0u,
                                         [](uint32_t s, char c) { return s + static_cast<uint8_t>(c); });
    EXPECT_EQ(img.mid(0x44, 4), le32(sum));
}

// Where each extension header lands, and its Type and Size, for the layouts
// the signing run produces (a token run may have fewer than 8 keys).
struct ChainCase {
    const char *name;
    // Bit 0 adds the authentication header, bit 1 the FSBL header. The padding header is there in
    // either case.
    uint32_t flags;
    // Sets the length of the hash table, and through it the offset of whatever follows the
    // authentication header.
    int keys;
    std::vector<std::pair<int, QByteArray>> headers;  // offset, Type and Size bytes
};

class ImageExtensionChain : public testing::TestWithParam<ChainCase> {};

TEST_P(ImageExtensionChain, HeadersFollowEachOtherUpTo512)
{
    const ChainCase &c = GetParam();
    fixture::Spec spec;
    spec.flags = c.flags;
    spec.keys = c.keys;
    // Index 0 exists in the three-key case as well.
    spec.activeKey = 0;
    // Only the first 8 bytes of each header are compared, so random fill cannot upset the result.
    spec.fixedFill = false;
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok) << cli::errorText(b.status).toStdString();
    for (const auto &h : c.headers)
        EXPECT_EQ(b.image.mid(h.first, 8).toHex(), h.second.toHex()) << "at 0x" << std::hex << h.first;
    EXPECT_EQ(b.image.mid(0x64, 4), le32(c.flags | 0x80000000u));
    // The extension area is 384 bytes whichever headers are present, since padding takes up the
    // rest: 0x80 + 384 = 0x200.
    EXPECT_EQ(b.image.mid(0x68, 4), le32(384));
}

// Each offset is the previous one plus the previous size. With three keys the authentication
// header shrinks to 8 + 12 + 64 + 3 * 32 = 180 = 0xb4, so the FSBL header lands at 0x134, padding
// at 0x154, and 0x154 + 0xac = 0x200.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ImageExtensionChain,
    testing::Values(
        ChainCase {"AuthFsblPad", 3, 8,
                   {{0x80, fromHex("5645000254010000")}, {0x1d4, fromHex("5645000120000000")},
                    {0x1f4, fromHex("5645ffff0c000000")}}},
        ChainCase {"AuthPad", 1, 8, {{0x80, fromHex("5645000254010000")}, {0x1d4, fromHex("5645ffff2c000000")}}},
        ChainCase {"PadOnly", 0, 8, {{0x80, fromHex("5645ffff80010000")}}},
        ChainCase {"ThreeKeysAuthFsblPad", 3, 3,
                   {{0x80, fromHex("56450002b4000000")}, {0x134, fromHex("5645000120000000")},
                    {0x154, fromHex("5645ffffac000000")}}}),
    [](const testing::TestParamInfo<ChainCase> &info) { return std::string(info.param.name); });

TEST(ImageHeaderV2, UnsignedHasNoSignatureNoKeyAndRandomFill)
{
    fixture::Spec spec;
    spec.flags = 0;
    // The comparison of the two images at the end needs real random fill; fixed fill would make
    // them equal.
    spec.fixedFill = false;
    const fixture::Built a = fixture::build(spec);
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(a.ok && b.ok);
    // Exact match, so no line announcing an extension header may be printed for an unsigned image.
    EXPECT_EQ(a.printed, title("Header version 2 preparation... \n"));
    // Even with no option requested the flags word is not zero: bit 31 is set, giving 00 00 00 80.
    expectBytes(a.image, {
        {0x04, QByteArray(64, '\0')},
        {0x50, fromHex("ffffffff00000000ffffffff00000000")},
        {0x60, fromHex("00000000" "00000080")},
    });
    // 376 fill bytes each: two images must not share them.
    EXPECT_NE(a.image.mid(0x88, 376), b.image.mid(0x88, 376));
    EXPECT_EQ(a.image.mid(0x200), fixture::pattern(1000, 7));
}

// The key is derived here from the derivation input layout with OpenSSL's CMAC,
// and the payload decrypted with AES-128-CBC without padding removal: the
// file holds exactly the padded payload's length of ciphertext.
QByteArray deriveKey(const QByteArray &secret, uint32_t constant)
{
    // The parts add up to one 32-byte message: 4 + 19 + 1 + 4 + 4. Only the constant is
    // little-endian; the leading 1 and the closing 0x80 are big-endian, so changing the order of
    // either kind yields another key.
    const QByteArray input = fromHex("00000001") + QByteArray("FSBL ENCRYPTION KEY") + fromHex("00") + le32(constant) +
                             fromHex("00000080");
    // The update call below passes a fixed length of 32, so the input has to be exactly that long.
    EXPECT_EQ(input.size(), 32);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    // CMAC has no default cipher and must be told which one to use. The size 0 makes OpenSSL take
    // the length of the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", const_cast<char *>("AES-128-CBC"), 0),
                           OSSL_PARAM_construct_end()};
    unsigned char out[16];
    size_t n = 0;
    // Reads 16 bytes of the secret whatever its size, so it must be at least that long.
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char *>(secret.constData()), 16, params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(input.constData()), 32);
    EVP_MAC_final(ctx, out, &n, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<int>(n));
}

// The ciphertext length must be a multiple of 16. No final call is made, so an incomplete last
// block would be missing from the result.
QByteArray decrypt(const QByteArray &ciphertext, const QByteArray &key, const QByteArray &iv)
{
    QByteArray plain(ciphertext.size(), '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    // With padding on, OpenSSL holds back the last block until the final call, and the result
    // would be 16 bytes short.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &n,
                      reinterpret_cast<const unsigned char *>(ciphertext.constData()), ciphertext.size());
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(n);
    return plain;
}

// The parameter is the payload size before padding.
class ImageFsbl : public testing::TestWithParam<int> {};

TEST_P(ImageFsbl, PayloadEncryptedUnderTheDerivedKey)
{
    const int plainSize = GetParam();
    // Rounds up to the 16-byte block: 1000 becomes 1008 and 3145733 becomes 3145744, while 32
    // stays 32, so no extra block is added to an aligned payload.
    const int padded = (plainSize + 15) / 16 * 16;
    fixture::Spec spec;
    spec.payload = fixture::pattern(plainSize, 9);
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok) << cli::errorText(b.status).toStdString();
    // Checks the order as well as the text: both requests are announced before the header is
    // prepared, and encryption comes last.
    EXPECT_EQ(b.printed, info("Authentication extension header is requested \n") +
                             info("Encryption extension header is requested \n") +
                             title("Header version 2 preparation... \n") + prompt("DATA encryption... \n"));

    const QByteArray &img = b.image;
    ASSERT_EQ(img.size(), 512 + padded);
    const QByteArray plain = spec.payload + QByteArray(padded - plainSize, '\0');

    // The hash is taken over the plaintext with its zero padding. Its first 16 bytes serve twice,
    // as a field of the FSBL header and as the CBC initialisation vector, so decryption needs
    // nothing from outside the image but the key.
    const QByteArray plainHash = digest(plain).left(16);
    // The size field holds the padded length. The FSBL header's 0x20 bytes are 16 bytes of leading
    // fields, from 0x1d4, and the 16 hash bytes at 0x1e4.
    expectBytes(img, {
        {0x4c, le32(static_cast<uint32_t>(padded))},
        {0x1d4, fromHex("56450001" "20000000" "80000000" "78563412")},
        {0x1e4, plainHash},
    });
    const QByteArray ciphertext = img.mid(512);
    EXPECT_NE(ciphertext, plain);
    EXPECT_EQ(decrypt(ciphertext, deriveKey(fixture::secret(), fixture::kDerivationConstant), plainHash), plain);
    // Summed over the ciphertext, so the checksum describes the bytes as they lie in the file.
    const uint32_t sum = std::accumulate(ciphertext.begin(), ciphertext.end(), 0u,
                                         [](uint32_t s, char c) { return s + static_cast<uint8_t>(c); });
    EXPECT_EQ(img.mid(0x44, 4), le32(sum));
}

// 1000 and 32 bytes; 3 MiB + 5 spans several chunks of the streaming passes.
INSTANTIATE_TEST_SUITE_P(PayloadSizes, ImageFsbl, testing::Values(1000, 32, 3 * 1024 * 1024 + 5),
                         [](const testing::TestParamInfo<int> &info) { return std::to_string(info.param) + "Bytes"; });

TEST(ImageBuilder, BinaryTypeTable)
{
    const QMap<QString, uint32_t> expected {{"ssbl", 0x00}, {"fsbl", 0x10}, {"teeh", 0x20},
                                            {"teex", 0x21}, {"teed", 0x22}, {"copro", 0x30}};
    // Compares whole maps, so an added or missing name fails just as a changed value does.
    EXPECT_EQ(SignedImage().binaryTypes, expected);
}

// The mask removes the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the expectation records it and the zeroed struct gives 0.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    EXPECT_EQ(stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// A P-256 key made here with OpenSSL, signing digests the way a backend
// does; a lying one damages its signatures (a token gone wrong).
class TestSigner : public imagelib::DigestSigner {
public:
    // Each signer makes its own fresh key, so a signature from one does not verify under another.
    explicit TestSigner(bool lying = false) : lying_(lying), key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
    ~TestSigner() override { EVP_PKEY_free(key_); }

    imagelib::Status publicKeys(int curveNid, imagelib::PublicKeySet *keys) override
    {
        EXPECT_EQ(curveNid, 415);
        unsigned char xy[64];
        for (int i = 0; i < 2; ++i) {
            // Must start as null: OpenSSL then allocates the number, and the loop frees it.
            BIGNUM *bn = nullptr;
            EVP_PKEY_get_bn_param(key_, i == 0 ? "qx" : "qy", &bn);
            // Pads on the left to 32 bytes. A coordinate with a leading zero byte would otherwise
            // come out shorter and shift the rest of the key.
            BN_bn2binpad(bn, xy + 32 * i, 32);
            BN_free(bn);
        }
        *keys = {{QByteArray(reinterpret_cast<const char *>(xy), 64)}, 0};
        return imagelib::Status::success();
    }

    // Signs the digest as given, without hashing again. OpenSSL returns the signature as DER,
    // which is taken apart into r and s of 32 bytes each, since the image field holds 64 raw
    // bytes.
    imagelib::Status signDigest(const QByteArray &digest, QByteArray *signature) override
    {
        ++calls;
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key_, nullptr);
        // A P-256 signature in DER takes at most 72 bytes.
        unsigned char der[80];
        size_t derLength = sizeof der;
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_sign(ctx, der, &derLength, reinterpret_cast<const unsigned char *>(digest.constData()),
                      static_cast<size_t>(digest.size()));
        EVP_PKEY_CTX_free(ctx);
        const unsigned char *p = der;
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
        unsigned char rs[64];
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
        ECDSA_SIG_free(sig);
        // Flips the lowest bit of s. The length stays right and the call still returns success, so
        // only verifying the signature can reveal the damage.
        if (lying_)
            rs[63] ^= 0x01;
        *signature = QByteArray(reinterpret_cast<const char *>(rs), 64);
        return imagelib::Status::success();
    }

    // Whether rs is this key's signature over SHA-256(data), checked with OpenSSL.
    bool verifies(const QByteArray &data, const QByteArray &rs) const { return verifiesRawSignature(key_, data, rs); }

    // Lets a test tell a failure before signing from one after it.
    int calls = 0;

private:
    bool lying_;
    // Owned: made in the constructor, freed in the destructor.
    EVP_PKEY *key_;
};

// Gives each test a fresh directory with a 5000-byte input and a request for it. Option flags 0
// mean a signed image here, because version 1 treats only the value 1 as unsigned.
class ImageLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        request.inputPath = dir.filePath("fw.bin");
        request.outputPath = dir.filePath("fw_Signed.bin");
        QFile f(request.inputPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fixture::pattern(5000, 3));
        request.settings.optionFlags = 0;
        request.settings.entryPoint = 0x100;
        request.settings.loadAddress = 0x100;
        request.settings.imageVersion = 1;
        request.settings.binaryType = 0;
    }
    // Hidden files are listed too, so a leftover temporary file with a leading dot would make the
    // comparisons fail. The default order is by name, which lets tests compare with a fixed list.
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir dir;
    imagelib::ImageRequest request;
};

TEST_F(ImageLibrary, TwoImagesInOneProcessTheFailingOneLeavesNoFile)
{
    TestSigner lying(true);
    imagelib::CollectingSink first;
    const imagelib::Status failed = imagelib::makeImage(request, &lying, first);
    EXPECT_FALSE(failed);
    // The range in the message is the signed part: it starts at 0x48, after the signature and
    // checksum fields, and ends at 256 + 5000 = 0x1488.
    EXPECT_EQ(cli::errorText(failed).toStdString(), "Error: the new image does not verify, it was not written: image does "
                                            "not verify: signature: invalid NIST P-256 signature over 0x48..0x1488\n");
    EXPECT_EQ(files(), QStringList {"fw.bin"});

    // A second signer with another key and a new sink, in the same process: anything kept from the
    // failed run, such as the old key or its messages, would show in the checks below.
    TestSigner honest;
    imagelib::CollectingSink second;
    ASSERT_TRUE(imagelib::makeImage(request, &honest, second));
    EXPECT_EQ(honest.calls, 1);
    EXPECT_EQ(files(), (QStringList {"fw.bin", "fw_Signed.bin"}));
    const QByteArray image = contentOf(request.outputPath);
    ASSERT_EQ(image.size(), 256 + 5000);
    EXPECT_TRUE(honest.verifies(image.mid(0x48), image.mid(4, 64)));
    EXPECT_EQ(image.mid(256), fixture::pattern(5000, 3));
    // A finished image is read-only for everybody.
    EXPECT_EQ(modeOf(request.outputPath), 0444u);
    EXPECT_EQ(second.text().toStdString(), "Header version 1 preparation ... \n");
}

TEST_F(ImageLibrary, ACheckFailingAfterStagingKeepsTheEarlierOutput)
{
    {
        QFile old(request.outputPath);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier output");
    }
    // Gives the old file the mode a finished image has, so the check at the end can tell whether
    // the failed run touched its permissions.
    ASSERT_EQ(chmod(QFile::encodeName(request.outputPath).constData(), 0444), 0);
    TestSigner lying(true);
    imagelib::CollectingSink sink;
    imagelib::StagedImage staged;
    EXPECT_FALSE(imagelib::stageImage(request, &lying, sink, &staged));
    EXPECT_EQ(lying.calls, 1); // the image was staged and signed before the check refused it
    EXPECT_FALSE(staged.isStaged());
    EXPECT_EQ(contentOf(request.outputPath), QByteArray("earlier output"));
    EXPECT_EQ(modeOf(request.outputPath), 0444u);
    EXPECT_EQ(files(), (QStringList {"fw.bin", "fw_Signed.bin"}));
}

TEST_F(ImageLibrary, AStagedImageReachesItsPathOnlyWhenCommitted)
{
    TestSigner honest;
    imagelib::CollectingSink sink;
    {
        imagelib::StagedImage staged;
        ASSERT_TRUE(imagelib::stageImage(request, &honest, sink, &staged));
        EXPECT_TRUE(staged.isStaged());
        // Staging alone must not create the output path, even though the image is already complete
        // and signed.
        EXPECT_FALSE(QFile::exists(request.outputPath));
    } // destroyed uncommitted
    // Destroying a staged image without commit removes its temporary data, so only the input
    // remains.
    EXPECT_EQ(files(), QStringList {"fw.bin"});

    imagelib::StagedImage staged;
    ASSERT_TRUE(imagelib::stageImage(request, &honest, sink, &staged));
    ASSERT_TRUE(staged.commit());
    const QByteArray image = contentOf(request.outputPath);
    // The digest covers everything from 0x48 to the end of the file, the same range the signature
    // is checked over.
    EXPECT_EQ(staged.digest, digest(image.mid(0x48)));
    EXPECT_EQ(staged.signature, image.mid(4, 64));
}

// Without a signer the image is laid out completely with a zero signature
// field, and its digest is what a signer signs later.
TEST_F(ImageLibrary, APreparedImageCarriesAZeroSignatureAndReturnsItsDigest)
{
    TestSigner keys;
    // With no signer to ask, the public key has to be put into the request by hand. The private
    // half is not used in this test.
    ASSERT_TRUE(keys.publicKeys(415, &request.publicKeys));
    imagelib::CollectingSink sink;
    imagelib::StagedImage staged;
    ASSERT_TRUE(imagelib::stageImage(request, nullptr, sink, &staged));
    ASSERT_TRUE(staged.commit());
    const QByteArray image = contentOf(request.outputPath);
    EXPECT_TRUE(staged.isPrepared);
    EXPECT_EQ(image.mid(4, 64), QByteArray(64, '\0'));
    EXPECT_EQ(image.mid(0x6c, 64), request.publicKeys.keys[0]);
    EXPECT_EQ(staged.digest, digest(image.mid(0x48)));
}

TEST_F(ImageLibrary, AnUnwritableOutputIsReportedAfterSigning)
{
    // The directory "missing" is never created, so the output cannot be written there.
    request.outputPath = dir.filePath("missing/fw_Signed.bin");
    TestSigner honest;
    imagelib::CollectingSink sink;
    const imagelib::Status st = imagelib::makeImage(request, &honest, sink);
    EXPECT_FALSE(st);
    EXPECT_EQ(cli::errorText(st).toStdString(),
              "Error: cannot write output image " + request.outputPath.toStdString() + ": No such file or directory\n");
}

// What a two-phase import rebuilds from the manifest must be what the export
// staged: the same header byte for byte (the random padding fill taken from
// the staged image) and the same payload, for every layout.
struct ExpectCase {
    const char *name;
    int headerVersion;
    uint32_t optionFlags;
    int keys; // 0: unsigned
    int payload;
};

// Shares its name with imagelib::ExpectedImage. Inside the test body the plain name means this
// class, so the library type must be written with its namespace.
class ExpectedImage : public testing::TestWithParam<ExpectCase> {};

TEST_P(ExpectedImage, IsWhatStagingWrites)
{
    const ExpectCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    imagelib::ImageRequest request;
    request.inputPath = dir.filePath("fw.bin");
    request.outputPath = dir.filePath("fw.prepared.bin");
    {
        QFile f(request.inputPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fixture::pattern(c.payload, 5));
    }
    imagelib::ImageSettings &s = request.settings;
    s.headerVersion = c.headerVersion;
    s.optionFlags = c.optionFlags;
    s.entryPoint = fixture::kEntryPoint;
    s.loadAddress = fixture::kLoadAddress;
    s.imageVersion = fixture::kImageVersion;
    s.binaryType = 0x10;
    s.numberOfKeys = c.keys;
    // Of the cases listed below, only V2OneKey turns this off.
    s.requireEightKeys = c.headerVersion == 1 || c.keys != 1; // one key of version 2: a token's
    // The constant and the secret are supplied only when bit 1 asks for FSBL encryption.
    if (c.optionFlags & 2u) {
        s.derivationConstant = fixture::kDerivationConstant;
        s.fsblSecret = fixture::secret();
    }
    for (int i = 0; i < c.keys; ++i)
        request.publicKeys.keys.append(fixture::publicKey(i));
    // Index 3 with eight keys shows that the active key is looked up and not simply the first one;
    // a single key leaves only 0.
    request.publicKeys.active = c.keys > 1 ? 3 : 0;
    request.hashStaged = true;

    imagelib::CollectingSink sink;
    imagelib::StagedImage staged;
    ASSERT_TRUE(imagelib::stageImage(request, nullptr, sink, &staged)) << sink.text().toStdString();
    // Taken before the commit and compared with the file read back after it, so a change to the
    // content during the commit would be caught.
    const QByteArray stagedHash = staged.fileSha256;
    ASSERT_TRUE(staged.commit());
    const QByteArray image = contentOf(request.outputPath);
    EXPECT_EQ(stagedHash, digest(image));

    const int headerSize = c.headerVersion == 2 ? 512 : 256;
    imagelib::ExpectedImage expected;
    // Only the header is handed over. The payload has to be worked out again from the input file,
    // encryption included, which makes the payload hash below an independent comparison.
    ASSERT_TRUE(imagelib::expectImage(request, image.left(headerSize), sink, &expected)) << sink.text().toStdString();
    EXPECT_EQ(expected.header.toHex(), image.left(headerSize).toHex());
    // Hashes the payload as stored, so for V2FsblEncryption this is the ciphertext, 1001 bytes
    // padded to 1008.
    EXPECT_EQ(expected.payloadSha256, digest(image.mid(headerSize)));
    EXPECT_EQ(expected.payloadSize, static_cast<uint64_t>(image.size() - headerSize));
    EXPECT_EQ(expected.plan.headerSize, static_cast<size_t>(headerSize));
}

// The flag value 1 appears under both versions on purpose: V1Unsigned has no keys, while
// V2EightKeys and V2OneKey are authenticated. Sizes such as 4099, 1001 and 10 are not multiples of
// 16.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExpectedImage,
    testing::Values(ExpectCase{"V1Signed", 1, 0, 1, 3000}, ExpectCase{"V1Unsigned", 1, 1, 0, 3000},
                    ExpectCase{"V2EightKeys", 2, 1, 8, 4099}, ExpectCase{"V2OneKey", 2, 1, 1, 10},
                    ExpectCase{"V2FsblEncryption", 2, 3, 8, 1001}, ExpectCase{"V2Unsigned", 2, 0, 0, 700}),
    [](const testing::TestParamInfo<ExpectCase> &info) { return std::string(info.param.name); });

} // namespace

