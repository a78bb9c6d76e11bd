// The check a staged image goes through reads the bytes back from the file
// while the payload is still being written: every read of the staged file
// must come after the write of its bytes, the whole file must be read back,
// and a byte that reaches the file damaged (a storage fault) must refuse the
// image. This binary replaces pwrite, copy_file_range and pread with versions
// that watch the staged file (the one file the library writes to) and can
// damage bytes on their way to it.
#include "status_text.h"
#include <gtest/gtest.h>

#include "image_job.h"
#include "key_file_signer.h"
#include "message_sink.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What the library did to the staged file while it was watched.
struct Watch {
    std::mutex mutex;
    bool armed = false;
    int staged = -1;                 // the descriptor written to
    std::map<uint64_t, uint64_t> written; // start -> end, merged
    std::map<uint64_t, uint64_t> read;
    std::string early;               // the first read of bytes not yet written
    std::optional<uint64_t> damageAt; // offset damaged as it is written:
    bool swap = false;               // its byte swapped with the next one, else one bit flipped
};

Watch watch;

void addRange(std::map<uint64_t, uint64_t> &ranges, uint64_t start, uint64_t end)
{
    auto it = ranges.upper_bound(start);
    if (it != ranges.begin() && std::prev(it)->second >= start)
        --it;
    while (it != ranges.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = ranges.erase(it);
    }
    ranges.emplace(start, end);
}

bool covers(const std::map<uint64_t, uint64_t> &ranges, uint64_t start, uint64_t end)
{
    auto it = ranges.upper_bound(start);
    return it != ranges.begin() && std::prev(it)->first <= start && std::prev(it)->second >= end;
}

// The watched file's descriptor, taken from the first write while armed (the
// input is only read).
bool isStaged(int fd, bool writing)
{
    if (!watch.armed)
        return false;
    if (watch.staged < 0 && writing)
        watch.staged = fd;
    return fd == watch.staged;
}

// Damages the bytes at damageAt when [offset, offset + n) has just been
// written: a flipped bit, or two bytes swapped (which the checksum does not
// see). The bytes are checked to differ, so that a swap changes the file.
void damage(int fd, uint64_t offset, uint64_t n)
{
    const uint64_t width = watch.swap ? 2 : 1;
    if (!watch.damageAt || *watch.damageAt < offset || *watch.damageAt + width > offset + n)
        return;
    unsigned char bytes[2] = {};
    const auto at = static_cast<off_t>(*watch.damageAt);
    if (syscall(SYS_pread64, fd, bytes, width, at) != static_cast<long>(width))
        return;
    if (watch.swap) {
        ASSERT_NE(bytes[0], bytes[1]) << "no damage to swap at " << at;
        std::swap(bytes[0], bytes[1]);
    } else {
        bytes[0] ^= 0x01;
    }
    syscall(SYS_pwrite64, fd, bytes, width, at);
}

void recordWrite(int fd, uint64_t offset, ssize_t n)
{
    if (n <= 0)
        return;
    damage(fd, offset, static_cast<uint64_t>(n));
    addRange(watch.written, offset, offset + static_cast<uint64_t>(n));
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    std::lock_guard<std::mutex> lock(watch.mutex);
    const ssize_t n = syscall(SYS_pwrite64, fd, data, size, offset);
    if (isStaged(fd, true))
        recordWrite(fd, static_cast<uint64_t>(offset), n);
    return n;
}

extern "C" ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset)
{
    return pwrite(fd, data, size, offset);
}

extern "C" ssize_t copy_file_range(int in, off_t *inOffset, int out, off_t *outOffset, size_t size,
                                   unsigned int flags)
{
    std::lock_guard<std::mutex> lock(watch.mutex);
    const off_t start = outOffset != nullptr ? *outOffset : 0;
    const ssize_t n = syscall(SYS_copy_file_range, in, inOffset, out, outOffset, size, flags);
    if (outOffset != nullptr && isStaged(out, true))
        recordWrite(out, static_cast<uint64_t>(start), n);
    return n;
}

extern "C" ssize_t pread(int fd, void *data, size_t size, off_t offset)
{
    std::lock_guard<std::mutex> lock(watch.mutex);
    const auto start = static_cast<uint64_t>(offset);
    if (isStaged(fd, false) && size > 0) {
        if (watch.early.empty() && !covers(watch.written, start, start + size))
            watch.early = "read of " + std::to_string(size) + " bytes at " + std::to_string(start) +
                          " before they were written";
        addRange(watch.read, start, start + size);
    }
    return syscall(SYS_pread64, fd, data, size, offset);
}

extern "C" ssize_t pread64(int fd, void *data, size_t size, off_t offset)
{
    return pread(fd, data, size, offset);
}

namespace {

// A payload of several chunks of the streaming passes, not a whole number
// of AES blocks (so the FSBL padding is written too).
constexpr int kPayload = 5 * 256 * 1024 + 37;

struct Layout {
    const char *name;
    uint32_t flags;     // extension flags of a version 2 image
    size_t header;
    int payload;        // as written: FSBL pads to whole blocks
};

const Layout kFsbl {"Fsbl", 3, 512, (kPayload + 15) / 16 * 16};
const Layout kPlain {"Plain", 1, 512, kPayload};

class StagedReadBack : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ASSERT_TRUE(key);
        request.inputPath = dir.filePath("fw.bin");
        request.outputPath = dir.filePath("fw_Signed.bin");
        QFile f(request.inputPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray payload(kPayload, '\0');
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
        f.write(payload);
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.armed = false;
        watch.staged = -1;
        watch.written.clear();
        watch.read.clear();
        watch.early.clear();
        watch.damageAt.reset();
        watch.swap = false;
    }

