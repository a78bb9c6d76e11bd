// FSBL key derivation and payload encryption, checked against an AES-CMAC
// written here from AES-ECB (RFC 4493) rather than against OpenSSL's CMAC.
#include "crypto.h"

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
    Crypto crypto;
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

TEST(FsblEncryption, LengthsAndRoundTrip)
{
    const Block key = hexBlock("00112233445566778899aabbccddeeff");
    const Block iv = hexBlock("0f0e0d0c0b0a09080706050403020100");
    Crypto crypto;
    for (auto [plainLength, cipherLength] : {std::pair<int, int>{0, 16}, {15, 16}, {16, 32}, {32, 48}, {1000, 1008}}) {
        SCOPED_TRACE(plainLength);
        std::vector<uint8_t> plain(static_cast<size_t>(plainLength));
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>(i * 7 + 3);
        const QByteArray cipher = crypto.Encrypt_AES_128_CBC(plain.data(), plain.size(), key.data(), iv.data());
        ASSERT_EQ(cipher.size(), cipherLength);

        std::vector<uint8_t> back(static_cast<size_t>(cipherLength));
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
        ASSERT_EQ(EVP_DecryptUpdate(ctx, back.data(), &n1, reinterpret_cast<const uint8_t *>(cipher.constData()),
                                    cipher.size()),
                  1);
        ASSERT_EQ(EVP_DecryptFinal_ex(ctx, back.data() + n1, &n2), 1);
        EVP_CIPHER_CTX_free(ctx);
        back.resize(static_cast<size_t>(n1 + n2));
        EXPECT_EQ(back, plain);
    }
}

} // namespace
