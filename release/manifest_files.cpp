// The files a parsed manifest names: each must be there, be a regular file
// and be readable by this process, with the extension and content image_signer
// expects; no output may be one of them.

#include "manifest.h"

#include "ec_crypto.h"
#include "image_layout.h"
#include "ossl.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace release {

namespace {

constexpr qint64 kMaxKeyFile = 64 * 1024;
constexpr qint64 kEncryptionKeySize = 16;
// The image must stay addressable with 32-bit sizes once the header and the
// FSBL padding are added.
constexpr qint64 kMaxInput = std::numeric_limits<int32_t>::max() - static_cast<qint64>(layout::v2::kHeaderSize) - 32;

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

class FileChecker {
public:
    FileChecker(ReleasePlan &plan, RunKind kind, const QString &display, QVector<Problem> &problems)
        : plan_(plan), kind_(kind), display_(display), problems_(problems)
    {
    }

    void run()
    {
        PathRef manifest;
        manifest.path = plan_.manifestPath;
        readable(manifest, QStringLiteral("the manifest"));
        for (KeySetPlan &set : plan_.keySets)
            checkKeySet(set);
        for (const ImagePlan &image : plan_.images)
            checkImage(image);
        checkOutputs();
    }

private:
    void fail(SourcePos pos, const QString &message) { problems_.append({display_, pos, message}); }

    // Opens the file for reading: it must exist, be a regular file and be
    // readable. Returns the open descriptor (the caller closes it) or -1.
    int open(const PathRef &ref, const QString &what, qint64 *size = nullptr)
    {
        const QByteArray encoded = QFile::encodeName(ref.path);
        const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            fail(ref.pos, error == ENOENT ? QStringLiteral("%1 does not exist: %2").arg(what, ref.path)
                                          : QStringLiteral("cannot read %1 %2: %3")
                                                .arg(what, ref.path, QString::fromLocal8Bit(std::strerror(error))));
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            fail(ref.pos, QStringLiteral("%1 is not a regular file: %2").arg(what, ref.path));
            ::close(fd);
            return -1;
        }
        ids_.append({ref, {st.st_dev, st.st_ino, true}});
        if (size != nullptr)
            *size = static_cast<qint64>(st.st_size);
        return fd;
    }

