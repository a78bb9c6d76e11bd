/*
 * Reads key files and the FSBL secret, computes digests, and turns keys into PEM text, with
 * OpenSSL doing the cryptography. The free functions report through return values, while the
 * Crypto methods turn results into lines on their sink and a status number. Private keys pass
 * through decryptPrivateKeyFile, public ones through readFileBio, both under the same size limit.
 * Buffers that held secrets are wiped before they are released, and OpenSSL's error queue is
 * emptied after a failed PEM call, so a later takeOpenSslErrors does not pick up stale entries.
 */
#include "crypto.h"

#include "filewriter.h"
#include "image_layout.h"
#include "input_file.h"

#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

namespace {

// Contents of a memory BIO as a byte array.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr)
        return QByteArray();
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied here
    // to outlive it.
    return QByteArray(data, static_cast<int>(length));
}

void tooLargeError(imagelib::MessageSink &out, const QString &path, qint64 size)
{
    out.error(QString("key file is too large: %1 has %2 bytes, at most %3 are accepted")
                  .arg(path)
                  .arg(size)
                  .arg(kMaxKeyFileSize));
}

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
            out.error(QString("cannot read key file %1: %2").arg(path, reason));
        }
        return nullptr;
    }
    if (file.size() > kMaxKeyFileSize) {
        reported = true;
        tooLargeError(out, path, file.size());
        return nullptr;
    }
    const QByteArray content = file.read(kMaxKeyFileSize + 1);
    // A memory BIO made this way owns a copy of what is written, so content may go out of scope
    // before the BIO is parsed. A partial write drops the BIO, and the caller then reports the
    // file as unreadable.
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (bio && BIO_write(bio.get(), content.constData(), content.size()) != content.size())
        bio.reset();
    return bio;
}

// Hands OpenSSL the password exactly as given (userdata), never a prompt.
int givenPassword(char *buffer, int size, int, void *userdata)
{
    const QByteArray &password = *static_cast<const QByteArray *>(userdata);
    // A password that does not fit OpenSSL's buffer is refused, not cut short, since a shortened
    // one would be a different password. The return value is the length, so no terminating zero is
    // needed.
    if (password.size() > size)
        return -1;
    std::memcpy(buffer, password.constData(), static_cast<size_t>(password.size()));
    return password.size();
}

// A public key file holds no secret: never ask for a pass phrase (OpenSSL
// would prompt on the terminal when the file is an encrypted private key).
int noPassword(char *, int, int, void *)
{
    return -1;
}

void deviceFileError(imagelib::MessageSink &out, const QString &path)
{
    out.errorOpening("Reading Device file fails: ");
    out.say(path, MSG_ERROR);
    out.say("\n", MSG_ERROR);
}

} // namespace

QByteArray sha256(const uint8_t *data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // Success gives 32 bytes even for empty input, so an empty result can only mean failure;
    // CalculateDigest relies on this.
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
    // constData does not detach. data() would first make a private copy of a shared text and
    // cleanse only that, leaving the characters in the other copies. The size is in bytes, two per
    // QChar.
    if (!secret.isEmpty())
        OPENSSL_cleanse(const_cast<QChar *>(secret.constData()), static_cast<size_t>(secret.size()) * sizeof(QChar));
    secret.clear();
}

PasswordProblem passwordProblem(int utf16Units)
{
    // Zero is also below the minimum, so it has to be tested first to get its own answer. Lengths
    // 1 to 3 are too short, 4 and 1023 are accepted, 1024 is too long.
    if (utf16Units == 0)
        return PasswordProblem::Empty;
    if (utf16Units < kMinPasswordLength)
        return PasswordProblem::TooShort;
    if (utf16Units > kMaxPasswordLength)
        return PasswordProblem::TooLong;
    return PasswordProblem::None;
}

int passwordLength(const QByteArray &utf8)
{
    int units = 0;
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) are skipped, so each character counts once, at its lead
        // byte. A lead byte from 0xF0 up starts a character beyond U+FFFF, which UTF-16 stores as
        // a surrogate pair. The bytes C3 A9 count 1, F0 9F 98 80 count 2. The input must be valid
        // UTF-8.
        if ((b & 0xC0) != 0x80)
            units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

