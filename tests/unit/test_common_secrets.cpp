// Secrets in memory and from files: the wiped buffer type, and the reader of
// --password-file / --password-env.
#include "password_option.h"
#include "secret_buffer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// QByteArray copies share one block until one of them is written to, so the test keeps a second
// holder alive to see whether the wipe reached that block or merely detached from it.
TEST(SecretBuffer, TakingWipesTheCallersBufferAndEveryCopySharingIt)
{
    QByteArray given("pin-1234");
    const QByteArray sharing = given; // an implicit copy elsewhere in the caller
    imagelib::Secret secret;
    secret.take(given);
    EXPECT_EQ(secret.bytes(), QByteArray("pin-1234"));
    EXPECT_TRUE(given.isEmpty());
    EXPECT_EQ(sharing, QByteArray(8, '\0')); // the shared bytes were cleansed, not only dropped
}

TEST(SecretBuffer, ACopyIsABufferOfItsOwn)
{
    const QByteArray original("pass-5678");
    imagelib::Secret secret;
    secret.copy(original);
    // Taken before clear(), so this reference keeps the block alive after the secret lets go of
    // it; the nine zero bytes expected below match the length of pass-5678.
    const QByteArray seen = secret.bytes(); // shares the secret's buffer
    secret.clear();
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_EQ(original, QByteArray("pass-5678")); // the caller's bytes stay
    EXPECT_EQ(seen, QByteArray(9, '\0'));          // the secret's own were wiped

    imagelib::Secret moved;
    moved.copy(original);
    imagelib::Secret to(std::move(moved));
    EXPECT_TRUE(moved.isEmpty()); // NOLINT(bugprone-use-after-move): the moved-from holds nothing
    EXPECT_EQ(to.bytes(), original);
}

// A file holding text in a temporary folder, with the given permission bits.
QString secretFile(const QTemporaryDir &dir, const QByteArray &text, mode_t mode)
{
    // The name is fixed, so a second call with the same folder overwrites the first file. A null
    // string tells the caller that writing or chmod failed.
    const QString path = dir.filePath(QStringLiteral("pw"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QString();
    file.close();
    // The mode is set explicitly, since the umask has a say in the bits a newly created file gets.
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0 ? path : QString();
}

struct FileCase {
    const char *name;
    QByteArray text;
    std::vector<std::string> passwords;
};

class PasswordFileLines : public testing::TestWithParam<FileCase> {};

TEST_P(PasswordFileLines, EachLineIsOnePassword)
{
    QTemporaryDir dir;
    const QString path = secretFile(dir, GetParam().text, 0600);
    ASSERT_FALSE(path.isEmpty());
    QVector<QByteArray> read;
    QString why;
    ASSERT_TRUE(program::readPasswords(program::PasswordFrom::File, path, &read, &why)) << why.toStdString();
    std::vector<std::string> got;
    for (const QByteArray &line : read)
        got.push_back(line.toStdString());
    EXPECT_EQ(got, GetParam().passwords);
}

// A line break ends a password instead of starting another, so "alpha-1\n" and "alpha-1" both give
// one entry, while "alpha-1\n\nbeta-2\n" gives three with an empty one in the middle. The CR of a
// CR LF pair belongs to the break, blanks belong to the password, and an empty file counts as one
// empty password.
INSTANTIATE_TEST_SUITE_P(
    PasswordOption, PasswordFileLines,
    testing::Values(FileCase{"OneLine", "alpha-1\n", {"alpha-1"}},
                    FileCase{"NoFinalBreak", "alpha-1", {"alpha-1"}},
                    FileCase{"CrLf", "alpha-1\r\nbeta-2\r\n", {"alpha-1", "beta-2"}},
                    FileCase{"BlanksKept", " a b \n", {" a b "}},
                    FileCase{"EmptyLineInside", "alpha-1\n\nbeta-2\n", {"alpha-1", "", "beta-2"}},
                    FileCase{"EmptyFile", "", {""}}),
    [](const testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

TEST(PasswordOption, AGroupBitRefusesTheFile)
{
    QTemporaryDir dir;
    // 0610 gives the group the execute bit alone, not read, so the refusal cannot depend on
    // whether the group could read the file.
    const QString path = secretFile(dir, "alpha-1\n", 0610);
    ASSERT_FALSE(path.isEmpty());
    QVector<QByteArray> read;
    QString why;
    EXPECT_FALSE(program::readPasswords(program::PasswordFrom::File, path, &read, &why));
    EXPECT_TRUE(read.isEmpty());
    // One arg() call fills both places of %1 with the path.
    EXPECT_EQ(why, QStringLiteral("%1 has mode 0610, open to others: chmod 600 %1").arg(path));
}

TEST(PasswordOption, TheVariableIsClearedOnceRead)
{
    ::setenv("FST_TEST_PASSWORD", "from-env-9", 1);
    // Fetched before the read, because getenv gives nullptr once the entry is gone and the old
    // bytes could no longer be reached.
    char *value = std::getenv("FST_TEST_PASSWORD");
    QVector<QByteArray> read;
    QString why;
    ASSERT_TRUE(program::readPasswords(program::PasswordFrom::Environment, QStringLiteral("FST_TEST_PASSWORD"), &read,
                                       &why));
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read.first(), QByteArray("from-env-9"));
    EXPECT_EQ(std::getenv("FST_TEST_PASSWORD"), nullptr);
    EXPECT_EQ(value[0], '\0'); // the environment's own bytes, not only its entry
    // The first read consumed the variable, so a second one reports it as not set instead of
    // returning an empty password.
    EXPECT_FALSE(program::readPasswords(program::PasswordFrom::Environment, QStringLiteral("FST_TEST_PASSWORD"), &read,
                                        &why));
    EXPECT_EQ(why, QStringLiteral("the environment variable FST_TEST_PASSWORD is not set"));
}

} // namespace
