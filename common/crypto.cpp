#include "crypto.h"

#include "filewriter.h"
#include "input_file.h"

#include <QFile>

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Contents of a memory BIO as a byte array.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr)
        return QByteArray();
    return QByteArray(data, static_cast<int>(length));
}

// Key files are small; anything larger is not a key and is not read.
constexpr qint64 kMaxKeyFileSize = 64 * 1024;

// Reads a whole key file into a memory BIO. Returns nullptr when it cannot be
// opened, or, with reported set and after an error line, when it is not a
// regular file or is larger than any key file.
ossl::Bio readFileBio(imagelib::MessageSink &out, const QString &path, bool &reported)
{
    reported = false;
    QFile file(path);
    QString reason;
    fileio::InputFile::Problem problem = fileio::InputFile::Problem::None;
    if (!fileio::openInput(file, &reason, &problem)) {
        // A FIFO or a device is refused with its own line; a missing,
        // unreadable or folder path keeps the caller's message.
        if (problem == fileio::InputFile::Problem::NotRegular) {
            reported = true;
            out.say(QString("Error: cannot read key file %1: %2\n").arg(path, reason), MSG_ERROR);
        }
        return nullptr;
    }
    if (file.size() > kMaxKeyFileSize) {
        reported = true;
        out.say(QString("Error: key file is too large: %1 has %2 bytes, at most %3 are accepted\n")
                       .arg(path)
                       .arg(file.size())
                       .arg(kMaxKeyFileSize),
                   MSG_ERROR);
        return nullptr;
    }
    const QByteArray content = file.read(kMaxKeyFileSize + 1);
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (bio && BIO_write(bio.get(), content.constData(), content.size()) != content.size())
        bio.reset();
    return bio;
}

// A public key file holds no secret: never ask for a pass phrase (OpenSSL
// would prompt on the terminal when the file is an encrypted private key).
int noPassword(char *, int, int, void *)
{
    return -1;
}

void writeError(imagelib::MessageSink &out, const QString &path, const QString &reason)
{
    out.say(QString("Error: cannot write %1: %2\n").arg(path, reason), MSG_ERROR);
}

void deviceFileError(imagelib::MessageSink &out, const QString &path)
{
    out.say("Error: Reading Device file fails: ", MSG_ERROR);
    out.say(path, MSG_ERROR);
    out.say("\n", MSG_ERROR);
}

} // namespace

QByteArray sha256(const uint8_t *data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(digestLength));
}

void wipe(QByteArray &secret)
{
    // Cleanses the shared buffer itself, so every implicit copy is wiped too.
    if (!secret.isEmpty())
        OPENSSL_cleanse(const_cast<char *>(secret.constData()), static_cast<size_t>(secret.size()));
    secret.clear();
}

void wipe(QString &secret)
{
    if (!secret.isEmpty())
        OPENSSL_cleanse(const_cast<QChar *>(secret.constData()), static_cast<size_t>(secret.size()) * sizeof(QChar));
    secret.clear();
}

void bn_Copy(unsigned char *destination, const unsigned char *source, unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i)
        destination[i] = source[count - 1 - i];
}

Crypto::Crypto(imagelib::MessageSink &sink) : sink_(&sink)
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// OpenSSL 3 releases its process-wide state at exit by itself; nothing here
// may clear it while another object still works with it.
Crypto::~Crypto() = default;

int Crypto::KeyGen(ossl::PKey &)
{
    return 0;
}

int Crypto::sign(const QByteArray &, QByteArray &, EVP_PKEY *)
{
    return -1;
}

int Crypto::GetPubKeyBin(EVP_PKEY *, QByteArray &)
{
    imagelib::MessageSink &out = sink();
    out.say("Not supported operation\n", MSG_ERROR);
    return 0;
}

int Crypto::SaveEncPrvKey(const QString &path, EVP_PKEY *key, const QByteArray &password, const EVP_CIPHER *cipher)
{
    imagelib::MessageSink &out = sink();
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    // With no callback, OpenSSL takes the user data as the NUL-terminated password.
    if (!bio || key == nullptr ||
        PEM_write_bio_PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr,
                                 const_cast<char *>(password.constData())) != 1) {
        ERR_clear_error();
        out.say("Error: writing encrypted private Key fails\n", MSG_ERROR);
        return -1;
    }
    QString reason;
    if (!fileio::writeFileAtomically(path, bioBytes(bio.get()), fileio::kPrivateKeyMode, &reason)) {
        out.say("Error: creating Key File fails\n", MSG_ERROR);
        writeError(out, path, reason);
        return -1;
    }
    return 1;
}

int Crypto::SavePubKey(const QString &path, EVP_PKEY *key)
{
    imagelib::MessageSink &out = sink();
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || key == nullptr || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ERR_clear_error();
        out.say("Error: writing key fails\n", MSG_ERROR);
        return 0;
    }
    QString reason;
    if (!fileio::writeFileAtomically(path, bioBytes(bio.get()), fileio::kPublicFileMode, &reason)) {
        out.say("Error: creating key file fails\n", MSG_ERROR);
        writeError(out, path, reason);
        return -1;
    }
    return 1;
}

int Crypto::SaveHashPubKey(EVP_PKEY *key, const QString &path)
{
    imagelib::MessageSink &out = sink();
    QByteArray hash;
    if (GetHashPubKey(key, hash) != 1) {
        out.say("Error: calculating PubKey hash fails\n", MSG_ERROR);
        return -1;
    }
    QString reason;
    if (!fileio::writeFileAtomically(path, hash, fileio::kPublicFileMode, &reason)) {
        deviceFileError(out, path);
        writeError(out, path, reason);
        return -1;
    }
    return 1;
}

