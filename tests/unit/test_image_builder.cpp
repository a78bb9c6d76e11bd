// The image builder: header layouts byte by byte against expectations written
// out here, the checksum, the extension header chains, FSBL encryption checked
// with a key derived and a cipher run independently in the test, and writing
// the output files.
#include "test_image_fixtures.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <numeric>
#include <vector>

#include <sys/stat.h>

namespace {

using fixture::fromHex;

const std::string kReset = "\033[0m\033[39;49m";
std::string title(const std::string &t) { return "\033[36m " + t + kReset; }
std::string prompt(const std::string &t) { return "\033[0m\033[39;49m" + t + kReset; }
std::string error(const std::string &t) { return "\033[00;31m " + t + kReset; }

QByteArray digest(const QByteArray &data)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.constData(), static_cast<size_t>(data.size()), md, &n, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(n));
}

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
    return digest(le32(algorithm) + key);
}

struct Expect {
    int offset;
    QByteArray bytes;
};

void expectBytes(const QByteArray &image, const std::vector<Expect> &table)
{
    for (const Expect &e : table)
        EXPECT_EQ(image.mid(e.offset, e.bytes.size()).toHex(), e.bytes.toHex()) << "at offset 0x" << std::hex << e.offset;
}

TEST(ImageChecksum, SumsUnsignedBytesAndWraps)
{
    const std::vector<uint8_t> ff300(300, 0xFF);
    EXPECT_EQ(SignedImage::checksum(ff300.data(), 300), 0x00012AD4u);
    // 16843010 * 255 = 2^32 + 254.
    const std::vector<uint8_t> big(16843010, 0xFF);
    EXPECT_EQ(SignedImage::checksum(big.data(), static_cast<int32_t>(big.size())), 254u);
    EXPECT_EQ(SignedImage::checksum(ff300.data(), 0), 0u);
}

TEST(ImageHeaderV1, SignedLayout)
{
    fixture::Spec spec;
    spec.headerVersion = 1;
    spec.flags = 3;  // bit 0 set but not exactly 1: signed
    spec.algorithm = 2;
    spec.binaryType = 0x21;
    spec.payload = QByteArray(300, '\xFF');
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.printed, title("Header version 1 preparation ... \n"));
    const QByteArray &img = b.image.imageData;
    ASSERT_EQ(img.size(), 556);
    EXPECT_EQ(b.image.headerOffset, 0);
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
    spec.flags = 1;
    spec.withBinaryType = false;
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok);
    expectBytes(b.image.imageData, {
        {0x04, QByteArray(64, '\0')},
        {0x4c, fromHex("e8030000")},
        {0x50, fromHex("ffffffff")},
        {0x58, fromHex("ffffffff")},
        {0x60, fromHex("00000000")},
        {0x64, fromHex("01000000")},
        {0x6c, QByteArray(148, '\0')},  // no public key although one is set; binary type 0
    });
}

// An image signed again keeps the fields of its own header that were not given.
TEST(ImageHeaderV1, ResignKeepsFieldsNotGiven)
{
    SignedImage img;
    img.hasHeaderVersion = true;
    img.hasInputHeader = true;
    img.imageData = QByteArray(256, '\0') + fixture::pattern(16, 1);
    ByteWriter w(reinterpret_cast<uint8_t *>(img.imageData.data()), static_cast<size_t>(img.imageData.size()));
    w.le32(layout::base::EntryPoint, 0x11111111);
    w.le32(layout::base::LoadAddress, 0x22222222);
    w.le32(layout::base::ImageVersion, 0x33333333);
    img.imageSize = img.imageData.size();
    img.hasLoadAddress = true;
    img.loadAddress = 0x44444444;
    img.publicKey = fixture::publicKey(0);
    img.hasBinaryType = true;
    img.binaryType = 0x22;
    StdoutCapture quiet;
    ASSERT_TRUE(img.createUnsignedImage());
    quiet.finish();
    expectBytes(img.imageData, {
        {0x4c, fromHex("10000000")},
        {0x50, fromHex("11111111")},
        {0x58, fromHex("44444444")},
        {0x60, fromHex("33333333")},
        {0x6c, fixture::publicKey(0)},
        {0xff, fromHex("22")},
    });
}

TEST(ImageHeaderV2, BaseHeaderAndAuthenticationHeader)
{
    fixture::Spec spec;
    spec.flags = 1;
    spec.algorithm = 2;
    spec.activeKey = 5;
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok);
    const QByteArray &img = b.image.imageData;
    ASSERT_EQ(img.size(), 1512);
    EXPECT_EQ(b.image.headerOffset, 512);
    QByteArray hashes;
    for (int i = 0; i < 8; ++i)
        hashes += tableEntry(2, fixture::publicKey(i));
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
    const uint32_t sum = std::accumulate(img.begin() + 512, img.end(), 0u,
                                         [](uint32_t s, char c) { return s + static_cast<uint8_t>(c); });
    EXPECT_EQ(img.mid(0x44, 4), le32(sum));
}

