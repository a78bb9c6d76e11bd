// The files a parsed manifest names: each must be there, be a regular file
// and be readable by this process, with the extension and content image_signer
// expects; no output may be one of them.

#include "manifest.h"

#include "ec_crypto.h"
#include "file_identity.h"
#include "image_layout.h"
#include "input_file.h"
#include "ossl.h"
#include "release_build.h"
#include "secret.h"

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

// Bounds what readSmall() loads into memory: 64 * 1024 is 65536 bytes. A file of exactly that size
// is read; one of 65537 bytes is refused before any of it is loaded.
constexpr qint64 kMaxKeyFile = 64 * 1024;
// A lower bound only: checkImage() accepts an encryption key file of 16 bytes or more and refuses
// one of 15.
constexpr qint64 kEncryptionKeySize = 16;
// The image must stay addressable with 32-bit sizes once the header and the
// FSBL padding are added.
constexpr qint64 kMaxInput = std::numeric_limits<int32_t>::max() - static_cast<qint64>(layout::v2::kHeaderSize) - 32;

// Device and inode together identify a file whatever path led to it, so a hard or symbolic link to
// an input compares equal to the input itself. Comparing path strings would miss that.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

// One pass over a parsed plan. A refusal is appended to the caller's list and the pass goes on, so
// a single run can report several problems. Files that open leave their identity in ids_, which
// the output checks read afterwards. The plan and the list are held by reference and must outlive
// the object.
class FileChecker {
public:
    FileChecker(ReleasePlan &plan, RunKind kind, const QString &display, const QString &folder,
                QVector<Problem> &problems, bool dryRun)
        : plan_(plan), kind_(kind), display_(display), folder_(folder), problems_(problems), dryRun_(dryRun)
    {
    }

    // The order matters: checkOutputs() compares against ids_, which the manifest, key set and
    // image checks fill as they open files. Run earlier, it would miss an output that is the same
    // file as an input not yet opened.
    void run()
    {
        // The position stays at its default, since no line of the manifest names the manifest.
        // Opening it here puts it into ids_, so an image whose output is the manifest itself is
        // refused.
        PathRef manifest;
        manifest.path = plan_.manifestPath;
        readable(manifest, QStringLiteral("the manifest"));
        for (KeySetPlan &set : plan_.keySets)
            checkKeySet(set);
        for (const ImagePlan &image : plan_.images)
            checkImage(image);
        checkOutputs();
        if (kind_ == RunKind::ExportDigests && !folder_.isEmpty())
            checkExportFolder();
    }

private:
    void fail(SourcePos pos, const QString &message) { problems_.append({display_, pos, message}); }

    // Opens the file for reading: it must exist, be a regular file and be
    // readable. Returns the open descriptor (the caller closes it) or -1.
    int open(const PathRef &ref, const QString &what, qint64 *size = nullptr)
    {
        fileio::InputFile input(ref.path);
        switch (input.problem()) {
        case fileio::InputFile::Problem::None:
            break;
        case fileio::InputFile::Problem::Missing:
            fail(ref.pos, QStringLiteral("%1 does not exist: %2").arg(what, ref.path));
            return -1;
        case fileio::InputFile::Problem::Folder:
        case fileio::InputFile::Problem::NotRegular:
            fail(ref.pos, QStringLiteral("%1 is not a regular file: %2").arg(what, ref.path));
            return -1;
        case fileio::InputFile::Problem::Unreadable:
            fail(ref.pos, QStringLiteral("cannot read %1 %2: %3").arg(what, ref.path, input.reason()));
            return -1;
        }
        const struct stat &st = input.status();
        // Taken from the status of the opened file, before the caller judges its size or content.
        // An input refused later, for being empty say, is therefore still known to checkOutputs().
        ids_.append({ref, {st.st_dev, st.st_ino, true}});
        if (size != nullptr)
            *size = static_cast<qint64>(st.st_size);
        return input.release();
    }