    bool readable(const PathRef &ref, const QString &what, qint64 *size = nullptr)
    {
        const int fd = open(ref, what, size);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

    bool extension(const PathRef &ref, const QString &what, const QStringList &suffixes)
    {
        for (const QString &s : suffixes) {
            if (ref.path.endsWith(s))
                return true;
        }
        fail(ref.pos, QStringLiteral("%1 must end in %2: %3").arg(what, suffixes.join(QStringLiteral(", ")), ref.path));
        return false;
    }

    QByteArray readSmall(const PathRef &ref, const QString &what)
    {
        qint64 size = 0;
        const int fd = open(ref, what, &size);
        if (fd < 0)
            return QByteArray();
        QByteArray data;
        if (size > kMaxKeyFile) {
            fail(ref.pos, QStringLiteral("%1 is too large for a key file: %2 has %3 bytes").arg(what, ref.path).arg(size));
        } else {
            data.resize(static_cast<int>(size));
            qint64 done = 0;
            while (done < size) {
                const ssize_t n = ::read(fd, data.data() + done, static_cast<size_t>(size - done));
                if (n <= 0)
                    break;
                done += n;
            }
            data.resize(static_cast<int>(done));
        }
        ::close(fd);
        return data;
    }

    // X || Y of a PEM public key on the key set's curve; empty when refused.
    QByteArray publicKey(const PathRef &ref, const KeySetPlan &set, int index)
    {
        const QString what = QStringLiteral("public key %1 of key set \"%2\"").arg(index).arg(set.name);
        if (!extension(ref, what, {QStringLiteral(".pem"), QStringLiteral(".PEM")}))
            return QByteArray();
        const QByteArray pem = readSmall(ref, what);
        if (pem.isEmpty())
            return QByteArray();
        ossl::Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
        // No password callback: an encrypted key given as a public key fails.
        ossl::PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, [](char *, int, int, void *) { return -1; },
                                                 nullptr)
                           : nullptr);
        ERR_clear_error();
        if (!key) {
            fail(ref.pos, QStringLiteral("%1 is not a PEM public key: %2").arg(what, ref.path));
            return QByteArray();
        }
        const int nid = curveOfKey(key.get());
        const int wanted = set.algorithm == kAlgorithmBrainpoolP256t1 ? kNidBrainpoolP256t1 : kNidPrime256v1;
        if (nid != wanted || EVP_PKEY_get_bits(key.get()) != 256) {
            const char *actual = curveGroupName(nid);
            fail(ref.pos, QStringLiteral("%1 is not a key on %2 (algorithm %3): %4 is %5")
                              .arg(what, set.curveName())
                              .arg(set.algorithm)
                              .arg(ref.path, actual ? QString::fromLatin1(actual) : QStringLiteral("another key")));
            return QByteArray();
        }
        QByteArray xy(static_cast<int>(layout::kPublicKeySize), '\0');
        auto *out = reinterpret_cast<unsigned char *>(xy.data());
        for (const char *param : {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y}) {
            BIGNUM *raw = nullptr;
            if (EVP_PKEY_get_bn_param(key.get(), param, &raw) != 1) {
                ERR_clear_error();
                fail(ref.pos, QStringLiteral("cannot read the point of %1: %2").arg(what, ref.path));
                return QByteArray();
            }
            ossl::Bn value(raw);
            BN_bn2binpad(value.get(), out, 32);
            out += 32;
        }
        return xy;
    }

    void checkSecret(const SecretSource &secret, const KeySetPlan &set, const QString &what)
    {
        switch (secret.kind) {
        case SecretSource::Kind::Terminal:
            break;
        case SecretSource::Kind::Environment: {
            const QByteArray name = secret.variable.toLocal8Bit();
            const char *value = std::getenv(name.constData());
            if (value == nullptr || *value == '\0')
                fail(secret.pos, QStringLiteral("the environment variable %1 (the %2 of key set \"%3\") is not set")
                                     .arg(secret.variable, what, set.name));
            break;
        }
        case SecretSource::Kind::File:
            readable(secret.file, QStringLiteral("the %1 file of key set \"%2\"").arg(what, set.name));
            break;
        }
    }

    void checkKeySet(KeySetPlan &set)
    {
        set.publicKeyXY.clear();
        for (int i = 0; i < set.publicKeys.size(); ++i) {
            const QByteArray xy = publicKey(set.publicKeys[i], set, i);
            if (!xy.isEmpty())
                set.publicKeyXY.append(xy);
        }
        if (set.publicKeyXY.size() != set.publicKeys.size())
            set.publicKeyXY.clear();

        if (set.kind == SignerKind::Token) {
            const QString what = QStringLiteral("the module of key set \"%1\"").arg(set.name);
            if (extension(set.module, what, {QStringLiteral(".so"), QStringLiteral(".dll"), QStringLiteral(".dylib")}))
                readable(set.module, what);
        }
        if (!needsSigners(kind_))
            return;
        if (set.kind == SignerKind::KeyFile) {
            const QString what = QStringLiteral("private key of key set \"%1\"").arg(set.name);
            if (extension(set.privateKey, what, {QStringLiteral(".pem"), QStringLiteral(".PEM")}))
                readable(set.privateKey, what);
            if (set.usedByImage) // nothing of a set no image uses is read
                checkSecret(set.secret, set, QStringLiteral("password"));
        } else if (set.kind == SignerKind::Token && set.usedByImage) {
            checkSecret(set.secret, set, QStringLiteral("PIN"));
        }
    }

    void checkImage(const ImagePlan &image)
    {
        const QString what = QStringLiteral("the input of image \"%1\"").arg(image.name);
        if (image.input.given() &&
            extension(image.input, what,
                      {QStringLiteral(".bin"), QStringLiteral(".BIN"), QStringLiteral(".velka"), QStringLiteral(".VELKA")})) {
            qint64 size = 0;
            const int fd = open(image.input, what, &size);
            if (fd >= 0) {
                uint8_t magic[layout::kMagicSize] = {};
                const bool hasMagic = size >= static_cast<qint64>(sizeof magic) &&
                                      ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
                                      std::memcmp(magic, layout::kMagic, sizeof magic) == 0;
                ::close(fd);
                if (size == 0)
                    fail(image.input.pos, QStringLiteral("%1 is empty: %2").arg(what, image.input.path));
                else if (size > kMaxInput)
                    fail(image.input.pos, QStringLiteral("%1 is too large: %2 has %3 bytes, at most %4")
                                              .arg(what, image.input.path)
                                              .arg(size)
                                              .arg(kMaxInput));
                else if (hasMagic)
                    fail(image.input.pos, QStringLiteral("%1 is already an image (it begins with the image magic): "
                                                         "a release builds from raw binaries: %2")
                                              .arg(what, image.input.path));
            }
        }
        if (image.encryptionKey.given()) {
            qint64 size = 0;
            const QString secretWhat = QStringLiteral("the enc_key of image \"%1\"").arg(image.name);
            if (readable(image.encryptionKey, secretWhat, &size) && size < kEncryptionKeySize)
                fail(image.encryptionKey.pos, QStringLiteral("%1 must hold at least 16 bytes: %2 has %3")
                                                  .arg(secretWhat, image.encryptionKey.path)
                                                  .arg(size));
        }
    }

    // An output must not be a folder, nor (through another name, a link) a
    // file the release reads.
    void checkOutputs()
    {
        struct stat st {};
        const QByteArray dir = QFile::encodeName(plan_.outputDir.path);
        if (::stat(dir.constData(), &st) == 0 && !S_ISDIR(st.st_mode))
            fail(plan_.outputDir.pos, QStringLiteral("output_dir is not a folder: %1").arg(plan_.outputDir.path));
        std::vector<std::pair<const ImagePlan *, FileId>> outputs;
        for (const ImagePlan &image : plan_.images) {
            if (!image.output.given())
                continue;
            const QByteArray encoded = QFile::encodeName(image.output.path);
            if (::stat(encoded.constData(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                fail(image.output.pos,
                     QStringLiteral("the output of image \"%1\" is a folder: %2").arg(image.name, image.output.path));
                continue;
            }
            for (const auto &other : outputs) {
                if (other.second.device == st.st_dev && other.second.inode == st.st_ino)
                    fail(image.output.pos, QStringLiteral("image \"%1\" writes %2, which is the output of image "
                                                          "\"%3\" under another name")
                                               .arg(image.name, image.output.path, other.first->name));
            }
            outputs.push_back({&image, {st.st_dev, st.st_ino, true}});
            for (const auto &seen : ids_) {
                if (seen.second.device == st.st_dev && seen.second.inode == st.st_ino) {
                    fail(image.output.pos, QStringLiteral("the output of image \"%1\" is %2, which is %3, a file the "
                                                          "release reads (line %4)")
                                               .arg(image.name, image.output.path, seen.first.path)
                                               .arg(seen.first.pos.line));
                    break;
                }
            }
        }
    }

    ReleasePlan &plan_;
    RunKind kind_;
    QString display_;
    QVector<Problem> &problems_;
    QVector<QPair<PathRef, FileId>> ids_;
};

} // namespace

void checkFiles(ReleasePlan &plan, RunKind kind, const QString &displayPath, QVector<Problem> &problems)
{
    FileChecker(plan, kind, displayPath, problems).run();
}

ManifestResult loadManifest(const QString &path, RunKind kind)
{
    ManifestResult result;
    auto refuse = [&](const QString &message) {
        result.problems.append({path, {0, 0}, message});
        return result;
    };
    QFile file(path);
    const QFileInfo info(path);
    if (!info.exists())
        return refuse(QStringLiteral("the manifest does not exist"));
    if (!info.isFile())
        return refuse(QStringLiteral("the manifest is not a regular file"));
    if (!file.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("cannot read the manifest: %1").arg(file.errorString()));
    if (file.size() > kMaxManifestSize)
        return refuse(QStringLiteral("the manifest is too large: %1 bytes, at most %2").arg(file.size()).arg(kMaxManifestSize));
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return refuse(QStringLiteral("cannot read the manifest: %1").arg(file.errorString()));

    result = parseManifest(text, path, path, kind);
    if (result.ok())
        checkFiles(result.plan, kind, path, result.problems);
    // The manifest itself is one of the release's inputs.
    return result;
}

} // namespace release
