// Crypto services of the toolkit: key files, digests, public key hashes,
// signatures and the FSBL encryption primitives. Every operation reports its
// own failure to the message sink the object was given and returns a status:
// 1 for success and -1 for failure unless stated otherwise.
#pragma once

#include "curves.h"
#include "digest_signer.h"
#include "message_sink.h"
#include "ossl.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// The password rule of key files and PINs: 4 to 1023 characters, counted in
// UTF-16 code units as Qt counts a QString.
constexpr int kMinPasswordLength = 4;
constexpr int kMaxPasswordLength = 1023;
// The length of a UTF-8 password in UTF-16 code units, without a decoded copy
// of it: each lead byte is one unit, a four-byte sequence two.
int passwordLength(const QByteArray &utf8);
constexpr bool passwordLengthOk(int utf16Units)
{
    return utf16Units >= kMinPasswordLength && utf16Units <= kMaxPasswordLength;
}

// The 16-byte OEM secret of FSBL encryption: the first 16 bytes of its file,
// read straight from the descriptor (no read buffer keeps a copy of it or of
// what follows it). secret is wiped and empty on failure.
enum class SecretFileProblem { None, CannotOpen, TooShort };
SecretFileProblem readFsblSecret(const QString &path, QByteArray *secret, QString *reason = nullptr);

// Raw SHA-256 of the bytes: 32 bytes, not hex.
QByteArray sha256(const uint8_t *data, size_t length);
inline QByteArray sha256(const QByteArray &data)
{
    return sha256(reinterpret_cast<const uint8_t *>(data.constData()), static_cast<size_t>(data.size()));
}

// Overwrites the buffer's bytes with zeros (OPENSSL_cleanse) and empties it.
void wipe(QByteArray &secret);
void wipe(QString &secret);

// Takes every error waiting in OpenSSL's queue of this thread, as one line
// of text ("; " between entries); empty when there is none.
QString takeOpenSslErrors();

// Copies count bytes in reverse order: destination[i] = source[count - 1 - i].
void bn_Copy(unsigned char *destination, const unsigned char *source, unsigned long count);

// Key files are small; anything larger is not a key and is not read.
constexpr qint64 kMaxKeyFileSize = 64 * 1024;

// An encrypted PEM private-key file, read and decrypted, or why not. Nothing
// is printed; each program words the failure its own way.
struct PrivateKeyFile {
    enum Failure { Ok, Unreadable, NotRegular, TooLarge, NotDecrypted };
    ossl::PKey key;
    Failure failure = Ok;
    QString why;     // Unreadable, NotRegular: the reason in words
    qint64 size = 0; // TooLarge: the file's size
};
// Never asks for a pass phrase; the file's bytes are wiped once decrypted.
PrivateKeyFile decryptPrivateKeyFile(const QString &path, const QByteArray &password);

class Crypto {
public:
    // Every message of the object goes to sink, which must outlive it: the
    // crypto services print nothing themselves.
    explicit Crypto(imagelib::MessageSink &sink);
    virtual ~Crypto();

    // Sends the object's messages elsewhere from now on.
    void setSink(imagelib::MessageSink &sink) { sink_ = &sink; }
    imagelib::MessageSink &sink() const { return *sink_; }

    // Key pair generation and signing; EC_Crypto supplies the real ones.
    // KeyGen fails with the whole reason, OpenSSL's error text included.
    virtual imagelib::Status KeyGen(ossl::PKey &key);
    virtual int sign(const QByteArray &digest, QByteArray &signature, EVP_PKEY *key);
    // Base: reports "Not supported operation\n" and returns 0.
    virtual int GetPubKeyBin(EVP_PKEY *key, QByteArray &bin);

    // Key files (key_generator writes them with encryptedPrivateKeyPem and
    // publicKeyPem below).
    int ReadPubKey(const QString &path, ossl::PKey &key);
    int ReadEncPrvKey(const QString &path, ossl::PKey &key, const QByteArray &password);

    // SHA-256 of the public key binary form (through the virtual GetPubKeyBin).
    int GetHashPubKey(EVP_PKEY *key, QByteArray &hash);
    // SHA-256 of the bytes into digest (32 bytes).
    int CalculateDigest(const uint8_t *data, size_t length, QByteArray &digest);

    // FSBL encryption: key derivation by AES-CMAC (one SP 800-108 counter-mode
    // iteration) from the 16-byte secret and the derivation constant; returns
    // 16, or 0 when the MAC cannot be computed.
    int getFsblEncryptionKey_AES_CMAC(const uint8_t secretKey[16], uint32_t derivationConstant,
                                      uint8_t derivedKey[16]);

private:
    imagelib::MessageSink *sink_;
};

// AES-128-CBC of an FSBL payload, in chunks of whole blocks: the payload is
// zero-padded to whole blocks, so no cipher padding is added and the
// ciphertext is exactly as long as the padded payload.
class FsblPayloadCipher {
public:
    // The key is derived from the 16-byte secret and the derivation constant
    // (getFsblEncryptionKey_AES_CMAC); iv is the 16-byte Plain hash.
    FsblPayloadCipher(const QByteArray &secret, uint32_t derivationConstant, const QByteArray &iv);
    bool ok() const { return ok_; }
    // Encrypts length bytes (a multiple of 16) into out; false on failure.
    bool update(const uint8_t *in, size_t length, uint8_t *out);

private:
    ossl::CipherCtx ctx_;
    bool ok_ = false;
};

// The 19-character label of the FSBL key derivation input.
constexpr char kFsblKeyLabel[] = "FSBL ENCRYPTION KEY";
static_assert(sizeof(kFsblKeyLabel) - 1 == 19, "the derivation label is 19 characters");

// The 32-byte key derivation input: counter 1 (big-endian), label, 0x00,
// derivation constant (little-endian), key length 128 in bits (big-endian).
QByteArray fsblKeyDerivationInput(uint32_t derivationConstant);

// The contents of the key files in memory, for a caller that writes several
// files as one unit (key_generator stages them and puts them in place together): the private key as encrypted PKCS#8 PEM under the
// password, and the public key as SubjectPublicKeyInfo PEM. Empty on failure;
// nothing is printed.
QByteArray encryptedPrivateKeyPem(EVP_PKEY *key, const QByteArray &password, const EVP_CIPHER *cipher);
QByteArray publicKeyPem(EVP_PKEY *key);