// Where each extension header lands, and its Type and Size, for the layouts
// the signing run produces (a token run may have fewer than 8 keys).
struct ChainCase {
    const char *name;
    uint32_t flags;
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
    spec.activeKey = 0;
    spec.fixedFill = false;
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.image.headerOffset, 512);
    for (const auto &h : c.headers)
        EXPECT_EQ(b.image.imageData.mid(h.first, 8).toHex(), h.second.toHex()) << "at 0x" << std::hex << h.first;
    EXPECT_EQ(b.image.imageData.mid(0x64, 4), le32(c.flags | 0x80000000u));
    EXPECT_EQ(b.image.imageData.mid(0x68, 4), le32(384));
}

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
    spec.fixedFill = false;
    const fixture::Built a = fixture::build(spec);
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.printed, title("Header version 2 preparation... \n"));
    expectBytes(a.image.imageData, {
        {0x04, QByteArray(64, '\0')},
        {0x50, fromHex("ffffffff00000000ffffffff00000000")},
        {0x60, fromHex("00000000" "00000080")},
    });
    // 376 fill bytes each: two images must not share them.
    EXPECT_NE(a.image.imageData.mid(0x88, 376), b.image.imageData.mid(0x88, 376));
    EXPECT_EQ(a.image.imageData.mid(0x200), fixture::pattern(1000, 7));
}

// The key is derived here from the derivation input layout with OpenSSL's CMAC,
// and the payload decrypted with AES-128-CBC without padding removal: the
// file holds exactly the padded payload's length of ciphertext.
QByteArray deriveKey(const QByteArray &secret, uint32_t constant)
{
    const QByteArray input = fromHex("00000001") + QByteArray("FSBL ENCRYPTION KEY") + fromHex("00") + le32(constant) +
                             fromHex("00000080");
    EXPECT_EQ(input.size(), 32);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", const_cast<char *>("AES-128-CBC"), 0),
                           OSSL_PARAM_construct_end()};
    unsigned char out[16];
    size_t n = 0;
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char *>(secret.constData()), 16, params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(input.constData()), 32);
    EVP_MAC_final(ctx, out, &n, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<int>(n));
}

QByteArray decrypt(const QByteArray &ciphertext, const QByteArray &key, const QByteArray &iv)
{
    QByteArray plain(ciphertext.size(), '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &n,
                      reinterpret_cast<const unsigned char *>(ciphertext.constData()), ciphertext.size());
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(n);
    return plain;
}

class ImageFsbl : public testing::TestWithParam<int> {};

TEST_P(ImageFsbl, PayloadEncryptedUnderTheDerivedKey)
{
    const int plainSize = GetParam();
    const int padded = (plainSize + 15) / 16 * 16;
    fixture::Spec spec;
    spec.payload = fixture::pattern(plainSize, 9);
    const fixture::Built b = fixture::build(spec);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.printed, title("Header version 2 preparation... \n") + prompt("DATA encryption... \n"));

    const QByteArray &img = b.image.imageData;
    ASSERT_EQ(img.size(), 512 + padded);
    EXPECT_EQ(b.image.imageSize, 512 + padded);
    const QByteArray plain = spec.payload + QByteArray(padded - plainSize, '\0');
    EXPECT_EQ(b.image.binaryData, plain);

    const QByteArray plainHash = digest(plain).left(16);
    expectBytes(img, {
        {0x4c, le32(static_cast<uint32_t>(padded))},
        {0x1d4, fromHex("56450001" "20000000" "80000000" "78563412")},
        {0x1e4, plainHash},
    });
    const QByteArray ciphertext = img.mid(512);
    EXPECT_NE(ciphertext, plain);
    EXPECT_EQ(decrypt(ciphertext, deriveKey(fixture::secret(), fixture::kDerivationConstant), plainHash), plain);
    const uint32_t sum = std::accumulate(ciphertext.begin(), ciphertext.end(), 0u,
                                         [](uint32_t s, char c) { return s + static_cast<uint8_t>(c); });
    EXPECT_EQ(img.mid(0x44, 4), le32(sum));
    EXPECT_EQ(b.image.checksumValue, sum);
}

INSTANTIATE_TEST_SUITE_P(PayloadSizes, ImageFsbl, testing::Values(1000, 32));

TEST(ImageBuilder, NothingLaidOutWithoutHeaderVersion)
{
    SignedImage img;
    img.imageData = fixture::pattern(600, 3);
    img.imageSize = 600;
    StdoutCapture capture;
    EXPECT_TRUE(img.createUnsignedImage());
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(img.imageData, fixture::pattern(600, 3));
}

TEST(ImageBuilder, BinaryTypeTable)
{
    const QMap<QString, uint32_t> expected {{"ssbl", 0x00}, {"fsbl", 0x10}, {"teeh", 0x20},
                                            {"teex", 0x21}, {"teed", 0x22}, {"copro", 0x30}};
    EXPECT_EQ(SignedImage().binaryTypes, expected);
}