    // The opening is the test, and it also records the file in ids_. size is written only on
    // success, so callers look at it after a true result or give it a starting value.
    bool readable(const PathRef &ref, const QString &what, qint64 *size = nullptr)
    {
        const int fd = open(ref, what, size);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

    // The comparison is case-sensitive, which is why callers list both spellings: with ".pem" and
    // ".PEM" given, "key.Pem" is refused. An empty list refuses any path. Callers test the name
    // before opening, so a file with a wrong ending is not opened for that entry.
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
            // read() may return fewer bytes than asked, so each round continues at done. The loop
            // ends when the size seen at opening is reached, or earlier at end of file or on an
            // error.
            while (done < size) {
                const ssize_t n = ::read(fd, data.data() + done, static_cast<size_t>(size - done));
                if (n <= 0)
                    break;
                done += n;
            }
            // Cuts off the part of the buffer that was not filled: if the file shrank from 300 to
            // 200 bytes after it was opened, 200 bytes are returned, with no filler behind them.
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
        // The memory BIO reads straight from pem without copying it, so pem must stay alive and
        // unchanged until the key is parsed.
        ossl::Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
        // No password callback: an encrypted key given as a public key fails.
        ossl::PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, [](char *, int, int, void *) { return -1; },
                                                 nullptr)
                           : nullptr);
        // A failed parse leaves entries in OpenSSL's error queue for this thread. They are dropped
        // so that a later OpenSSL call does not appear to have caused them.
        ERR_clear_error();
        if (!key) {
            fail(ref.pos, QStringLiteral("%1 is not a PEM public key: %2").arg(what, ref.path));
            return QByteArray();
        }
        const int nid = curveOfKey(key.get());
        const int wanted = set.curveNid();
        // Both the curve and the 256-bit size must match. The loop below writes 32 bytes for each
        // coordinate, which is exactly 256 bits.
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
        // The order of this list is the layout of the result: X goes to bytes 0 to 31, then out
        // moves on and Y goes to bytes 32 to 63.
        for (const char *param : {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y}) {
            // Must start as null: OpenSSL then allocates the number itself, and value takes it
            // over to free it.
            BIGNUM *raw = nullptr;
            if (EVP_PKEY_get_bn_param(key.get(), param, &raw) != 1) {
                ERR_clear_error();
                fail(ref.pos, QStringLiteral("cannot read the point of %1: %2").arg(what, ref.path));
                return QByteArray();
            }
            ossl::Bn value(raw);
            // Pads with zeros on the left. A coordinate whose value needs only 31 bytes gets one
            // leading zero byte, so Y begins at offset 32 whatever X is.
            BN_bn2binpad(value.get(), out, 32);
            out += 32;
        }
        return xy;
    }

    // Only the presence of the secret is tested. A secret file is opened and closed without
    // reading it, and a secret typed at the terminal has nothing to test beforehand.
    void checkSecret(const SecretSource &secret, const KeySetPlan &set, const QString &what)
    {
        switch (secret.kind) {
        case SecretSource::Kind::Terminal:
            break;
        case SecretSource::Kind::Environment: {
            // A dry run reports such a set as not checked instead.
            if (environmentUnset(secret) && !dryRun_)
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
        // Emptied first, so that checking the same plan again does not append a second copy of the
        // keys.
        set.publicKeyXY.clear();
        for (int i = 0; i < set.publicKeys.size(); ++i) {
            const QByteArray xy = publicKey(set.publicKeys[i], set, i);
            if (!xy.isEmpty())
                set.publicKeyXY.append(xy);
        }
        // All or nothing, because entry i must belong to publicKeys[i]. If key 3 of 8 were
        // refused, 7 entries would remain and keys 4 to 7 would each sit one place too low.
        if (set.publicKeyXY.size() != set.publicKeys.size())
            set.publicKeyXY.clear();

        const keysource::KeySource *source = set.source;
        if (source == nullptr)
            return;
        // A null fileWhat means the source has no file to check. A file marked fileOnlyForBuild is
        // left alone when this kind of run needs no signers, so such a run works on a machine
        // without it.
        if (source->fileWhat != nullptr && (!source->fileOnlyForBuild || needsSigners(kind_))) {
            const QString what = QString::fromLatin1(source->fileWhat).arg(set.name);
            QStringList endings;
            // Unused slots of fileEndings are null and are skipped.
            for (const char *ending : source->fileEndings) {
                if (ending != nullptr)
                    endings << QLatin1String(ending);
            }
            if (extension(set.file, what, endings))
                readable(set.file, what);
        }
        // Nothing of a set no image uses is read.
        if (needsSigners(kind_) && source->secretName != nullptr && set.usedByImage)
            checkSecret(set.secret, set, QString::fromLatin1(source->secretName));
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
                // The size is tested first, so a file shorter than the magic is not read at all.
                // open() has read nothing, so these are the first bytes of the file.
                const bool hasMagic = size >= static_cast<qint64>(sizeof magic) &&
                                      ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
                                      std::memcmp(magic, layout::kMagic, sizeof magic) == 0;
                ::close(fd);
                // At most one of the three refusals is given, in this order: empty, too large,
                // already an image.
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
        // An output_dir that is not there passes; only something that exists and is not a folder
        // is refused.
        if (::stat(dir.constData(), &st) == 0 && !S_ISDIR(st.st_mode))
            fail(plan_.outputDir.pos, QStringLiteral("output_dir is not a folder: %1").arg(plan_.outputDir.path));
        std::vector<const ImagePlan *> outputs;
        for (const ImagePlan &image : plan_.images) {
            if (!image.output.given())
                continue;
            const QByteArray encoded = QFile::encodeName(image.output.path);
            const bool exists = ::stat(encoded.constData(), &st) == 0;
            if (exists && S_ISDIR(st.st_mode)) {
                fail(image.output.pos,
                     QStringLiteral("the output of image \"%1\" is a folder: %2").arg(image.name, image.output.path));
                continue;
            }
            // Outputs not there yet are told apart by their folders, links followed.
            for (const ImagePlan *other : outputs) {
                if (fileio::sameFile(other->output.path, image.output.path))
                    fail(image.output.pos, QStringLiteral("image \"%1\" writes %2, which is the output of image "
                                                          "\"%3\" under another name")
                                               .arg(image.name, image.output.path, other->name));
            }
            // Added after the comparison, so an image is not compared with itself and a clash is
            // reported at the later image. Outputs that are folders have left the loop already and
            // are not compared.
            outputs.push_back(&image);
            if (!exists)
                continue;
            // st still describes this output. The first match ends the search, so an output that
            // is also an input named twice in the manifest gives one message.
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

    // The files an export writes are outputs too: none may be a file the
    // release reads, the private keys and password files included, which an
    // export itself does not open.
    void checkExportFolder()
    {
        // These paths must stay in step with what LibraryStager::build() stages in an export: a
        // prepared image for each image and a digest only for a signed one, plus digests.json.
        QStringList written{digestsJsonPath(folder_)};
        for (const ImagePlan &image : plan_.images) {
            written << preparedPath(folder_, image.name);
            if (image.isSigned())
                written << digestPath(folder_, image.name);
        }
        // A path that does not exist yet cannot be an input under another name, so only existing
        // ones are compared. In a fresh folder nothing is left to do.
        std::vector<std::pair<QString, FileId>> existing;
        struct stat st {};
        for (const QString &path : written) {
            if (::stat(QFile::encodeName(path).constData(), &st) == 0)
                existing.push_back({path, {st.st_dev, st.st_ino, true}});
        }
        if (existing.empty())
            return;
        // Goes through releaseInputs() and stat() rather than ids_, since ids_ holds only the
        // files this run opened. An input that cannot be found is skipped.
        for (const PathRef &in : releaseInputs(plan_)) {
            if (::stat(QFile::encodeName(in.path).constData(), &st) != 0)
                continue;
            for (const auto &out : existing) {
                if (out.second.device == st.st_dev && out.second.inode == st.st_ino)
                    fail(in.pos, QStringLiteral("--export-digests would write %1, which is %2, a file the release "
                                                "reads")
                                     .arg(out.first, in.path));
            }
        }
    }

    // Not const: checkKeySet() stores the loaded public keys in the plan.
    ReleasePlan &plan_;
    RunKind kind_;
    QString display_;
    QString folder_;
    QVector<Problem> &problems_;
    bool dryRun_;
    QVector<QPair<PathRef, FileId>> ids_;
};

} // namespace

void checkFiles(ReleasePlan &plan, RunKind kind, const QString &displayPath, QVector<Problem> &problems,
                const QString &folder, bool dryRun)
{
    FileChecker(plan, kind, displayPath, folder, problems, dryRun).run();
}

ManifestResult loadManifest(const QString &path, RunKind kind, const QString &folder, bool dryRun)
{
    ManifestResult result;
    // Position 0, 0 stands for the file as a whole, as these refusals come before any line has
    // been parsed.
    auto refuse = [&](const QString &message) {
        result.problems.append({path, {0, 0}, message});
        return result;
    };
    QFile file(path);
    QString reason;
    fileio::InputFile::Problem problem = fileio::InputFile::Problem::None;
    if (!fileio::openInput(file, &reason, &problem)) {
        if (problem == fileio::InputFile::Problem::Missing)
            return refuse(QStringLiteral("the manifest does not exist"));
        if (problem == fileio::InputFile::Problem::Folder || problem == fileio::InputFile::Problem::NotRegular)
            return refuse(QStringLiteral("the manifest is not a regular file"));
        return refuse(QStringLiteral("cannot read the manifest: %1").arg(reason));
    }
    // Tested before readAll(), so an oversized file is not loaded. The limit is inclusive: 1048576
    // bytes pass, one more is refused.
    if (file.size() > kMaxManifestSize)
        return refuse(QStringLiteral("the manifest is too large: %1 bytes, at most %2").arg(file.size()).arg(kMaxManifestSize));
    const QByteArray text = file.readAll();
    // readAll() returns what it got even when reading failed halfway. Without this test a cut-off
    // manifest could be parsed as a shorter, complete one.
    if (file.error() != QFileDevice::NoError)
        return refuse(QStringLiteral("cannot read the manifest: %1").arg(file.errorString()));

    result = parseManifest(text, path, path, kind);
    // The file checks run only on a plan that parsed without problems, and they add to the same
    // result, so ok() covers both steps.
    if (result.ok())
        checkFiles(result.plan, kind, path, result.problems, folder, dryRun);
    // The manifest itself is one of the release's inputs.
    return result;
}

} // namespace release
