// Running a release plan through a stand-in for the image library: all
// staged images are committed or all discarded, the failing image is named,
// and images of a token key set are never staged at the same time.
#include "filewriter.h"
#include "interrupt.h"
#include "manifest.h"
#include "release_build.h"
#include "release_run.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>

#include <pthread.h>

namespace {

using namespace release;

// The key sets are numbered in the order they stand here: files 0, hsm 1, cmd 2. The three hsm
// images are spread among the others, so a run that committed its images grouped by key set would
// give an order the tests refuse. The image "plain" has no key set and stays unsigned.
const char kManifest[] = R"(
[keyset.files]
public_key = ["p0.pem"]
private_key = "k.pem"
password_env = "X_PW"

[keyset.hsm]
module = "/lib/p11.so"
key_index = [1, 2, 3, 4, 5, 6, 7, 8]
active_keyindex = 5

[keyset.cmd]
public_key = ["c.pem"]
sign_command = "sign"

[[image]]
name = "a"
input = "a.bin"
keyset = "files"
type = "ssbl"
load_address = 1
entry_point = 1
image_version = 1

[[image]]
name = "t1"
input = "t1.bin"
keyset = "hsm"
type = "teeh"
load_address = 1
entry_point = 1
image_version = 1

[[image]]
name = "b"
input = "b.bin"
keyset = "cmd"
type = "ssbl"
load_address = 1
entry_point = 1
image_version = 1

[[image]]
name = "t2"
input = "t2.bin"
keyset = "hsm"
type = "teed"
load_address = 1
entry_point = 1
image_version = 1

[[image]]
name = "t3"
input = "t3.bin"
keyset = "hsm"
type = "teex"
load_address = 1
entry_point = 1
image_version = 1

[[image]]
name = "plain"
input = "p.bin"
type = "copro"
load_address = 1
entry_point = 1
image_version = 1
)";

// Only the address of a signer matters here: the tests compare pointers to see which signer
// reached which image. It reports success without writing a signature.
class NamedSigner : public imagelib::DigestSigner {
public:
    imagelib::Status signDigest(const QByteArray &, QByteArray *) override { return imagelib::Status::success(); }
};

// Stagings run on several threads, so add() takes the lock. The tests read events directly, which
// is sound only once runRelease has returned.
struct Log {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
};

// ", interrupts open" unless SIGINT, SIGTERM and SIGHUP are all held back
// in the calling thread: a commit and the tail must never see it.
std::string interruptState()
{
    sigset_t mask;
    // With a null new set the first argument has no effect: the call only reads the calling
    // thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    bool held = true;
    // One signal that is not blocked is enough to make the answer "open".
    for (int signal : program::kInterruptSignals)
        held = held && sigismember(&mask, signal) == 1;
    return held ? std::string() : std::string(", interrupts open");
}

// Each image leaves at most one kind of trace: "commit" when its commit succeeds, "discard" when
// it is dropped before that. A discard() after a successful commit is silent, so the expected logs
// hold whether or not the run makes that call.
class FakeStaged : public StagedImage {
public:
    FakeStaged(std::string name, Log &log, bool commitFails) : name_(std::move(name)), log_(log), fails_(commitFails) {}
    // Derived from the name, so that a result can be traced to its image: "t1" gives 32 times 't'
    // and a size of 2 * 100 = 200. The three token images share both values.
    QByteArray sha256() const override { return QByteArray(32, name_[0]); }
    qint64 size() const override { return static_cast<qint64>(name_.size()) * 100; }
    int keyIndex() const override { return 5; }
    imagelib::Status commit() override
    {
        // A failing commit logs nothing and leaves committed_ false, so the discard that follows
        // is still recorded.
        if (fails_)
            return imagelib::Status::fail(imagelib::FailureKind::Output, QStringLiteral("rename failed"));
        committed_ = true;
        log_.add("commit " + name_ + interruptState());
        return imagelib::Status::success();
    }
    void discard() override
    {
        if (!committed_)
            log_.add("discard " + name_);
    }

private:
    std::string name_;
    // Belongs to the stager, which must outlive the images it hands out.
    Log &log_;
    bool fails_;
    bool committed_ = false;
};

