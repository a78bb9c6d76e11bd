// Output files, byte layouts, command splitting and the key hash table.
#include "byteio.h"
#include "commands.h"
#include "crypto.h"
#include "filewriter.h"
#include "hash_table.h"
#include "input_file.h"
#include "interrupt.h"
#include "interrupt_cleanup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(WriteFileAtomically, CreatesWithFinalModeAndReplacesReadOnlyFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("key.pem");
    ASSERT_TRUE(fileio::writeFileAtomically(path, "first", 0400));
    EXPECT_EQ(contentOf(path), "first");
    EXPECT_EQ(modeOf(path), 0400u);
    ASSERT_TRUE(fileio::writeFileAtomically(path, "second", 0444));
    EXPECT_EQ(contentOf(path), "second");
    EXPECT_EQ(modeOf(path), 0444u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"key.pem"});
}

TEST(WriteFileAtomically, FailureKeepsTheEarlierFileAndLeavesNoTemporary)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    ASSERT_TRUE(fileio::writeFileAtomically(path, "earlier", 0444));

    // A file size limit makes the write fail as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &small);
    QString error;
    const bool written = fileio::writeFileAtomically(path, QByteArray(4096, 'x'), 0444, &error);
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(written);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contentOf(path), "earlier");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"image.bin"});

    EXPECT_FALSE(fileio::writeFileAtomically(dir.filePath("missing/x.bin"), "x", 0444, &error));
    EXPECT_FALSE(fileio::writeFileAtomically(dir.path(), "x", 0444, &error));
}

TEST(StagedFile, PiecesLandOnlyWhenCommittedAndNothingIsLeftOtherwise)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    ASSERT_TRUE(fileio::writeFileAtomically(path, "earlier", 0444));
    {
        fileio::StagedFile staged;
        ASSERT_TRUE(staged.begin(path));
        ASSERT_TRUE(staged.writeAt(4, "tail", 4));
        ASSERT_TRUE(staged.writeAt(0, "head", 4));
        EXPECT_FALSE(staged.commit()); // not flushed yet
        ASSERT_TRUE(staged.finish(0444));
        EXPECT_EQ(contentOf(path), "earlier");
        ASSERT_TRUE(staged.commit());
    }
    EXPECT_EQ(contentOf(path), "headtail");
    EXPECT_EQ(modeOf(path), 0444u);
    {
        fileio::StagedFile abandoned;
        ASSERT_TRUE(abandoned.begin(path));
        ASSERT_TRUE(abandoned.writeAt(0, "never", 5));
    }
    EXPECT_EQ(contentOf(path), "headtail");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"image.bin"});
}

TEST(StagedFile, HasNoNameInTheFolderUntilCommitted)
{
    QTemporaryDir dir;
    const int probe = ::open(QFile::encodeName(dir.path()).constData(), O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0)
        GTEST_SKIP() << "this filesystem has no unnamed files; the named fallback is used";
    ::close(probe);
    const QString path = dir.filePath("key.pem");
    fileio::StagedFile staged;
    ASSERT_TRUE(staged.stage(path, "staged", 0400));
    // Unnamed until committed: nothing a killed process could leave behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList {});
    EXPECT_FALSE(staged.writeAt(0, "late", 4)); // finished: no more writes
    ASSERT_TRUE(staged.commit());
    EXPECT_EQ(contentOf(path), "staged");
    EXPECT_EQ(modeOf(path), 0400u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList {"key.pem"});
    EXPECT_FALSE(staged.commit()); // nothing staged any more
}

// A command the run starts reads the staged bytes through stagedPath while
// the file has no name yet, although the descriptor is closed on exec.
TEST(StagedFile, ItsStagedPathIsReadableByAnotherProcessWhileStaged)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    fileio::StagedFile staged;
    EXPECT_TRUE(staged.stagedPath().isEmpty());
    ASSERT_TRUE(staged.begin(path));
    ASSERT_TRUE(staged.writeAt(0, "staged bytes", 12));
    ASSERT_TRUE(staged.sync());
    EXPECT_TRUE(staged.isStaged());
    QProcess cat;
    cat.start(QStringLiteral("cat"), {staged.stagedPath()});
    ASSERT_TRUE(cat.waitForFinished(-1)); // no limit of its own: ctest's ends a hang
    EXPECT_EQ(cat.exitCode(), 0) << cat.readAllStandardError().toStdString();
    EXPECT_EQ(cat.readAllStandardOutput(), QByteArray("staged bytes"));
    EXPECT_FALSE(QFile::exists(path));
    ASSERT_TRUE(staged.finish(0444));
    ASSERT_TRUE(staged.commit());
    EXPECT_FALSE(staged.isStaged());
    EXPECT_TRUE(staged.stagedPath().isEmpty());
    EXPECT_EQ(contentOf(path), "staged bytes");
}

