// FSBL key derivation and payload encryption, checked against an AES-CMAC
// written here from AES-ECB (RFC 4493) rather than against OpenSSL's CMAC.
#include "crypto.h"
#include "console_sink.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <vector>

namespace {

using Block = std::array<uint8_t, 16>;

Block aesEcb(const Block &key, const Block &in)
{
    Block out {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Block doubled(const Block &b)
{
    Block d {};
    for (int i = 0; i < 16; ++i)
        d[i] = static_cast<uint8_t>(b[i] << 1 | (i < 15 ? b[i + 1] >> 7 : 0));
    if (b[0] & 0x80)
        d[15] ^= 0x87;
    return d;
}

// RFC 4493 AES-CMAC for messages whose length is a non-zero multiple of 16.
Block cmac(const Block &key, const std::vector<uint8_t> &message)
{
    const Block k1 = doubled(aesEcb(key, Block {}));
    Block x {};
    for (size_t off = 0; off < message.size(); off += 16) {
        Block y {};
        for (int i = 0; i < 16; ++i)
            y[i] = x[i] ^ message[off + i] ^ (off + 16 == message.size() ? k1[i] : 0);
        x = aesEcb(key, y);
    }
    return x;
}

Block hexBlock(const char *hex)
{
    Block b {};
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return b;
}

TEST(FsblKeyDerivation, ReferenceCmacMatchesRfc4493)
{
    const Block key = hexBlock("2b7e151628aed2a6abf7158809cf4f3c");
    const Block msg = hexBlock("6bc1bee22e409f96e93d7e117393172a");
    EXPECT_EQ(cmac(key, std::vector<uint8_t>(msg.begin(), msg.end())), hexBlock("070a16b46b4d4144f79bdd9dd04a287c"));
}

TEST(FsblKeyDerivation, InputLayoutAndDerivedKey)
{
    const uint8_t expectedInput[32] = {
        0x00, 0x00, 0x00, 0x01,                                    // counter 1, big-endian
        'F', 'S', 'B', 'L', ' ', 'E', 'N', 'C', 'R', 'Y', 'P', 'T', 'I', 'O', 'N', ' ', 'K', 'E', 'Y',
        0x00,                                                      // separator
        0x78, 0x56, 0x34, 0x12,                                    // constant, little-endian
        0x00, 0x00, 0x00, 0x80,                                    // 128 bits, big-endian
    };
    const QByteArray input = fsblKeyDerivationInput(0x12345678);
    ASSERT_EQ(input.size(), 32);
    EXPECT_EQ(input, QByteArray(reinterpret_cast<const char *>(expectedInput), 32));

    const Block secret = hexBlock("000102030405060708090a0b0c0d0e0f");
    Crypto crypto(cli::consoleSink());
    uint8_t derived[16] = {};
    EXPECT_EQ(crypto.getFsblEncryptionKey_AES_CMAC(secret.data(), 0x12345678, derived), 16);
    const Block reference = cmac(secret, std::vector<uint8_t>(expectedInput, expectedInput + 32));
    EXPECT_EQ(0, memcmp(derived, reference.data(), 16));

    uint8_t again[16] = {};
    crypto.getFsblEncryptionKey_AES_CMAC(secret.data(), 0x12345678, again);
    EXPECT_EQ(0, memcmp(derived, again, 16));
    crypto.getFsblEncryptionKey_AES_CMAC(secret.data(), 0x12345679, again);
    EXPECT_NE(0, memcmp(derived, again, 16));
}

// The payload cipher over chunks gives the one-shot AES-128-CBC (no padding)
// of an independent run, under the key derived from the secret.
TEST(FsblCrypto, PayloadCipherInChunksMatchesOneShotCbc)
{
    const QByteArray secret = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray iv = QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100");
    Crypto crypto(cli::consoleSink());
    Block key {};
    ASSERT_EQ(crypto.getFsblEncryptionKey_AES_CMAC(reinterpret_cast<const uint8_t *>(secret.constData()), 7,
                                                   key.data()),
              16);
    std::vector<uint8_t> plain(1008);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7 + 3);

    std::vector<uint8_t> expected(plain.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(),
                                 reinterpret_cast<const unsigned char *>(iv.constData())),
              1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<size_t>(n));

    FsblPayloadCipher cipher(secret, 7, iv);
    ASSERT_TRUE(cipher.ok());
    std::vector<uint8_t> got(plain.size());
    ASSERT_TRUE(cipher.update(plain.data(), 32, got.data()));
    ASSERT_TRUE(cipher.update(plain.data() + 32, plain.size() - 32, got.data() + 32));
    EXPECT_EQ(got, expected);
    // A part block is refused rather than silently padded.
    EXPECT_FALSE(cipher.update(plain.data(), 15, got.data()));
}

} // namespace
