// The release's signers and its stager over the real image library: a key
// file set's one decrypted key signs from many threads at once, and a run
// whose second image fails leaves nothing beside the outputs.
#include "ec_crypto.h"
#include "key_file_signer.h"
#include "manifest.h"
#include "release_build.h"
#include "release_run.h"
#include "release_signers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <thread>
#include <vector>

namespace {

using namespace release;

TEST(KeyFileSigner, SignsFromManyThreadsWithOneKey)
{
    ossl::PKey key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    imagelib::PublicKeySet keys;
    // Placeholder bytes, not the real public key. The signer just hands them back, and the
    // signatures are checked with the key itself.
    keys.keys = {QByteArray(64, '\1')};
    keys.active = 0;
    EVP_PKEY_up_ref(key.get()); // the signer owns a reference of its own
    // Takes over the reference added above. The signer and the local key each release one, so the
    // key is freed once, after both are gone.
    imagelib::KeyFileSigner signer{ossl::PKey(key.get())};
    signer.answerFor(kNidPrime256v1, keys);

    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    // One slot for each thread, so the counts need neither a lock nor an atomic.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every digest is different, as kEach is below 100: thread 3 in round 5 hashes
                // "305". A signature mixed up between threads would therefore not verify.
                const QByteArray digest = QCryptographicHash::hash(QByteArray::number(t * 100 + i),
                                                                   QCryptographicHash::Sha256);
                QByteArray rs;
                // 64 bytes are r and s of 32 bytes each for P-256. The size is tested before the
                // bytes go to the verifier.
                if (signer.signDigest(digest, &rs) && rs.size() == 64 &&
                    verifyDigestSignature(key.get(), digest, rs) == 1)
                    ++good[static_cast<size_t>(t)];
            }
        });
    // All threads must end before good is read and before the signer and key they use are
    // destroyed.
    for (std::thread &t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(good[static_cast<size_t>(t)], kEach) << "thread " << t;

    imagelib::PublicKeySet named;
    EXPECT_TRUE(signer.publicKeys(kNidPrime256v1, &named));
    EXPECT_EQ(named.keys, keys.keys);
    // The keys were given for one curve, and a request for another must be refused and not
    // answered with them.
    EXPECT_FALSE(signer.publicKeys(kNidBrainpoolP256t1, &named)) << "keys of another curve";
}

// "first" names no output and gets first_Signed.bin beside its input, while "second" names a path
// in a subfolder. Neither has a key set, so no signer is needed.
const char kTwoUnsigned[] = R"(
[[image]]
name = "first"
input = "first.bin"
type = "copro"
load_address = 0x1000
entry_point = 0x1000
image_version = 1

[[image]]
name = "second"
input = "second.bin"
output = "sub/second_Signed.bin"
type = "copro"
load_address = 0x2000
entry_point = 0x2000
image_version = 1
)";

// Sets up a real folder with both inputs, so that the tests can compare the files on disk before
// and after a run.
class LibraryRelease : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString manifest = dir.filePath(QStringLiteral("release.toml"));
        const ManifestResult parsed = parseManifest(QByteArray(kTwoUnsigned), manifest, manifest, RunKind::Build);
        ASSERT_TRUE(parsed.ok()) << parsed.problems.value(0).text().toStdString();
        plan = parsed.plan;
        write(QStringLiteral("first.bin"), QByteArray(5000, 'a'));
        write(QStringLiteral("second.bin"), QByteArray(7000, 'b'));
        QDir().mkpath(dir.filePath(QStringLiteral("sub")));
    }
    // An ASSERT in here ends only this helper and not the test that called it. The file is closed
    // on return, so the bytes are on disk before a run starts.
    void write(const QString &name, const QByteArray &bytes)
    {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Gives paths relative to the folder, sorted so that the comparison does not depend on the
    // order in which the two folders are listed.
    QStringList files() const
    {
        QStringList all;
        for (const QString &sub : {QString(), QStringLiteral("sub")})
            for (const QString &name : QDir(dir.filePath(sub)).entryList(QDir::Files))
                all << (sub.isEmpty() ? name : sub + "/" + name);
        all.sort();
        return all;
    }
    ReleaseResult run()
    {
        LibraryStager stager(RunKind::Build, QString());
        // Null for every key set is enough, as both images are unsigned.
        return runRelease(plan, stager, [](int) { return nullptr; }, 4, {});
    }

    QTemporaryDir dir;
    ReleasePlan plan;
};

TEST_F(LibraryRelease, WritesEveryImageAndReportsTheHashOfTheWrittenFile)
{
    const ReleaseResult r = run();
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    // The full list also shows that no temporary file remains after the commits.
    EXPECT_EQ(files(), (QStringList{"first.bin", "first_Signed.bin", "second.bin", "sub/second_Signed.bin"}));
    ASSERT_EQ(r.images.size(), 2);
    for (const ImageResult &image : r.images) {
        QFile f(image.output);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_EQ(image.sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
        // The size is optional. A missing one counts as 0 and fails against the written file.
        EXPECT_EQ(image.size.value_or(0), bytes.size());
        EXPECT_EQ(bytes.left(4), QByteArray("VELK", 4)) << "not an image";
    }
}

TEST_F(LibraryRelease, ASecondImageThatFailsLeavesTheFirstOutputAsItWas)
{
    // Stands for the output of an earlier run, which a failed run must not touch.
    write(QStringLiteral("first_Signed.bin"), QByteArray("earlier release"));
    // Only the second input is missing, so the first image can still be staged in full before the
    // run fails.
    QFile::remove(dir.filePath(QStringLiteral("second.bin")));
    const ReleaseResult r = run();
    EXPECT_FALSE(r.ok);
    // Only the start is compared, as the reason that follows comes from the failed read.
    EXPECT_TRUE(r.error.startsWith(QStringLiteral("image \"second\" failed, nothing was written: "))) << r.error.toStdString();
    EXPECT_EQ(files(), (QStringList{"first.bin", "first_Signed.bin"})) << "a staged file was left";
    QFile earlier(dir.filePath(QStringLiteral("first_Signed.bin")));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    // The file list alone cannot show a replaced output, so the content is checked as well.
    EXPECT_EQ(earlier.readAll(), QByteArray("earlier release"));
}

} // namespace