// The run's thread waits here for the interrupt cleanup, which runs in a
// thread of its own, to end the process: the only way out.
[[noreturn]] void waitForTheCleanup()
{
    for (;;)
        ::pause();
}

// The cleanup takes the signal in the child: its default first, since a
// test run under nohup or in the background of a shell passes it on
// ignored, and the cleanup leaves an ignored interrupt ignored.
void installCleanupTaking(int signal)
{
    std::signal(signal, SIG_DFL);
    program::installInterruptCleanup();
}

void interruptWhileStaged(int signal, const QString &path)
{
    installCleanupTaking(signal);
    fileio::StagedFile staged;
    if (!staged.begin(path) || !staged.writeAt(0, "part", 4))
        std::_Exit(3);
    ::kill(::getpid(), signal);
    waitForTheCleanup();
}

class Interrupt : public ::testing::TestWithParam<int> {};

// The run (in a child) ends with status 1, image.bin as the earlier run left it, nothing beside it.
void expectEndedKeepingTheEarlierFile(void (*run)(int signal, const QString &path), int signal)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    ASSERT_TRUE(fileio::writeFileAtomically(path, "earlier", 0444));
    EXPECT_EXIT(run(signal, path), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(contentOf(path), "earlier");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList {"image.bin"});
}

TEST_P(Interrupt, EndsAStagedWriteWithStatus1AndKeepsTheEarlierFile)
{
    expectEndedKeepingTheEarlierFile(interruptWhileStaged, GetParam());
}

void interruptAfterTheWrite(int signal, const QString &path)
{
    installCleanupTaking(signal);
    fileio::writeFileAtomically(path, "done", 0444);
    ::kill(::getpid(), signal);
    waitForTheCleanup();
}