// Each stage() call records its signer, passes the gate, and then either fails or hands out a
// FakeStaged. Set the public switches before the run, since the workers read them without a lock.
class FakeStager : public ImageStager {
public:
    std::string failing;       // stage() fails for this image
    std::string commitFailing; // its commit fails
    Log log;
    std::map<std::string, imagelib::DigestSigner *> signers;
    // Workers insert into the map at the same time, so it needs a lock. This one is separate from
    // the gate's lock.
    std::mutex signersMutex;

    // When set, every stage() waits until this many images are being staged
    // at once (one time; later ones go through): the run's first images are
    // then all in stage() together, whatever the timing, and two token
    // images among them show a run that stages them side by side.
    int stagedAtOnce = 0;
    // Can only become true while stagedAtOnce is set. Without the gate, a call holds gateMutex_
    // from counting itself in to counting itself out, so no second image is ever counted beside
    // it.
    bool overlapped = false;    // two token images were staged at the same time
    bool neverAtOnce = false;   // stagedAtOnce images were never staged together

    imagelib::Status stage(const ImagePlan &image, const KeySetPlan *set, imagelib::DigestSigner *signer,
                           std::unique_ptr<StagedImage> *staged) override
    {
        const std::string name = image.name.toStdString();
        {
            std::lock_guard<std::mutex> lock(signersMutex);
            signers[name] = signer;
        }
        // An unsigned image has no key set, so the null test must come first. A token set is
        // recognised by having its keys from the manifest's "module" entry.
        const bool token = set != nullptr && set->source == keysource::byManifestKey("module");
        {
            // A unique_lock, because wait_for has to release it while waiting. Otherwise the other
            // images could not get in to be counted.
            std::unique_lock<std::mutex> lock(gateMutex_);
            // Counted before the wait, so a token image held at the gate is still active when a
            // second one arrives and raises the count to 2.
            if (token && ++tokenActive_ > 1)
                overlapped = true;
            // With stagedAtOnce = 4 the fourth image to arrive opens the gate, and it stays open
            // for the remaining two of the six. With 0 this never matches, as active_ is at least
            // 1 here.
            if (++active_ == stagedAtOnce)
                gateOpen_ = true;
            // Wakes every waiting image. Those that find the gate still closed go back to waiting.
            changed_.notify_all();
            // The limit is for a run that stages fewer images at once than
            // expected, which must fail rather than hang.
            if (stagedAtOnce > 0 &&
                !changed_.wait_for(lock, std::chrono::seconds(60), [this] { return gateOpen_; })) {
                // Opening the gate as well spares later images a wait of 60 seconds each.
                neverAtOnce = true;
                gateOpen_ = true;
            }
            // Still under the lock, so the counts match the images that are inside the gate.
            --active_;
            if (token)
                --tokenActive_;
        }
        // A failing image goes through the gate like the others, and *staged is left as it was.
        if (name == failing)
            return imagelib::Status::fail(imagelib::FailureKind::Image, QStringLiteral("the new image does not verify"));
        *staged = std::make_unique<FakeStaged>(name, log, name == commitFailing);
        return imagelib::Status::success();
    }

private:
    std::mutex gateMutex_;
    std::condition_variable changed_;
    int active_ = 0;
    int tokenActive_ = 0;
    bool gateOpen_ = false;
};

// Parses the manifest afresh for each test and runs it through a FakeStager with four workers.
class ReleaseRun : public testing::Test {
protected:
    void SetUp() override
    {
        const ManifestResult parsed =
            parseManifest(QByteArray(kManifest), QStringLiteral("/r/release.toml"), QStringLiteral("release.toml"),
                          RunKind::Build);
        ASSERT_TRUE(parsed.ok()) << parsed.problems.value(0).text().toStdString();
        plan = parsed.plan;
    }