SecretFileProblem readFsblSecret(const QString &path, QByteArray *secret, QString *reason)
{
    constexpr int kSize = static_cast<int>(layout::fsbl::kSecretSize);
    // Clearing first means every failure return leaves the caller with an empty secret. secret
    // must not be null; reason may be.
    wipe(*secret);
    const fileio::InputFile input(path);
    if (!input.isOpen()) {
        if (reason != nullptr)
            *reason = input.reason();
        return SecretFileProblem::CannotOpen;
    }
    // Allocated at full size up front, so the buffer never grows and leaves a partial secret
    // behind in freed memory.
    QByteArray key(kSize, '\0');
    ssize_t done = 0;
    while (done < kSize) {
        // One read may deliver fewer bytes than asked, so the loop continues at the offset
        // reached: after 10 bytes it asks for the other 6. An interrupted call is repeated; end of
        // file or another error ends the loop, and the count below decides.
        const ssize_t n = ::read(input.fd(), key.data() + done, static_cast<size_t>(kSize - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    if (done != kSize) {
        wipe(key);
        if (reason != nullptr)
            *reason = QStringLiteral("it holds fewer than 16 bytes");
        return SecretFileProblem::TooShort;
    }
    *secret = key; // shared, not copied: the caller's wipe clears the one buffer
    return SecretFileProblem::None;
}

QString takeOpenSslErrors()
{
    QStringList entries;
    char text[256];
    // ERR_get_error removes the entry it returns, oldest first, so the loop ends with an empty
    // queue and a second call returns an empty text.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof text);
        entries << QString::fromLatin1(text);
    }
    return entries.join(QStringLiteral("; "));
}

void bn_Copy(unsigned char *destination, const unsigned char *source, unsigned long count)
{
    // With count 4, the bytes 01 02 03 04 become 04 03 02 01. The two ranges must not overlap, or
    // bytes would be overwritten before they are read. A count of 0 copies nothing.
    for (unsigned long i = 0; i < count; ++i)
        destination[i] = source[count - 1 - i];
}

Crypto::Crypto(imagelib::MessageSink &sink) : sink_(&sink)
{
    // Loads the texts behind libcrypto's error codes, which takeOpenSslErrors turns into words.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// OpenSSL 3 releases its process-wide state at exit by itself; nothing here
// may clear it while another object still works with it.
Crypto::~Crypto() = default;

imagelib::Status Crypto::KeyGen(ossl::PKey &)
{
    // The base class has no key type to generate; the caller's key is left untouched.
    return imagelib::Status::fail(imagelib::FailureKind::Internal,
                                  QStringLiteral("key generation is not supported by this object"));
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

int Crypto::ReadPubKey(const QString &path, ossl::PKey &key)
{
    imagelib::MessageSink &out = sink();
    // Released before anything can fail, so after -1 the caller holds no key from an earlier call.
    key.reset();
    bool reported = false;
    ossl::Bio bio = readFileBio(out, path, reported);
    if (!bio) {
        // readFileBio has already written a line for some failures; the flag keeps the user from
        // seeing two.
        if (!reported)
            deviceFileError(out, path);
        return -1;
    }
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassword, nullptr));
    if (!key) {
        ERR_clear_error();
        out.error("reading public key file fails");
        return -1;
    }
    return 1;
}

int Crypto::ReadEncPrvKey(const QString &path, ossl::PKey &key, const QByteArray &password,
                          PrivateKeyFile::Failure *failure)
{
    imagelib::MessageSink &out = sink();
    PrivateKeyFile file = decryptPrivateKeyFile(path, password);
    // Moved on failure too: the result's key is then null, so whatever key held before is
    // released.
    key = std::move(file.key);
    if (failure != nullptr)
        *failure = file.failure;
    switch (file.failure) {
    case PrivateKeyFile::Ok:
        return 1;
    case PrivateKeyFile::Unreadable:
        deviceFileError(out, path);
        break;
    case PrivateKeyFile::NotRegular:
        out.error(QString("cannot read key file %1: %2").arg(path, file.why));
        break;
    case PrivateKeyFile::TooLarge:
        tooLargeError(out, path, file.size);
        break;
    case PrivateKeyFile::NotDecrypted:
        out.error("reading encrypted private key file fails");
        break;
    }
    return -1;
}

int Crypto::GetHashPubKey(EVP_PKEY *key, QByteArray &hash)
{
    imagelib::MessageSink &out = sink();
    QByteArray bin;
    // Compared with 1 rather than tested for a negative value, because the base GetPubKeyBin
    // returns 0. On a plain Crypto object this therefore ends in -1 after both messages.
    if (GetPubKeyBin(key, bin) != 1) {
        out.errorLine("converting public Key to DER Format fails ");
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
        out.error("unknown message digest ");
        return -1;
    }
    return 1;
}

PrivateKeyFile decryptPrivateKeyFile(const QString &path, const QByteArray &password)
{
    PrivateKeyFile result;
    QFile file(path);
    fileio::InputFile::Problem problem = fileio::InputFile::Problem::None;
    if (!fileio::openInput(file, &result.why, &problem)) {
        // A FIFO or a device is named as such; the rest keeps the caller's words.
        result.failure = problem == fileio::InputFile::Problem::NotRegular ? PrivateKeyFile::NotRegular
                                                                          : PrivateKeyFile::Unreadable;
        return result;
    }
    if (file.size() > kMaxKeyFileSize) {
        result.failure = PrivateKeyFile::TooLarge;
        result.size = file.size();
        return result;
    }
    // Asks for one byte more than allowed, so growth after the size check shows: 65536 bytes are
    // accepted, 65537 mean the file is too large.
    QByteArray pem = file.read(kMaxKeyFileSize + 1);
    if (pem.size() > kMaxKeyFileSize) { // grew since its size was asked
        result.failure = PrivateKeyFile::TooLarge;
        result.size = pem.size();
        wipe(pem);
        return result;
    }
    // This BIO reads pem in place without copying it, so pem must stay unchanged until the key is
    // parsed, and the BIO is freed before the wipe. The const_cast only fits the callback's void
    // pointer; givenPassword does not write to the password.
    ossl::Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (bio)
        result.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, givenPassword, const_cast<QByteArray *>(&password)));
    bio.reset();
    wipe(pem);
    // The caller learns the outcome from failure alone, so nothing is left in the queue for
    // unrelated code to find.
    ERR_clear_error();
    if (!result.key)
        result.failure = PrivateKeyFile::NotDecrypted;
    return result;
}

QByteArray encryptedPrivateKeyPem(EVP_PKEY *key, const QByteArray &password, const EVP_CIPHER *cipher)
{
    // Created before the null checks below, which share its failure path; the smart pointer frees
    // it on either return.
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
    // The arguments are checked before the write call, so a null key yields an empty array. Only
    // the public half is written, even when key is a full pair.
    if (!bio || key == nullptr || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return bioBytes(bio.get());
}