TEST(ImageBuilder, PaddingFsblImageZeroExtends)
{
    SignedImage img;
    img.binaryData = fixture::pattern(1000, 1);
    img.imageSize = 1000;
    img.paddingFsblImage(8, 1000);
    EXPECT_EQ(img.imageSize, 1008);
    EXPECT_EQ(img.binaryData, fixture::pattern(1000, 1) + QByteArray(8, '\0'));
}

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

TEST(ImageOutput, SignedImageReplacesReadOnlyFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    fixture::Built b = fixture::build(fixture::Spec {});
    ASSERT_TRUE(b.ok);
    b.image.outputPath = dir.filePath("fw_Signed.bin");
    {
        QFile old(b.image.outputPath);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old contents");
    }
    ASSERT_EQ(chmod(QFile::encodeName(b.image.outputPath).constData(), 0444), 0);

    b.image.signature = fixture::pattern(64, 0x55);
    StdoutCapture capture;
    ASSERT_TRUE(b.image.createSignedImage());
    EXPECT_EQ(capture.finish(), "");
    const QByteArray written = contentOf(b.image.outputPath);
    ASSERT_EQ(written.size(), 1520);
    EXPECT_EQ(written.mid(4, 64), fixture::pattern(64, 0x55));
    EXPECT_EQ(written, b.image.imageData);
    EXPECT_EQ(modeOf(b.image.outputPath), 0444u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"fw_Signed.bin"});
}

TEST(ImageOutput, UnwritableOutputIsReported)
{
    QTemporaryDir dir;
    fixture::Built b = fixture::build(fixture::Spec {});
    b.image.outputPath = dir.filePath("missing/fw_Signed.bin");
    StdoutCapture capture;
    EXPECT_FALSE(b.image.createSignedImage());
    EXPECT_EQ(capture.finish(),
              error("Error: cannot write output image " + b.image.outputPath.toStdString() +
                    ": No such file or directory\n"));
}

TEST(ImageOutput, SignatureOfWrongSizeIsRefused)
{
    QTemporaryDir dir;
    fixture::Built b = fixture::build(fixture::Spec {});
    b.image.outputPath = dir.filePath("fw_Signed.bin");
    b.image.signature = QByteArray(63, '\x01');
    StdoutCapture capture;
    EXPECT_FALSE(b.image.createSignedImage());
    EXPECT_EQ(capture.finish(), error("Error: the signature has 63 bytes, expected 64\n"));
    EXPECT_FALSE(QFile::exists(b.image.outputPath));
}

// A token run writes the table hash next to the output image.
fixture::Spec tokenSpec()
{
    fixture::Spec spec;
    spec.flags = 1;
    spec.keys = 3;
    spec.activeKey = 2;
    return spec;
}

TEST(ImageOutput, TokenRunWritesTableHashFile)
{
    QTemporaryDir dir;
    SignedImage img = fixture::build(tokenSpec()).image;
    // Build again, this time saving the table hash.
    img.imageData = QByteArray(512, '\0') + fixture::pattern(1000, 7);
    img.outputPath = dir.filePath("fw_Signed.bin");
    img.saveTableHash = true;
    StdoutCapture capture;
    ASSERT_TRUE(img.createUnsignedImage());
    const std::string printed = capture.finish();

    const QString path = QDir(dir.path()).absolutePath() + "/pkcsPublicKeysHashHashes.bin";
    QByteArray entries;
    for (int i = 0; i < 8; ++i)
        entries += tableEntry(1, fixture::publicKey(i));
    EXPECT_EQ(contentOf(path).toHex(), digest(entries).toHex());
    EXPECT_EQ(modeOf(path), 0444u);
    EXPECT_EQ(printed, title("Header version 2 preparation... \n") + "Public Keys Hash Hashes file generation : \n" +
                           "  Path : " + path.toStdString() + "\n\n");
    // The header carries only the first Key number entries.
    EXPECT_EQ(img.imageData.mid(0x80 + 84, 96), entries.left(96));
}

TEST(ImageOutput, UnwritableTableHashFileIsReported)
{
    QTemporaryDir dir;
    SignedImage img = fixture::build(tokenSpec()).image;
    img.imageData = QByteArray(512, '\0') + fixture::pattern(1000, 7);
    img.outputPath = dir.filePath("missing/fw_Signed.bin");
    img.saveTableHash = true;
    StdoutCapture capture;
    EXPECT_FALSE(img.createUnsignedImage());
    EXPECT_EQ(capture.finish(), title("Header version 2 preparation... \n") +
                                    error("Error: cannot write the public keys hash hashes file " +
                                          dir.filePath("missing").toStdString() +
                                          "/pkcsPublicKeysHashHashes.bin: No such file or directory\n"));
}

} // namespace