    ReleaseResult run(FakeStager &stager)
    {
        // The callback gets the number of the key set and returns the signer for it. Four workers
        // are enough for the three images without a token and one token image to be staged
        // together.
        return runRelease(plan, stager, [this](int keySet) { return &signers[keySet]; }, 4, {});
    }

    ReleasePlan plan;
    // One for each key set, in the manifest's order. The fixture owns them, and the run only
    // borrows pointers.
    NamedSigner signers[3];
};

TEST_F(ReleaseRun, EveryImageStagedThenCommittedInTheManifestsOrder)
{
    FakeStager stager;
    const ReleaseResult r = run(stager);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    // Stagings are not logged, so their order, which depends on the threads, cannot disturb this
    // list. It also shows that no image was discarded.
    EXPECT_EQ(stager.log.events, (std::vector<std::string>{"commit a", "commit t1", "commit b", "commit t2",
                                                           "commit t3", "commit plain"}));
    // Must stop the test on a mismatch, since the lines below index into the list.
    ASSERT_EQ(r.images.size(), 6);
    EXPECT_EQ(r.images[1].keySet, QStringLiteral("hsm"));
    EXPECT_EQ(r.images[1].keyIndex, 5);
    EXPECT_EQ(r.images[1].sha256, QByteArray(32, 't'));
    EXPECT_EQ(r.images[1].size, 200);
    EXPECT_FALSE(r.images[5].isSigned());
    // Each image got the signer of its own key set; the unsigned one none.
    EXPECT_EQ(stager.signers["a"], &signers[0]);
    // A later hsm image has the same signer as the set itself, number 1, and not one of its own.
    EXPECT_EQ(stager.signers["t2"], &signers[1]);
    EXPECT_EQ(stager.signers["b"], &signers[2]);
    EXPECT_EQ(stager.signers["plain"], nullptr);
}

TEST_F(ReleaseRun, OneFailureDiscardsEveryStagedImage)
{
    FakeStager stager;
    stager.failing = "t2";
    const ReleaseResult r = run(stager);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QStringLiteral("image \"t2\" failed, nothing was written: the new image does not verify"));
    EXPECT_TRUE(r.images.isEmpty());
    // rfind with position 0 can match only at the start, so this is a prefix test. How many images
    // were staged before the failure was seen depends on the threads, so the test checks the kind
    // of event and not an exact list.
    for (const std::string &e : stager.log.events)
        EXPECT_EQ(e.rfind("discard ", 0), 0u) << e;
    // Without this the loop would pass on an empty log.
    EXPECT_FALSE(stager.log.events.empty());
}

TEST_F(ReleaseRun, TokenImagesAreStagedOneAtATime)
{
    // Four workers: the token's lane takes one image, the pool the three
    // others. A run that let the workers take token images would have two of
    // them among its first four.
    FakeStager stager;
    // The four that meet are one of t1, t2 and t3 together with a, b and plain. If token images
    // were staged one by one but the others too, the gate would never fill and neverAtOnce would
    // be set.
    stager.stagedAtOnce = 4;
    ASSERT_TRUE(run(stager).ok);
    EXPECT_FALSE(stager.neverAtOnce) << "the images of key files and commands were not staged side by side";
    EXPECT_FALSE(stager.overlapped);
}

TEST_F(ReleaseRun, AFailedRenameNamesWhatIsAlreadyInPlace)
{
    FakeStager stager;
    // "b" is third in the manifest, so a and t1 are already committed when it fails, and t2, t3
    // and plain have not been tried.
    stager.commitFailing = "b";
    const ReleaseResult r = run(stager);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QStringLiteral("image \"b\" could not be put in place: rename failed (already in "
                                      "place: a, t1)"));
    // The image whose rename failed goes too.
    EXPECT_EQ(stager.log.events, (std::vector<std::string>{"commit a", "commit t1", "discard b", "discard t2",
                                                           "discard t3", "discard plain"}));
}