    QByteArray publicKey() const
    {
        unsigned char xy[64];
        for (int i = 0; i < 2; ++i) {
            BIGNUM *bn = nullptr;
            EVP_PKEY_get_bn_param(key.get(), i == 0 ? OSSL_PKEY_PARAM_EC_PUB_X : OSSL_PKEY_PARAM_EC_PUB_Y, &bn);
            BN_bn2binpad(bn, xy + 32 * i, 32);
            BN_free(bn);
        }
        return QByteArray(reinterpret_cast<const char *>(xy), 64);
    }

    // Stages and commits the image with layout, the watch armed throughout.
    imagelib::Status make(const Layout &layout, std::optional<uint64_t> damageAt = std::nullopt, bool swap = false)
    {
        imagelib::ImageSettings &s = request.settings;
        s.headerVersion = 2;
        s.optionFlags = layout.flags;
        s.numberOfKeys = 1;
        s.requireEightKeys = false;
        s.entryPoint = 0x2FFC2400;
        s.loadAddress = 0x2FFC2400;
        s.imageVersion = 1;
        s.binaryType = 0x10;
        if (layout.flags & 2) {
            s.derivationConstant = 0x12345678;
            s.fsblSecret = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        }
        ossl::PKey own(EVP_PKEY_dup(key.get()));
        imagelib::KeyFileSigner signer(std::move(own));
        signer.answerFor(NID_X9_62_prime256v1, {{publicKey()}, 0});
        imagelib::CollectingSink sink;
        {
            std::lock_guard<std::mutex> lock(watch.mutex);
            watch.armed = true;
            watch.damageAt = damageAt;
            watch.swap = swap;
        }
        const imagelib::Status made = imagelib::makeImage(request, &signer, sink);
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.armed = false;
        return made;
    }

    QTemporaryDir dir;
    ossl::PKey key;
    imagelib::ImageRequest request;
};

class EveryLayout : public StagedReadBack, public testing::WithParamInterface<Layout> {};

TEST_P(EveryLayout, EachChunkIsReadBackAfterItsWriteAndTheWholeFileIsRead)
{
    const Layout &layout = GetParam();
    const imagelib::Status made = make(layout);
    ASSERT_TRUE(made) << cli::errorText(made).toStdString();
    const uint64_t size = layout.header + static_cast<uint64_t>(layout.payload);
    EXPECT_EQ(QFile(request.outputPath).size(), static_cast<qint64>(size));
    std::lock_guard<std::mutex> lock(watch.mutex);
    EXPECT_EQ(watch.early, "");
    EXPECT_TRUE(covers(watch.written, 0, size));
    EXPECT_TRUE(covers(watch.read, 0, size)) << "only " << watch.read.size() << " ranges read back, the first ending at "
                                             << (watch.read.empty() ? 0 : watch.read.begin()->second);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EveryLayout, testing::Values(kFsbl, kPlain),
                         [](const testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

// Bytes damaged on their way to the file, in the first, a middle and the
// last chunk of the payload: the bytes hashed and signed are right, the file
// is not, and only the read back finds it. A flipped bit changes the
// checksum; two bytes swapped leave it as it is, and the signature over the
// bytes on disk finds them.
struct DamageCase {
    const char *name;
    const Layout *layout;
    uint64_t offset;
    bool swap;
    const char *check; // the first check that fails
};

class DamagedOnDisk : public StagedReadBack, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedOnDisk, RefusesTheImageAndWritesNothing)
{
    const DamageCase &c = GetParam();
    const imagelib::Status made = make(*c.layout, c.offset, c.swap);
    EXPECT_FALSE(made);
    const std::string prefix =
        std::string("Error: the new image does not verify, it was not written: image does not verify: ") + c.check + ": ";
    EXPECT_EQ(cli::errorText(made).toStdString().substr(0, prefix.size()), prefix) << cli::errorText(made).toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"fw.bin"});
}

constexpr uint64_t kChunk = 256 * 1024;
const uint64_t kFsblEnd = 512 + static_cast<uint64_t>(kFsbl.payload);
const uint64_t kPlainEnd = 512 + static_cast<uint64_t>(kPlain.payload);

INSTANTIATE_TEST_SUITE_P(
    Chunks, DamagedOnDisk,
    testing::Values(DamageCase {"FsblFirstByteFlipped", &kFsbl, 512, false, "checksum"},
                    DamageCase {"FsblMiddleChunkFlipped", &kFsbl, 512 + 2 * kChunk + 100, false, "checksum"},
                    DamageCase {"FsblLastByteFlipped", &kFsbl, kFsblEnd - 1, false, "checksum"},
                    DamageCase {"FsblMiddleChunkSwapped", &kFsbl, 512 + 3 * kChunk + 9, true, "signature"},
                    DamageCase {"FsblLastBytesSwapped", &kFsbl, kFsblEnd - 2, true, "signature"},
                    DamageCase {"PlainMiddleChunkFlipped", &kPlain, 512 + 3 * kChunk + 5, false, "checksum"},
                    DamageCase {"PlainLastBytesSwapped", &kPlain, kPlainEnd - 2, true, "signature"}),
    [](const testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

} // namespace