int Crypto::SaveHashTableHash(const QByteArray &data, const QString &path)
{
    imagelib::MessageSink &out = sink();
    QString reason;
    if (!fileio::writeFileAtomically(path, data, fileio::kPublicFileMode, &reason)) {
        out.say("Error: Creating file fails: ", MSG_ERROR);
        out.say(path, MSG_ERROR);
        out.say("\n", MSG_ERROR);
        writeError(out, path, reason);
        return -1;
    }
    return 1;
}

int Crypto::ReadPubKey(const QString &path, ossl::PKey &key)
{
    imagelib::MessageSink &out = sink();
    key.reset();
    bool reported = false;
    ossl::Bio bio = readFileBio(out, path, reported);
    if (!bio) {
        if (!reported)
            deviceFileError(out, path);
        return -1;
    }
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassword, nullptr));
    if (!key) {
        ERR_clear_error();
        out.say("Error: reading public key file fails\n", MSG_ERROR);
        return -1;
    }
    return 1;
}

int Crypto::ReadEncPrvKey(const QString &path, ossl::PKey &key, const QByteArray &password)
{
    imagelib::MessageSink &out = sink();
    key.reset();
    bool reported = false;
    ossl::Bio bio = readFileBio(out, path, reported);
    if (!bio) {
        if (!reported)
            deviceFileError(out, path);
        return -1;
    }
    // A copy that is NUL-terminated for OpenSSL and wiped afterwards.
    QByteArray pass(password.constData(), password.size());
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass.data()));
    wipe(pass);
    if (!key) {
        ERR_clear_error();
        out.say("Error: reading encrypted private key file fails\n", MSG_ERROR);
        return -1;
    }
    return 1;
}

int Crypto::GetPubKeyDER(EVP_PKEY *key, QByteArray &der)
{
    imagelib::MessageSink &out = sink();
    der.clear();
    const int length = key ? i2d_PUBKEY(key, nullptr) : 0;
    if (length <= 0) {
        ERR_clear_error();
        out.say("Error: extracting public key fails\n", MSG_ERROR);
        return -1;
    }
    der.resize(length);
    auto *p = reinterpret_cast<unsigned char *>(der.data());
    if (i2d_PUBKEY(key, &p) <= 0) {
        ERR_clear_error();
        der.clear();
        out.say("Error: creating DER fromat public key fails\n", MSG_ERROR);
        return -1;
    }
    return 1;
}

int Crypto::GetHashPubKey(EVP_PKEY *key, QByteArray &hash)
{
    imagelib::MessageSink &out = sink();
    QByteArray bin;
    if (GetPubKeyBin(key, bin) != 1) {
        out.line("Error: converting public Key to DER Format fails ");
        return -1;
    }
    if (CalculateDigest(reinterpret_cast<const uint8_t *>(bin.constData()), static_cast<size_t>(bin.size()), hash) != 1) {
        out.say("Error : calculating public Key (DER Format) hash fails\n", MSG_ERROR);
        return -1;
    }
    return 1;
}

int Crypto::CalculateDigest(const uint8_t *data, size_t length, QByteArray &digest)
{
    imagelib::MessageSink &out = sink();
    digest = sha256(data, length);
    if (digest.isEmpty()) {
        out.say("Error: unknown message digest \n", MSG_ERROR);
        return -1;
    }
    return 1;
}

int Crypto::SignDigest(const QByteArray &digest, const QString &privateKeyPath, const QByteArray &password,
                       QByteArray &signature)
{
    imagelib::MessageSink &out = sink();
    out.say("Reading Private Key File... \n", MSG_INFO);
    ossl::PKey key;
    if (ReadEncPrvKey(privateKeyPath, key, password) != 1) {
        out.say("Error: reading private key file fails\n", MSG_ERROR);
        return -1;
    }
    return signWith(key, digest, signature);
}

int Crypto::signWith(ossl::PKey &key, const QByteArray &digest, QByteArray &signature)
{
    imagelib::MessageSink &out = sink();
    QByteArray produced;
    if (sign(digest, produced, key.get()) != 1) {
        out.say("Error: signing fails \n", MSG_ERROR);
        return -1;
    }
    signature = produced;
    return 1;
}

int Crypto::verifyKeyPair(const QString &privateKeyPath, const QByteArray &password, const QString &publicKeyPath)
{
    imagelib::MessageSink &out = sink();
    ossl::PKey privateKey;
    if (ReadEncPrvKey(privateKeyPath, privateKey, password) != 1) {
        out.say("Error: reading private key file fails\n", MSG_ERROR);
        return -1;
    }
    ossl::PKey publicKey;
    int result = 0;
    if (ReadPubKey(publicKeyPath, publicKey) == 1)
        result = EVP_PKEY_eq(publicKey.get(), privateKey.get());
    ERR_clear_error();
    return result;
}

QByteArray encryptedPrivateKeyPem(EVP_PKEY *key, const QByteArray &password, const EVP_CIPHER *cipher)
{
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    // With no callback, OpenSSL takes the user data as the NUL-terminated password.
    if (!bio || key == nullptr || cipher == nullptr ||
        PEM_write_bio_PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr,
                                 const_cast<char *>(password.constData())) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return bioBytes(bio.get());
}

QByteArray publicKeyPem(EVP_PKEY *key)
{
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || key == nullptr || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return bioBytes(bio.get());
}