TEST_F(ReleaseRun, TheTailCompletesTheReleaseWithInterruptsStillHeldBack)
{
    FakeStager stager;
    const ReleaseResult r = runRelease(
        plan, stager, [this](int keySet) { return &signers[keySet]; }, 4, {}, [&] {
            // Writing to the same log as the commits shows both that the tail comes after the last
            // of them and that the signals are still blocked in the thread that runs it.
            stager.log.add("tail" + interruptState());
            return imagelib::Status::success();
        });
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(stager.log.events, (std::vector<std::string>{"commit a", "commit t1", "commit b", "commit t2",
                                                           "commit t3", "commit plain", "tail"}));
    // The run has to restore the signal mask of the thread that called it.
    EXPECT_EQ(interruptState(), ", interrupts open"); // as before the run
}

TEST_F(ReleaseRun, AFailingTailFailsTheRunWithItsMessage)
{
    FakeStager stager;
    const ReleaseResult r = runRelease(
        plan, stager, [this](int keySet) { return &signers[keySet]; }, 4, {},
        [] {
            return imagelib::Status::fail(imagelib::FailureKind::Output,
                                          QStringLiteral("cannot write /x/digests.json: No space left on device"),
                                          QStringLiteral("/x/digests.json"));
        });
    EXPECT_FALSE(r.ok);
    // The tail's message is passed on as it is, without the "image ... failed" text that a staging
    // failure gets.
    EXPECT_EQ(r.error, QStringLiteral("cannot write /x/digests.json: No space left on device"));
    // No image is reported, although the tail comes after the commits.
    EXPECT_TRUE(r.images.isEmpty());
}

TEST_F(ReleaseRun, ASignedImageWithoutItsSignerFails)
{
    FakeStager stager;
    // Number 2 is "cmd", which only image "b" uses, so the error can name no other image.
    const ReleaseResult r = runRelease(
        plan, stager, [this](int keySet) { return keySet == 2 ? nullptr : &signers[keySet]; }, 4, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QStringLiteral("image \"b\" failed, nothing was written: key set \"cmd\" has no signer"));
}

// The library's own stager under a stand-in for another run into the same
// folder, which renames its file over an output right after this run's
// rename: the report must give the hash of what this run wrote.
class ReplacedAfterCommit : public StagedImage {
public:
    // Takes over the inner image but only borrows the committed pointer, whose target must live
    // until after commit().
    ReplacedAfterCommit(std::unique_ptr<StagedImage> inner, QString path, QByteArray *committed)
        : inner_(std::move(inner)), path_(std::move(path)), committed_(committed)
    {
    }
    QByteArray sha256() const override { return inner_->sha256(); }
    qint64 size() const override { return inner_->size(); }
    int keyIndex() const override { return inner_->keyIndex(); }
    imagelib::Status commit() override
    {
        // The real rename has to come first; if it fails there is nothing to replace, and its
        // status is returned unchanged.
        const imagelib::Status st = inner_->commit();
        if (!st)
            return st;
        // Read back before the file is replaced, as this is the only record of what the run itself
        // wrote. If the file cannot be opened, the record stays empty and the test's size check
        // fails.
        QFile file(path_);
        if (file.open(QIODevice::ReadOnly))
            *committed_ = file.readAll();
        fileio::writeFileAtomically(path_, QByteArray("another run's image"), fileio::kPublicFileMode);
        // The run sees only the status of its own commit and learns nothing of the replacement.
        return st;
    }
    void discard() override { inner_->discard(); }

private:
    std::unique_ptr<StagedImage> inner_;
    QString path_;
    QByteArray *committed_;
};

