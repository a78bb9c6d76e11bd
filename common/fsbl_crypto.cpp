// FSBL encryption: key derivation with AES-CMAC as the pseudo-random function
// of the NIST SP 800-108 counter mode (one iteration gives the whole 128-bit
// key), and AES-128-CBC encryption of the payload.
#include "crypto.h"

#include "byteio.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace {

// Byte offsets in the 32-byte block that is fed to the MAC: counter at 0..3, label from 4,
// separator at 23, constant at 24..27, key length at 28..31. A label may take at most 19 bytes
// (4..22) before it runs into the separator.
constexpr size_t kDerivationInputSize = 32;
constexpr size_t kLabelOffset = 4;
constexpr size_t kSeparatorOffset = 23;
constexpr size_t kConstantOffset = 24;
constexpr size_t kLengthOffset = 28;
constexpr size_t kKeySize = 16;

void putBe32(ByteWriter &w, size_t offset, uint32_t value)
{
    // i = 0 shifts by 24 and i = 3 by 0, so the length 128 goes out as 00 00 00 80.
    for (int i = 0; i < 4; ++i)
        w.u8(offset + static_cast<size_t>(i), static_cast<uint8_t>(value >> (24 - 8 * i)));
}

} // namespace

QByteArray fsblKeyDerivationInput(uint32_t derivationConstant)
{
    // Zeroed first, so that bytes between the end of a shorter label and the separator are fixed
    // and the same inputs give the same key.
    uint8_t input[kDerivationInputSize] = {};
    ByteWriter w(input, sizeof input);
    putBe32(w, 0, 1);                                   // iteration counter, big-endian
    w.bytes(kLabelOffset, kFsblKeyLabel, sizeof(kFsblKeyLabel) - 1);
    w.u8(kSeparatorOffset, 0x00);
    w.le32(kConstantOffset, derivationConstant);        // least significant byte first
    putBe32(w, kLengthOffset, 8 * kKeySize);            // derived key length in bits
    return QByteArray(reinterpret_cast<const char *>(input), sizeof input);
}

// Returns 16 on success and 0 on failure. On failure derivedKey is wiped, so a caller is not left
// with part of a key.
int Crypto::getFsblEncryptionKey_AES_CMAC(const uint8_t secretKey[16], uint32_t derivationConstant,
                                          uint8_t derivedKey[16])
{
    QByteArray input = fsblKeyDerivationInput(derivationConstant);
    ossl::Mac mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    // A failed fetch leaves ctx null, and the chain below then stops before it touches OpenSSL.
    ossl::MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>("AES-128-CBC"), 0),
        OSSL_PARAM_construct_end(),
    };
    size_t length = 0;
    const bool ok = ctx && EVP_MAC_init(ctx.get(), secretKey, kKeySize, params) == 1 &&
                    EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(input.constData()),
                                   static_cast<size_t>(input.size())) == 1 &&
                    EVP_MAC_final(ctx.get(), derivedKey, &length, kKeySize) == 1 && length == kKeySize;
    // OpenSSL keeps errors in a queue per thread; emptied here so that a later reader does not
    // take them for its own.
    ERR_clear_error();
    wipe(input);
    if (!ok) {
        OPENSSL_cleanse(derivedKey, kKeySize);
        return 0;
    }
    return static_cast<int>(length);
}

FsblPayloadCipher::FsblPayloadCipher(const QByteArray &secret, uint32_t derivationConstant, const QByteArray &iv)
    : ctx_(EVP_CIPHER_CTX_new())
{
    imagelib::CollectingSink quiet; // a failure is ok_, reported by the caller
    Crypto crypto(quiet);
    uint8_t key[kKeySize] = {};
    // The sizes are tested first because the calls behind them read 16 bytes from each pointer
    // without knowing its length.
    ok_ = secret.size() == static_cast<int>(kKeySize) && iv.size() == static_cast<int>(kKeySize) && ctx_ &&
          crypto.getFsblEncryptionKey_AES_CMAC(reinterpret_cast<const uint8_t *>(secret.constData()),
                                               derivationConstant, key) == static_cast<int>(kKeySize) &&
          EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_cbc(), nullptr, key,
                             reinterpret_cast<const unsigned char *>(iv.constData())) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    ERR_clear_error();
}

bool FsblPayloadCipher::update(const uint8_t *in, size_t length, uint8_t *out)
{
    int n = 0;
    // A failure sticks: each later call returns false without encrypting. CBC chains each block to
    // the one before, so the chunks must come in payload order.
    ok_ = ok_ && length % kKeySize == 0 && EVP_EncryptUpdate(ctx_.get(), out, &n, in, static_cast<int>(length)) == 1 &&
          static_cast<size_t>(n) == length;
    return ok_;
}