// Never death by the signal: outside a write the run ends as interrupted
// too, with status 1, and a folder it made for nothing goes.
TEST_P(Interrupt, EndsTheRunWithStatus1OutsideAWriteAndRemovesTheEmptyFolderItMade)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("made");
    const auto run = [&] {
        if (!fileio::makeFolder(folder))
            std::_Exit(3);
        interruptAfterTheWrite(GetParam(), dir.filePath("out.bin"));
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// An interrupt that arrives before the commit is never lost: the commit
// does not begin, and the run ends as interrupted with the file unwritten.
void interruptJustBeforeTheCommit(int signal, const QString &path)
{
    installCleanupTaking(signal);
    fileio::StagedFile staged;
    if (!staged.stage(path, "new", 0444))
        std::_Exit(3);
    const program::DeferInterrupts step; // the cleanup waits for the step to end
    ::kill(::getpid(), signal);           // pending, or read by the cleanup already: either way it came first
    if (program::beginCommit())
        std::_Exit(4);
    program::endInterruptedRun();
}

TEST_P(Interrupt, ArrivedBeforeTheCommitKeepsTheCommitFromBeginning)
{
    expectEndedKeepingTheEarlierFile(interruptJustBeforeTheCommit, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

void releaseOnce(void *count)
{
    ++*static_cast<int *>(count);
}

// The held resources (a TPM's keys): the cleanup gives back each one still
// held exactly once, nothing its owner gave back already, and never while a
// use is in progress. Run in a child: the cleanup keeps the lock for good.
void checkHeldResources()
{
    int ownerFreed = 0, stillHeld = 0;
    {
        const program::ResourceUse use;
        if (!program::holdResource(&ownerFreed, releaseOnce) || !program::holdResource(&stillHeld, releaseOnce))
            std::_Exit(10);
    }
    program::releaseResource(&ownerFreed, releaseOnce);
    std::promise<void> using_, done;
    std::thread user([&] {
        const program::ResourceUse use;
        using_.set_value();
        done.get_future().wait();
    });
    using_.get_future().wait();
    const bool duringUse = program::releaseHeldResources(1); // the user holds the lock until done
    done.set_value();
    user.join();
    if (duringUse || stillHeld != 0)
        std::_Exit(11);
    if (!program::releaseHeldResources(0) || ownerFreed != 1 || stillHeld != 1)
        std::_Exit(12);
    std::_Exit(0);
}

TEST(HeldResources, AreGivenBackOnceAndNeverDuringAUse)
{
    EXPECT_EXIT(checkHeldResources(), ::testing::ExitedWithCode(0), "");
}

struct InputCase {
    const char *name;
    // Makes the thing at the path; returns the path.
    QString (*make)(const QString &folder);
    fileio::InputFile::Problem problem;
    const char *reason;
};

class InputFileOpen : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputFileOpen, RefusesAllButARegularFileWithoutWaiting)
{
    QTemporaryDir dir;
    const InputCase &c = GetParam();
    const QString path = c.make(dir.path());
    // Nothing writes to the FIFO: an open that waits for a writer would wait
    // for ever. The alarm, far beyond any open's time, ends the test instead.
    ::alarm(60);
    const fileio::InputFile input(path);
    ::alarm(0);
    EXPECT_EQ(input.problem(), c.problem);
    EXPECT_EQ(input.reason().toStdString(), c.reason);
    EXPECT_EQ(input.isOpen(), c.problem == fileio::InputFile::Problem::None);
    if (input.isOpen()) {
        EXPECT_EQ(input.size(), 5u);
        EXPECT_EQ(::fcntl(input.fd(), F_GETFL) & O_NONBLOCK, 0) << "reads of an input block as usual";
        EXPECT_NE(::fcntl(input.fd(), F_GETFD) & FD_CLOEXEC, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InputFileOpen,
    ::testing::Values(
        InputCase {"Regular",
                   [](const QString &d) {
                       fileio::writeFileAtomically(d + "/in.bin", "bytes", 0444);
                       return d + "/in.bin";
                   },
                   fileio::InputFile::Problem::None, ""},
        InputCase {"Missing", [](const QString &d) { return d + "/none.bin"; }, fileio::InputFile::Problem::Missing,
                   "No such file or directory"},
        InputCase {"Folder", [](const QString &d) { return d; }, fileio::InputFile::Problem::Folder,
                   "Is a directory"},
        InputCase {"Fifo",
                   [](const QString &d) {
                       ::mkfifo(QFile::encodeName(d + "/pipe.sig").constData(), 0600);
                       return d + "/pipe.sig";
                   },
                   fileio::InputFile::Problem::NotRegular, "not a regular file (a FIFO)"},
        InputCase {"CharacterDevice", [](const QString &) { return QString("/dev/null"); },
                   fileio::InputFile::Problem::NotRegular, "not a regular file (a character device)"}),
    [](const ::testing::TestParamInfo<InputCase> &info) { return std::string(info.param.name); });

TEST(OpenInput, HandsTheDescriptorToTheQFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("key.pem");
    ASSERT_TRUE(fileio::writeFileAtomically(path, "key text", 0444));
    QFile file(path);
    QString reason;
    ASSERT_TRUE(fileio::openInput(file, &reason)) << reason.toStdString();
    EXPECT_EQ(file.size(), 8);
    EXPECT_EQ(file.readAll(), "key text");

    QFile fifo(dir.filePath("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo.fileName()).constData(), 0600), 0);
    fileio::InputFile::Problem problem = fileio::InputFile::Problem::None;
    ::alarm(60); // as above: nothing writes to the FIFO
    EXPECT_FALSE(fileio::openInput(fifo, &reason, &problem));
    ::alarm(0);
    EXPECT_EQ(problem, fileio::InputFile::Problem::NotRegular);
    EXPECT_FALSE(fifo.isOpen());
}

TEST(MakeFolders, AFolderTheRunCreatedGoesAtTheEndUnlessItHoldsAFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString kept = dir.path() + QStringLiteral("/out");
    const QString empty = kept + QStringLiteral("/empty/deeper");
    ASSERT_TRUE(QDir().mkdir(dir.path() + QStringLiteral("/there"))); // not the run's
    ASSERT_TRUE(fileio::makeFolders(empty));
    ASSERT_TRUE(fileio::writeFileAtomically(kept + QStringLiteral("/image.bin"), "image", fileio::kPublicFileMode));
    program::abandonWrites(); // what the end of the process does
    EXPECT_FALSE(QFileInfo::exists(kept + QStringLiteral("/empty")));
    EXPECT_TRUE(QFileInfo(kept + QStringLiteral("/image.bin")).isFile());
    EXPECT_TRUE(QFileInfo(dir.path() + QStringLiteral("/there")).isDir());
}

TEST(ByteReader, ChecksRangesWithoutOverflowAndKeepsTheFirstError)
{
    const uint8_t data[6] = {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB};
    ByteReader r(data, sizeof data);
    EXPECT_EQ(r.le32(0), 0x12345678u);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.has(SIZE_MAX, 2));
    EXPECT_FALSE(r.has(4, SIZE_MAX));
    EXPECT_EQ(r.le32(4, "Size"), 0u);
    EXPECT_EQ(r.error(), "truncated image: Size at 0x4 needs 4 bytes, file has 0x6");
    EXPECT_EQ(r.bytes(SIZE_MAX - 1, 4, "later"), nullptr);
    EXPECT_EQ(r.error(), "truncated image: Size at 0x4 needs 4 bytes, file has 0x6");
}

TEST(ByteWriter, WritesLittleEndianAndRefusesOutOfRange)
{
    uint8_t buffer[8] = {};
    ByteWriter w(buffer, sizeof buffer);
    w.le32(4, 0x00020000);
    const uint8_t expected[8] = {0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00};
    EXPECT_EQ(0, memcmp(buffer, expected, 8));
    EXPECT_THROW(w.le32(5, 1), std::out_of_range);
    EXPECT_THROW(w.bytes(SIZE_MAX, "x", 1), std::out_of_range);
}

TEST(SplitCommands, OptionsValuesAndLimits)
{
    std::vector<Commands> out;
    EXPECT_EQ(splitCommands({"-BIN", "a.bin", "-pubk", "k1.pem", "k2.pem", "-s"}, 21, out), SplitStatus::Ok);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].is({"-bin", "--binary-image"}));
    EXPECT_EQ(out[1].numberOfValues, 2);
    EXPECT_EQ(out[1].values, (QStringList {"k1.pem", "k2.pem"}));
    EXPECT_EQ(out[2].value(), QString());

    EXPECT_EQ(splitCommands({"sign.bin", "-bin", "a.bin"}, 21, out), SplitStatus::NotAnOption);

    QStringList many {"-pwd"};
    for (int i = 0; i < 26; ++i)
        many << QString("p%1").arg(i);
    // The 26th value-like argument stands where an option name belongs.
    EXPECT_EQ(splitCommands(many, 21, out), SplitStatus::NotAnOption);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].numberOfValues, 25);

    QStringList options;
    for (int i = 0; i < 21; ++i)
        options << "-s";
    EXPECT_EQ(splitCommands(options, 21, out), SplitStatus::Ok);
    EXPECT_EQ(splitCommands(options << "-s", 21, out), SplitStatus::TooManyOptions);
    EXPECT_TRUE(isKnownCommand({"--help", "-h"}, "--HELP"));
    EXPECT_FALSE(isKnownCommand({"--help", "-h"}, "-x"));
}

TEST(HashTable, EntriesAndTableHash)
{
    QVector<QByteArray> keys;
    for (int i = 0; i < 8; ++i)
        keys.append(QByteArray(64, static_cast<char>(i + 1)));
    const QVector<QByteArray> table = hashtable::createHashTable(1, keys);
    ASSERT_EQ(table.size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(table[i], sha256(QByteArray("\x01\x00\x00\x00", 4) + keys[i])) << i;
    EXPECT_NE(hashtable::entry(2, keys[0]), table[0]);

    QByteArray all;
    for (const QByteArray &e : table)
        all += e;
    EXPECT_EQ(hashtable::calculateTableHashValue(table, 8), sha256(all));
    EXPECT_EQ(hashtable::calculateTableHashValue(table, 1), sha256(table[0]));

    // Missing keys count as zero bytes behind the algorithm code.
    const QVector<QByteArray> one = hashtable::createHashTable(2, {keys[0]});
    EXPECT_EQ(one[7], sha256(QByteArray("\x02\x00\x00\x00", 4) + QByteArray(64, '\0')));

    QVector<QByteArray> reversed(keys.rbegin(), keys.rend());
    EXPECT_NE(hashtable::calculateTableHashValue(hashtable::createHashTable(1, reversed), 8),
              hashtable::calculateTableHashValue(table, 8));
}

} // namespace