class ReplacingStager : public ImageStager {
public:
    ReplacingStager(RunKind kind, const QString &folder) : inner_(kind, folder), kind_(kind), folder_(folder) {}
    imagelib::Status stage(const ImagePlan &image, const KeySetPlan *set, imagelib::DigestSigner *signer,
                           std::unique_ptr<StagedImage> *staged) override
    {
        std::unique_ptr<StagedImage> own;
        const imagelib::Status st = inner_.stage(image, set, signer, &own);
        // Only a successful staging is wrapped. A failure goes back with *staged untouched.
        if (st && own) {
            // An export of digests writes its prepared image into the phase folder, the other two
            // kinds write to the image's output path. The replacement must hit the file that the
            // commit has just written.
            const QString path =
                kind_ == RunKind::ExportDigests ? preparedPath(folder_, image.name) : image.output.path;
            *staged = std::make_unique<ReplacedAfterCommit>(std::move(own), path, &committed);
        }
        return st;
    }
    // Holds the bytes of one image: a second commit would overwrite them, so the plan should have
    // a single image. The staged images point here, so the stager must outlive them.
    QByteArray committed;

private:
    LibraryStager inner_;
    RunKind kind_;
    QString folder_;
};

class ReportedHash : public testing::TestWithParam<RunKind> {};

TEST_P(ReportedHash, IsOfWhatThisRunWroteNotWhatIsAtThePathLater)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray payload;
    // The cast keeps the low 8 bits. As 31 is odd, the bytes 7, 38, 69 and so on go through all
    // 256 values before they repeat.
    for (int i = 0; i < 5000; ++i)
        payload.append(static_cast<char>(i * 31 + 7));
    ASSERT_TRUE(fileio::writeFileAtomically(dir.filePath(QStringLiteral("plain.bin")), payload, 0644));
    const QByteArray text = "[[image]]\nname = \"plain\"\ninput = \"plain.bin\"\ntype = \"copro\"\n"
                            "load_address = 1\nentry_point = 1\nimage_version = 1\n";
    const RunKind kind = GetParam();
    const ManifestResult parsed =
        parseManifest(text, dir.filePath(QStringLiteral("release.toml")), QStringLiteral("release.toml"), kind);
    ASSERT_TRUE(parsed.ok()) << parsed.problems.value(0).text().toStdString();
    const QString folder = dir.filePath(QStringLiteral("phase"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The one image is unsigned, so the run succeeds without a signer.
    const SignerOf none = [](int) { return nullptr; };
    // An import continues from what an export left in the same folder, so that run has to come
    // first. It uses the plain stager, which leaves the prepared file in place.
    if (kind == RunKind::ImportSignatures) {
        LibraryStager exporter(RunKind::ExportDigests, folder);
        const ReleaseResult exported = runRelease(parsed.plan, exporter, none, 1, {});
        ASSERT_TRUE(exported.ok) << exported.error.toStdString();
    }

    ReplacingStager stager(kind, folder);
    const ReleaseResult r = runRelease(parsed.plan, stager, none, 1, {});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    ASSERT_EQ(r.images.size(), 1);
    // The written image is 256 bytes longer than its input: 256 + 5000 = 5256. The payload follows
    // those bytes unchanged.
    ASSERT_EQ(stager.committed.size(), 256 + payload.size());
    EXPECT_EQ(stager.committed.mid(256), payload);
    // Compared with the saved bytes, because the path now holds the other run's text. A hash taken
    // by reading the path again after the commit would differ.
    EXPECT_EQ(r.images[0].sha256.toHex(),
              QCryptographicHash::hash(stager.committed, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(r.images[0].size, stager.committed.size());
}

INSTANTIATE_TEST_SUITE_P(EveryRunKind, ReportedHash,
                         testing::Values(RunKind::Build, RunKind::ExportDigests, RunKind::ImportSignatures),
                         [](const testing::TestParamInfo<RunKind> &info) {
                             // These names end up in the test names, which allow only letters and
                             // digits here.
                             return info.param == RunKind::Build           ? std::string("Build")
                                    : info.param == RunKind::ExportDigests ? std::string("ExportDigests")
                                                                           : std::string("ImportSignatures");
                         });

} // namespace
