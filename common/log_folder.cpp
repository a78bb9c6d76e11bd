/*
 * Keeps a signed log in a folder where the records file is the source of truth and the stored
 * hashes and end offsets are an index that can be rebuilt from it. initLog lays down the key pair,
 * an empty index, a signed checkpoint over zero records and, last, the records file. appendRecords
 * locks the records file, cuts back a torn tail, levels the index and compares the tree with the
 * last checkpoint before it writes; it then flushes the records, indexes them and puts a newly
 * signed checkpoint in place. verifyLog and proveImage hash the records afresh and compare the
 * result with the checkpoint, while readLogSummary reports without hashing. Failures come back as
 * false or a Verdict, with the reason in a string.
 */
#include "log_folder.h"

#include "filewriter.h"
#include "input_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace signlog {

namespace {

// The owner writes, everyone reads: checking a log or proving a record needs no more than read
// access.
constexpr mode_t kLogFileMode = 0644;

// Both files follow from the records, which is why appendRecords may create them empty when they
// are absent.
QString hashesPath(const QString &dir) { return QDir(dir).filePath(QStringLiteral("hashes")); }
QString offsetsPath(const QString &dir) { return QDir(dir).filePath(QStringLiteral("offsets")); }

// Returns false so that a caller can set its reason and leave in one statement. A null why is
// accepted and the text dropped.
bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

QString systemError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Takes its reason from errno, so nothing that may change errno can come between the failed call
// and this one. Code that fails without a system call sets errno first, as appendRecords does when
// signing gives nothing.
bool failErrno(QString *why, const QString &what)
{
    return fail(why, QStringLiteral("%1: %2").arg(what, systemError(errno)));
}

// A descriptor closed on every path (closing it also drops its lock).
struct Fd {
    // -1 stands for no descriptor, as open returns it on failure; the destructor then closes
    // nothing.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Flushing a file does not make its name in the folder durable; a file just created or renamed
// needs its folder flushed too.
bool syncFolder(const QString &dir)
{
    Fd fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.fd >= 0 && ::fsync(fd.fd) == 0;
}

// The default limit is 2^40 bytes; callers reading small files such as the checkpoint or the
// verifier key pass a far lower one.
bool readWhole(const QString &path, QByteArray *data, QString *why, qint64 limit = qint64(1) << 40)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(why, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    // Asked before reading, so that an oversized file is refused without being loaded. A file of
    // exactly limit bytes passes.
    if (file.size() > limit)
        return fail(why, QStringLiteral("%1 is too large").arg(path));
    *data = file.readAll();
    // readAll has no error result of its own: after a failed read it hands back what it got, so
    // the file's error state decides.
    if (file.error() != QFileDevice::NoError)
        return fail(why, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return true;
}

// The complete lines of the records (the torn tail, if any, left out).
std::vector<QByteArray> splitRecords(const QByteArray &data, bool *torn)
{
    // "a\nb\nc" gives "a" and "b", and torn is true because start stops at 4 with 5 bytes of data.
    // "a\n" gives "a" and is not torn, and empty data gives no records and is not torn either.
    std::vector<QByteArray> records;
    int start = 0;
    while (start < data.size()) {
        const int end = data.indexOf('\n', start);
        if (end < 0)
            break;
        records.push_back(data.mid(start, end - start));
        start = end + 1;
    }
    *torn = start < data.size();
    return records;
}

// The stored hashes file, read and written by index.
class HashFile {
public:
    // The descriptor is borrowed: the caller keeps it open for as long as this object is used, and
    // closes it.
    explicit HashFile(int fd) : fd_(fd) {}
    // A hash that cannot be read comes back empty, which cannot equal a real hash of kHashSize
    // bytes, so comparisons fail rather than pass.
    QByteArray read(int64_t index) const
    {
        QByteArray h(kHashSize, '\0');
        if (!fileio::readFullyAt(fd_, uint64_t(index) * kHashSize, h.data(), size_t(kHashSize)))
            return QByteArray();
        return h;
    }
    // The reader holds this object's address, not a copy, so the HashFile must outlive it.
    HashReader reader() const
    {
        return [this](int64_t i) { return read(i); };
    }
    // The position follows from the number of leaves, not from the file's length. Writing the same
    // leaf again therefore lands in the same place, and leaves must equal the count indexed so far
    // or a gap or an overwrite results.
    bool append(int64_t leaves, const std::vector<QByteArray> &hashes) const
    {
        QByteArray data;
        for (const QByteArray &h : hashes)
            data.append(h);
        return fileio::writeFullyAt(fd_, uint64_t(storedHashCount(leaves)) * kHashSize, data.constData(),
                            size_t(data.size()));
    }

private:
    int fd_;
};

// Cuts back a torn last record; the new size of the records.
bool repairTornTail(int fd, uint64_t *size, QStringList *warnings, QString *why)
{
    // An empty file has no torn record, and the return also keeps *size - 1 below from wrapping
    // round.
    if (*size == 0)
        return true;
    char last = 0;
    if (!fileio::readFullyAt(fd, *size - 1, &last, 1))
        return failErrno(why, QStringLiteral("cannot read the log's records"));
    // In the ordinary case one byte read settles it.
    if (last == '\n')
        return true;
    uint64_t pos = *size;
    // Stays 0 when no line break is found: the file then holds nothing but one torn record and is
    // emptied.
    uint64_t keep = 0;
    // The search runs backwards in blocks, so its cost depends on the torn record and not on the
    // log. With 100000 bytes and the last line break at 30000, the first block covers 34464 to
    // 99999 and finds none; the second covers 0 to 34463 and finds it, so keep is 30001.
    constexpr uint64_t kChunk = 64 * 1024;
    while (pos > 0) {
        const uint64_t step = pos < kChunk ? pos : kChunk;
        QByteArray chunk(int(step), '\0');
        if (!fileio::readFullyAt(fd, pos - step, chunk.data(), size_t(step)))
            return failErrno(why, QStringLiteral("cannot read the log's records"));
        const int at = chunk.lastIndexOf('\n');
        pos -= step;
        if (at >= 0) {
            // One past the line break, so the last complete record keeps its own.
            keep = pos + uint64_t(at) + 1;
            break;
        }
    }
    // The cut is flushed before anything is appended behind it. The caller must hold the lock, or
    // another writer's half-written record could be taken for a torn one.
    if (::ftruncate(fd, off_t(keep)) != 0 || ::fsync(fd) != 0)
        return failErrno(why, QStringLiteral("cannot cut back the log's torn last record"));
    warnings->append(QStringLiteral("the log's last record was torn (no line break): cut back from %1 to %2 bytes")
                         .arg(*size)
                         .arg(keep));
    *size = keep;
    return true;
}

// The end offset of each record in the records file, 8 bytes little-endian
// each: where the stored hashes' records end, so that a writer finds the
// records appended after them (by a run that ended before its hashes)
// without reading the file from the start, duplicates or not.
class OffsetFile {
public:
    // Borrows the descriptor, as HashFile does.
    explicit OffsetFile(int fd) : fd_(fd) {}
    bool count(int64_t *n) const
    {
        // The division drops an offset written in part: 20 bytes count as 2 offsets, and the
        // truncate in levelIndex removes the other 4.
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            return false;
        *n = int64_t(st.st_size) / kOffsetSize;
        return true;
    }
    bool read(int64_t index, uint64_t *end) const
    {
        unsigned char b[kOffsetSize];
        if (!fileio::readFullyAt(fd_, uint64_t(index) * kOffsetSize, b, sizeof b))
            return false;
        *end = 0;
        // Starts at the highest byte, which is stored last. For the bytes 2c 01 followed by zeros,
        // the value is 1 after index 1 and 1 * 256 + 44 = 300 after index 0.
        for (int i = kOffsetSize - 1; i >= 0; --i)
            *end = (*end << 8) | b[i];
        return true;
    }
    // Writes the end offsets of records first, first + 1, ...
    bool write(int64_t first, const std::vector<uint64_t> &ends) const
    {
        QByteArray data;
        for (uint64_t e : ends) {
            // Lowest byte first, whatever the machine's own order: 300 is written as 2c 01 and six
            // zeros.
            for (int i = 0; i < kOffsetSize; ++i)
                data.append(char((e >> (8 * i)) & 0xff));
        }
        return fileio::writeFullyAt(fd_, uint64_t(first) * kOffsetSize, data.constData(), size_t(data.size()));
    }
    bool truncate(int64_t n) const { return ::ftruncate(fd_, off_t(n * kOffsetSize)) == 0; }

    static constexpr int kOffsetSize = 8;

private:
    int fd_;
};

// The complete records in [from, to) of the records file and their end offsets.
bool readRecordsBetween(int fd, uint64_t from, uint64_t to, std::vector<QByteArray> *records,
                        std::vector<uint64_t> *ends)
{
    // QByteArray is sized with an int here, so a larger range is refused rather than cut short by
    // the cast. The caller must pass from no greater than to, since the subtraction is unsigned.
    if (to - from > uint64_t(std::numeric_limits<int>::max()))
        return false;
    QByteArray data(int(to - from), '\0');
    if (!fileio::readFullyAt(fd, from, data.data(), size_t(data.size())))
        return false;
    bool torn = false;
    *records = splitRecords(data, &torn);
    // Offsets count from the start of the file, and the 1 is the line break that splitRecords took
    // off. From 10, the records "ab" and "c" end at 13 and 15.
    uint64_t at = from;
    for (const QByteArray &r : *records) {
        at += uint64_t(r.size()) + 1;
        ends->push_back(at);
    }
    return true;
}

// Appends the stored hashes and end offsets of records, the first being
// leaf number leaves.
bool indexRecords(const HashFile &hashes, const OffsetFile &offsets, int64_t leaves,
                  const std::vector<QByteArray> &records, const std::vector<uint64_t> &ends)
{
    for (const QByteArray &r : records) {
        // Computing a leaf's hashes may read hashes stored for earlier leaves, so those of one
        // record must be in the file before the next record's turn.
        const std::vector<QByteArray> added = hashesForLeaf(leaves, leafHash(r), hashes.reader());
        // A leaf stores at least its own hash, so an empty list can only mean failure.
        if (added.empty() || !hashes.append(leaves, added))
            return false;
        ++leaves;
    }
    // leaves has moved past the new records by now: starting from 5 with two records it is 7, and
    // 7 - 2 gives back 5. The offsets follow the hashes, so a run that ends in between leaves
    // fewer offsets than hashes, and levelIndex goes by the smaller number.
    return offsets.write(leaves - int64_t(records.size()), ends);
}

// Brings the stored hashes and the end offsets level with the records: the
// number of records they cover afterwards, or -1 when they do not hold
// together with the records (they are to be rebuilt from them).
bool levelIndex(int recordsFd, int hashesFd, int offsetsFd, uint64_t recordsSize, int64_t *leaves, QString *why)
{
    // Reads the last indexed record and those after it, not the earlier ones, so the cost of an
    // append's check does not grow with the whole log.
    const HashFile hashes(hashesFd);
    const OffsetFile offsets(offsetsFd);
    struct stat st {};
    int64_t withOffsets = 0;
    if (::fstat(hashesFd, &st) != 0 || !offsets.count(&withOffsets))
        return failErrno(why, QStringLiteral("cannot read the log's stored hashes"));
    // What a run that ended in the middle of its hashes left over is cut off.
    const int64_t n = std::min(leavesForHashCount(int64_t(st.st_size) / kHashSize), withOffsets);
    // Both files must cover the same n records. With hashes for 7 leaves but offsets for 5, n is 5
    // and records 5 and 6 are indexed again below.
    if (::ftruncate(hashesFd, off_t(storedHashCount(n) * kHashSize)) != 0 || !offsets.truncate(n))
        return failErrno(why, QStringLiteral("cannot repair the log's stored hashes"));

    // The last indexed record must end where its offset says, and hash as stored.
    uint64_t end = 0;
    // With nothing indexed there is nothing to contradict: end stays 0 and the whole records file
    // is indexed from its start.
    bool holds = true;
    if (n > 0) {
        uint64_t start = 0;
        // The first record has no offset before it and starts at 0. The order of the tests
        // matters: start < end and end <= recordsSize must hold before end - start is used as a
        // length.
        holds = offsets.read(n - 1, &end) && (n == 1 || offsets.read(n - 2, &start)) && start < end &&
                end <= recordsSize;
        if (holds) {
            QByteArray last(int(end - start), '\0');
            // The leaf hash is taken over the record without its line break, so the break is
            // checked first and then left out.
            holds = fileio::readFullyAt(recordsFd, start, last.data(), size_t(last.size())) && last.endsWith('\n') &&
                    leafHash(last.left(last.size() - 1)) == hashes.read(storedHashIndex(0, n - 1));
        }
    }
    std::vector<QByteArray> records;
    std::vector<uint64_t> ends;
    if (holds) {
        // Records a run appended before it ended, without their hashes.
        if (!readRecordsBetween(recordsFd, end, recordsSize, &records, &ends))
            return failErrno(why, QStringLiteral("cannot read the log's records"));
        if (!indexRecords(hashes, offsets, n, records, ends))
            return failErrno(why, QStringLiteral("cannot write the log's stored hashes"));
        *leaves = n + int64_t(records.size());
        return true;
    }
    *leaves = -1;
    // A mismatch is no failure of the call: true with -1 tells the caller to try a rebuild, while
    // false means the files could not be read or written.
    return true;
}

// Unusable means the file could not be read, Bad that it was read but is no checkpoint. The
// signature is not looked at here; verifyLog checks it separately.
Verdict readCheckpointFile(const QString &path, Checkpoint *checkpoint, QByteArray *text, QString *why)
{
    if (!readWhole(path, text, why, 1 << 20))
        return Verdict::Unusable;
    QString reason;
    if (!parseCheckpoint(*text, checkpoint, &reason)) {
        fail(why, QStringLiteral("%1: %2").arg(path, reason));
        return Verdict::Bad;
    }
    return Verdict::Good;
}

} // namespace

QString recordsPath(const QString &dir) { return QDir(dir).filePath(QStringLiteral("records")); }
QString checkpointPath(const QString &dir) { return QDir(dir).filePath(QStringLiteral("checkpoint")); }
QString verifierKeyPath(const QString &dir) { return QDir(dir).filePath(QStringLiteral("log.vkey")); }
QString defaultKeyPath(const QString &dir) { return QDir(dir).filePath(QStringLiteral("log.key")); }

// The refusals come before the first write, so a folder that holds a log, or a key file that
// exists, is left as it was.
bool initLog(const QString &dir, const QString &origin, const QString &keyPath, QByteArray *verifierKey,
             QString *why)
{
    if (!isValidOrigin(origin))
        return fail(why, QStringLiteral("the origin must be a name without blanks or \"+\": %1").arg(origin));
    // Either file is enough to refuse: writing over a checkpoint or over records would lose what
    // an earlier log signed.
    if (QFileInfo::exists(recordsPath(dir)) || QFileInfo::exists(checkpointPath(dir)))
        return fail(why, QStringLiteral("%1 holds a log already").arg(dir));
    const QString privatePath = keyPath.isEmpty() ? defaultKeyPath(dir) : keyPath;
    if (QFileInfo::exists(privatePath))
        return fail(why, QStringLiteral("%1 exists already").arg(privatePath));
    if (!QFileInfo(dir).isDir() && !fileio::makeFolders(dir))
        return failErrno(why, QStringLiteral("cannot create %1").arg(dir));

    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return fail(why, QStringLiteral("cannot make an Ed25519 key pair"));
    // The wrapper takes ownership of the key, so the early returns below free it.
    ossl::PKey key(raw);
    ossl::Bio pem(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is stored unencrypted and its protection rests on the file's
    // mode.
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(why, QStringLiteral("cannot encode the log key"));
    char *pemData = nullptr;
    // The pointer leads into the BIO's own memory and ends with it, hence the copy.
    const long pemSize = BIO_get_mem_data(pem.get(), &pemData);
    QByteArray pemText(pemData, int(pemSize));

    const QByteArray vkey = verifierKeyText(origin, ed25519PublicKey(key.get()));
    // A signed checkpoint over zero records gives the first append something to compare with, so
    // it needs no special case.
    const QByteArray checkpoint = signCheckpoint(checkpointBody(origin, 0, emptyRoot()), origin, key.get());
    if (checkpoint.isEmpty())
        return fail(why, QStringLiteral("cannot sign the log's first checkpoint"));

    // The records come last: a folder without them is no log yet.
    QString reason;
    struct Out {
        QString path;
        QByteArray data;
        mode_t mode;
    };
    const Out outs[] = {{privatePath, pemText, fileio::kPrivateKeyMode},
                        {verifierKeyPath(dir), vkey + '\n', fileio::kPublicFileMode},
                        {hashesPath(dir), QByteArray(), kLogFileMode},
                        {offsetsPath(dir), QByteArray(), kLogFileMode},
                        {checkpointPath(dir), checkpoint, kLogFileMode},
                        {recordsPath(dir), QByteArray(), kLogFileMode}};
    // Written in the array's order, stopping at the first failure; files already written stay
    // where they are.
    for (const Out &o : outs) {
        if (!fileio::writeFileAtomically(o.path, o.data, o.mode, &reason))
            return fail(why, QStringLiteral("cannot write %1: %2").arg(o.path, reason));
    }
    OPENSSL_cleanse(pemText.data(), size_t(pemText.size()));
    if (!syncFolder(dir))
        return failErrno(why, QStringLiteral("cannot flush %1").arg(dir));
    *verifierKey = vkey;
    return true;
}

bool loadLogKey(const QString &path, ossl::PKey *key, QString *why)
{
    // A private key, read as every secret file is: the user's own, closed to
    // group and others.
    QByteArray pem;
    // 077 covers the permission bits of group and others. The size limit is 65536 bytes.
    const fileio::SecretFile read = fileio::readSecretFile(path, 077, 1 << 16, &pem);
    switch (read.problem) {
    case fileio::SecretFile::Problem::None:
        break;
    case fileio::SecretFile::Problem::Unreadable:
        return fail(why, QStringLiteral("cannot read %1: %2").arg(path, read.reason));
    case fileio::SecretFile::Problem::OtherOwner:
        return fail(why, QStringLiteral("%1 belongs to another user (uid %2): the log key must be the user's own")
                             .arg(path)
                             .arg(read.owner));
    case fileio::SecretFile::Problem::OpenMode:
        // Shown in octal with four digits, as chmod takes it: mode 644 is printed as 0644.
        return fail(why, QStringLiteral("%1 has mode %2: the log key must be closed to group and others (chmod 400)")
                             .arg(path, QString::number(read.mode, 8).rightJustified(4, QLatin1Char('0'))));
    case fileio::SecretFile::Problem::TooLarge:
        return fail(why, QStringLiteral("%1 is too large for a key").arg(path));
    }
    ossl::Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    // The BIO reads straight from pem without a copy, so pem has to stay intact until the key has
    // been parsed.
    key->reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Wiped before the result is tested, so that a refused key is cleared from this buffer as
    // well.
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    // A PEM that does not parse leaves the key null; a key of another type parses but yields no
    // Ed25519 public key. Both get the same message.
    if (!*key || ed25519PublicKey(key->get()).isEmpty())
        return fail(why, QStringLiteral("%1 is not an Ed25519 private key").arg(path));
    return true;
}

bool appendRecords(const QString &dir, EVP_PKEY *key, const std::vector<QByteArray> &records,
                   AppendResult *result, QString *why)
{
    // A line break inside a record would read back as two records and shift the index of those
    // that follow. The check runs over the whole list first, so one bad record means none is
    // written.
    for (const QByteArray &r : records) {
        if (r.isEmpty() || r.contains('\n'))
            return fail(why, QStringLiteral("a record must be one line"));
    }
    // The key must be the one the log's verifier key names.
    QByteArray vkeyText;
    VerifierKey vkey;
    QString reason;
    if (!readWhole(verifierKeyPath(dir), &vkeyText, why, 4096))
        return false;
    if (!parseVerifierKey(vkeyText, &vkey, &reason))
        return fail(why, QStringLiteral("%1: %2").arg(verifierKeyPath(dir), reason));
    // A checkpoint signed with another key would fail for those who hold this log's verifier key.
    if (ed25519PublicKey(key) != vkey.publicKey)
        return fail(why, QStringLiteral("the log key is not the key of %1").arg(verifierKeyPath(dir)));

    // Opened without O_CREAT: a folder that has no records file is not a log, and an append must
    // not turn it into one.
    Fd recordsFd(::open(QFile::encodeName(recordsPath(dir)).constData(), O_RDWR | O_CLOEXEC));
    if (recordsFd.fd < 0)
        return failErrno(why, QStringLiteral("cannot open %1").arg(recordsPath(dir)));
    // Waits for another writer to finish and starts again when a signal interrupts the wait. The
    // lock lasts until recordsFd is closed on return, so the sizes and hashes read below stay
    // valid through the commit, provided other writers take the same lock.
    while (::flock(recordsFd.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return failErrno(why, QStringLiteral("cannot lock %1").arg(recordsPath(dir)));
    }
    // An absent file starts out empty, which makes levelIndex count no indexed records and index
    // them from the first one.
    Fd hashesFd(::open(QFile::encodeName(hashesPath(dir)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, kLogFileMode));
    if (hashesFd.fd < 0)
        return failErrno(why, QStringLiteral("cannot open %1").arg(hashesPath(dir)));
    Fd offsetsFd(::open(QFile::encodeName(offsetsPath(dir)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, kLogFileMode));
    if (offsetsFd.fd < 0)
        return failErrno(why, QStringLiteral("cannot open %1").arg(offsetsPath(dir)));

    struct stat st {};
    if (::fstat(recordsFd.fd, &st) != 0)
        return failErrno(why, QStringLiteral("cannot read %1").arg(recordsPath(dir)));
    // Measured under the lock; an earlier value could miss another writer's records and lead to
    // overwriting them.
    uint64_t size = uint64_t(st.st_size);
    int64_t leaves = 0;
    // The tail is cut first because levelIndex treats the bytes up to size as complete lines.
    if (!repairTornTail(recordsFd.fd, &size, &result->warnings, why) ||
        !levelIndex(recordsFd.fd, hashesFd.fd, offsetsFd.fd, size, &leaves, why))
        return false;
    // A writer signs only on top of the tree the last checkpoint signed: records
    // changed since are never covered by a new signature. Stored hashes that
    // were changed, not the records, are rebuilt from the records first.
    {
        QByteArray text;
        Checkpoint current;
        if (readCheckpointFile(checkpointPath(dir), &current, &text, why) != Verdict::Good)
            return false;
        const HashFile hashes(hashesFd.fd);
        // The log may hold more than the checkpoint covers, as when a run ended between its
        // records and its checkpoint. With a checkpoint over 5 and 7 records, the tree of the
        // first 5 is compared and the other 2 are covered by the next signature.
        const auto signedTree = [&](int64_t count, const HashReader &read) {
            return current.origin == vkey.name && current.size <= count && treeHash(current.size, read) == current.root;
        };
        // A negative count has no tree to compute, so it is tested first and goes straight to the
        // rebuild.
        if (leaves < 0 || !signedTree(leaves, hashes.reader())) {
            // The tree of the records themselves, in memory: only when it is the
            // signed one are the stored hashes replaced by it.
            std::vector<QByteArray> all;
            std::vector<uint64_t> ends;
            if (!readRecordsBetween(recordsFd.fd, 0, size, &all, &ends))
                return failErrno(why, QStringLiteral("cannot read %1").arg(recordsPath(dir)));
            const std::vector<QByteArray> rebuilt = storedHashesOf(all);
            const HashReader fromRecords = [&](int64_t i) {
                // An index past the end answers with an empty array, as HashFile::read does when
                // it cannot read.
                return i < int64_t(rebuilt.size()) ? rebuilt[size_t(i)] : QByteArray();
            };
            if (!signedTree(int64_t(all.size()), fromRecords))
                return fail(why, QStringLiteral("the log's records are not the ones its checkpoint signed "
                                                "(signing_log verify names the first bad record); nothing was "
                                                "appended"));
            const OffsetFile offsets(offsetsFd.fd);
            // Both files are emptied together and filled from leaf 0. The records are not touched,
            // so if this stops halfway the next append can level or rebuild the index again.
            if (::ftruncate(hashesFd.fd, 0) != 0 || !offsets.truncate(0) || !indexRecords(hashes, offsets, 0, all, ends))
                return failErrno(why, QStringLiteral("cannot rebuild %1").arg(hashesPath(dir)));
            result->warnings.append(
                QStringLiteral("the log's stored hashes did not match its records: rebuilt from the records"));
            leaves = int64_t(all.size());
        }
    }

    // The checkpoint's file is made first, so that a folder that takes no
    // new file fails the append before the records change.
    fileio::StagedFile staged;
    if (!staged.begin(checkpointPath(dir), &reason))
        return fail(why, QStringLiteral("cannot write %1: %2").arg(checkpointPath(dir), reason));
    // From here on a failure takes the new records and their hashes out
    // again, under the lock.
    const int64_t first = leaves;
    const OffsetFile offsets(offsetsFd.fd);
    const auto rollBack = [&](const QString &what) {
        // The calls below may change errno, so the cause of the failure is kept and put back for
        // failErrno.
        const int err = errno;
        // size is still the length before this append, after any torn tail was cut, so records
        // that were there before stay.
        if (::ftruncate(recordsFd.fd, off_t(size)) == 0)
            ::fsync(recordsFd.fd);
        if (::ftruncate(hashesFd.fd, off_t(storedHashCount(first) * kHashSize)) == 0)
            ::fdatasync(hashesFd.fd);
        if (offsets.truncate(first))
            ::fdatasync(offsetsFd.fd);
        errno = err;
        return failErrno(why, what);
    };

    QByteArray lines;
    std::vector<uint64_t> ends;
    for (const QByteArray &r : records) {
        lines.append(r).append('\n');
        // Absolute end offsets with the line break counted: with size 100, a first record of 9
        // bytes ends at 110.
        ends.push_back(size + uint64_t(lines.size()));
    }
    // The records are flushed before a checkpoint that covers them is put in place; otherwise a
    // power cut could leave a signed checkpoint over records that did not reach the disk.
    if (!fileio::writeFullyAt(recordsFd.fd, size, lines.constData(), size_t(lines.size())) || ::fsync(recordsFd.fd) != 0)
        return rollBack(QStringLiteral("cannot append to %1").arg(recordsPath(dir)));
    const HashFile hashes(hashesFd.fd);
    if (!indexRecords(hashes, offsets, leaves, records, ends))
        return rollBack(QStringLiteral("cannot write %1").arg(hashesPath(dir)));
    // Now counts the records a former run left uncovered as well, so the new signature takes them
    // in.
    leaves += int64_t(records.size());
    // The stored hashes and offsets are not flushed: after a power cut the
    // next writer finds any that did not reach the disk by the checks above
    // and rebuilds them from the records, which are.

    const QByteArray root = treeHash(leaves, hashes.reader());
    const QByteArray checkpoint = signCheckpoint(checkpointBody(vkey.name, leaves, root), vkey.name, key);
    // An empty root means a stored hash could not be read. It is refused together with an empty
    // checkpoint, before anything reaches the staged file.
    if (root.isEmpty() || checkpoint.isEmpty()) {
        errno = EINVAL;
        return rollBack(QStringLiteral("cannot sign the log's checkpoint"));
    }
    if (!staged.writeAt(0, checkpoint.constData(), size_t(checkpoint.size()), &reason) ||
        !staged.finish(kLogFileMode, &reason) || !staged.commit(&reason)) {
        errno = EIO;
        // Called for its effect alone: the text it sets is replaced below by the staged file's own
        // reason, which errno does not carry.
        rollBack(QString());
        return fail(why, QStringLiteral("cannot write %1: %2").arg(checkpointPath(dir), reason));
    }
    // No roll back from here: the committed checkpoint covers the new records, and taking them out
    // would leave it covering more than the log holds.
    if (!syncFolder(dir))
        return failErrno(why, QStringLiteral("cannot flush %1").arg(dir));

    result->checkpoint = checkpoint;
    for (size_t i = 0; i < records.size(); ++i) {
        ProofBundle b;
        b.origin = vkey.name;
        // Positions count from the first record of this append: with 5 records before it, two new
        // ones get 5 and 6.
        b.index = first + int64_t(i);
        b.record = records[i];
        b.checkpoint = checkpoint;
        // The proofs are made against the new total, since the checkpoint in the bundle signs that
        // tree and not the one before.
        if (!proveLeaf(leaves, b.index, hashes.reader(), &b.inclusionProof))
            return failErrno(why, QStringLiteral("cannot read %1").arg(hashesPath(dir)));
        result->bundles.push_back(std::move(b));
    }
    return true;
}

VerifyReport verifyLog(const QString &dir, const VerifierKey &key, const QByteArray *since)
{
    VerifyReport report;
    QByteArray data;
    if (!readWhole(recordsPath(dir), &data, &report.problem))
        return report;
    QByteArray checkpointText;
    report.verdict = readCheckpointFile(checkpointPath(dir), &report.checkpoint, &checkpointText, &report.problem);
    if (report.verdict != Verdict::Good)
        return report;
    // The returns below mean a log that fails a check unless they say otherwise; Good is set at
    // the very end, so a check added in between fails closed.
    report.verdict = Verdict::Bad;

    bool torn = false;
    const std::vector<QByteArray> records = splitRecords(data, &torn);
    report.records = int64_t(records.size());
    if (torn)
        report.warnings.append(QStringLiteral("the last record is torn (no line break); the next append cuts it back"));

    QString reason;
    // Checked before the root is used, because a root is worth comparing with only when the log's
    // key signed it.
    if (!checkCheckpointSignature(report.checkpoint, key, &reason)) {
        report.problem = reason;
        return report;
    }

    for (size_t i = 0; i < records.size(); ++i) {
        const QJsonDocument doc = QJsonDocument::fromJson(records[i]);
        if (!doc.isObject()) {
            report.problem = QStringLiteral("record %1 (line %2) is not a JSON object").arg(i).arg(i + 1);
            return report;
        }
    }
    // Computed from the records as they are now. The stored hashes file is not used for the
    // verdict, since it could have been changed along with them.
    const std::vector<QByteArray> stored = storedHashesOf(records);
    const HashReader read = [&](int64_t i) { return i < int64_t(stored.size()) ? stored[size_t(i)] : QByteArray(); };

    // The hashes stored when each record was appended name the first record
    // that changed since.
    QByteArray storedFile;
    QString ignored;
    int64_t firstChanged = -1;
    // The file serves to name a record in the message. When it cannot be read the verdict is the
    // same and the message lacks that detail.
    if (readWhole(hashesPath(dir), &storedFile, &ignored)) {
        const int64_t storedLeaves = leavesForHashCount(storedFile.size() / kHashSize);
        for (int64_t i = 0; i < storedLeaves && i < int64_t(records.size()) + 1; ++i) {
            const QByteArray h = storedFile.mid(int(storedHashIndex(0, i) * kHashSize), kHashSize);
            // The count is tested first, which keeps the lookup in stored inside its range.
            if (i >= int64_t(records.size()) || h != stored[size_t(storedHashIndex(0, i))]) {
                firstChanged = i;
                break;
            }
        }
    }
    const QString changed = firstChanged < 0 ? QString()
                            : QStringLiteral("; record %1 (line %2) is not the record that was appended there")
                                  .arg(firstChanged)
                                  .arg(firstChanged + 1);

    const int64_t covered = report.checkpoint.size;
    // Records are missing from the end. This must come before treeHash, which would otherwise ask
    // for leaves that are not there.
    if (covered > int64_t(records.size())) {
        report.problem = QStringLiteral("the checkpoint covers %1 records, the log holds %2%3")
                             .arg(covered)
                             .arg(records.size())
                             .arg(changed);
        return report;
    }
    if (treeHash(covered, read) != report.checkpoint.root) {
        report.problem = QStringLiteral("the first %1 records do not hash to the checkpoint's root%2")
                             .arg(covered)
                             .arg(changed);
        return report;
    }
    // With 7 records and a checkpoint over 5 this is 2. They lead to a warning and not to a
    // failure, as a run that ended before its checkpoint leaves the same state.
    report.uncovered = int64_t(records.size()) - covered;
    if (report.uncovered > 0)
        report.warnings.append(QStringLiteral("%1 record(s) after the checkpoint's %2 are not yet covered by it; the "
                                              "next append covers them")
                                   .arg(report.uncovered)
                                   .arg(covered));

    if (since != nullptr) {
        Checkpoint old;
        if (!parseCheckpoint(*since, &old, &reason)) {
            report.problem = QStringLiteral("the old checkpoint: %1").arg(reason);
            // An old checkpoint that does not parse says nothing against the log, so the verdict
            // is Unusable and not Bad.
            report.verdict = Verdict::Unusable;
            return report;
        }
        report.sinceSize = old.size;
        if (!checkCheckpointSignature(old, key, &reason)) {
            report.problem = QStringLiteral("the old checkpoint: %1").arg(reason);
            return report;
        }
        // A log that has only grown still has the old tree as its beginning: for an old checkpoint
        // over 5 and a current one over 8, the first 5 records must hash to the old root. A
        // shorter log is refused before any hashing.
        if (old.size > covered || treeHash(old.size, read) != old.root) {
            report.problem = QStringLiteral("the log is not an extension of the old checkpoint: its first %1 records "
                                            "are not the ones that checkpoint signed")
                                 .arg(old.size);
            return report;
        }
    }
    report.verdict = Verdict::Good;
    return report;
}

// Proves against the checkpoint on disk and needs neither the key nor the stored hashes. The
// checkpoint's signature is not checked here.
Verdict proveImage(const QString &dir, const QByteArray &sha256Hex, ProofBundle *bundle, QString *why)
{
    QByteArray data;
    if (!readWhole(recordsPath(dir), &data, why))
        return Verdict::Unusable;
    Checkpoint checkpoint;
    QByteArray checkpointText;
    const Verdict read = readCheckpointFile(checkpointPath(dir), &checkpoint, &checkpointText, why);
    if (read != Verdict::Good)
        return read;
    bool torn = false;
    const std::vector<QByteArray> records = splitRecords(data, &torn);
    // Also keeps the loop below inside records, as it starts at the checkpoint's last record.
    if (checkpoint.size > int64_t(records.size())) {
        fail(why, QStringLiteral("the checkpoint covers more records than the log holds"));
        return Verdict::Bad;
    }
    // The given digest is lowered before the comparison while the record's text is taken as
    // written, so records must hold theirs in lower case to be found.
    const QString wanted = QString::fromLatin1(sha256Hex.toLower());
    // Runs from the newest covered record back, so a digest recorded twice, say as 2 and 6, is
    // proved by record 6. Records after the checkpoint are not looked at, and a checkpoint over
    // none goes straight to the message at the end.
    for (int64_t i = checkpoint.size - 1; i >= 0; --i) {
        if (QJsonDocument::fromJson(records[size_t(i)]).object().value(QStringLiteral("sha256")).toString() !=
            wanted)
            continue;
        // The proof must fit the tree that was signed, so later records are left out of the
        // hashing.
        const std::vector<QByteArray> prefix(records.begin(), records.begin() + checkpoint.size);
        const std::vector<QByteArray> stored = storedHashesOf(prefix);
        const HashReader reader = [&](int64_t k) {
            return k < int64_t(stored.size()) ? stored[size_t(k)] : QByteArray();
        };
        // Without this match the inclusion proof would lead to a root other than the one in the
        // bundle's checkpoint.
        if (treeHash(checkpoint.size, reader) != checkpoint.root) {
            fail(why, QStringLiteral("the records do not hash to the checkpoint's root"));
            return Verdict::Bad;
        }
        bundle->origin = checkpoint.origin;
        bundle->index = i;
        bundle->record = records[size_t(i)];
        bundle->checkpoint = checkpointText;
        proveLeaf(checkpoint.size, i, reader, &bundle->inclusionProof);
        return Verdict::Good;
    }
    fail(why, QStringLiteral("no record covered by the checkpoint names sha256 %1").arg(wanted));
    return Verdict::Bad;
}

// A quick look that compares nothing: neither the root nor the signature is checked, which is
// verifyLog's work. On failure the summary may be filled in part.
bool readLogSummary(const QString &dir, LogSummary *summary, QString *why)
{
    QByteArray data;
    if (!readWhole(recordsPath(dir), &data, why))
        return false;
    QByteArray text;
    if (readCheckpointFile(checkpointPath(dir), &summary->checkpoint, &text, why) != Verdict::Good)
        return false;
    if (!readWhole(verifierKeyPath(dir), &summary->verifierKey, why, 4096))
        return false;
    // initLog ends the key's text with a line break, which does not belong to the key.
    summary->verifierKey = summary->verifierKey.trimmed();
    // Counting line breaks leaves a torn last record out, in step with splitRecords: "a\nb\nc"
    // counts 2 and sets tornTail.
    summary->records = data.count('\n');
    summary->tornTail = !data.isEmpty() && !data.endsWith('\n');
    return true;
}

} // namespace signlog
