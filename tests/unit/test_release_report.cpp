// The release report on constructed results: the text lines and the JSON
// object a real run prints, and the secrets a signer reads.
#include "release_report.h"
#include "secret.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace {

using release::ImageResult;
using release::KeySetResult;
using release::ReleaseResult;

QByteArray bytes(int first, int count)
{
    QByteArray b;
    for (int i = 0; i < count; ++i)
        b.append(static_cast<char>(first + i));
    return b;
}

ReleaseResult builtRelease()
{
    ReleaseResult r;
    r.manifest = QStringLiteral("rel/release.toml");
    r.ok = true;
    ImageResult fsbl;
    fsbl.name = QStringLiteral("fsbl");
    fsbl.input = QStringLiteral("/r/fsbl.bin");
    fsbl.output = QStringLiteral("/r/out/fsbl_Signed.bin");
    fsbl.headerVersion = 2;
    fsbl.keySet = QStringLiteral("rom");
    fsbl.keyIndex = 3;
    fsbl.sha256 = bytes(0xE0, 32);
    fsbl.size = 1520;
    ImageResult plain;
    plain.name = QStringLiteral("plain");
    plain.input = QStringLiteral("/r/ssbl.bin");
    plain.output = QStringLiteral("/r/out/plain.bin");
    plain.sha256 = bytes(0x10, 32);
    plain.size = 3256;
    r.images = {fsbl, plain};
    KeySetResult rom;
    rom.name = QStringLiteral("rom");
    rom.keys = 8;
    rom.anchor = bytes(0x00, 32);
    KeySetResult kms;
    kms.name = QStringLiteral("kms");
    kms.algorithm = kAlgorithmBrainpool;
    kms.keys = 1;
    kms.anchor = bytes(0x40, 32);
    r.keySets = {rom, kms};
    return r;
}

QString printed(const ReleaseResult &r)
{
    testing::internal::CaptureStdout();
    release::printReport(r);
    std::fflush(stdout);
    // Colour prefixes and resets are left out: the words are under test here.
    QString text = QString::fromStdString(testing::internal::GetCapturedStdout());
    text.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;]*m")));
    return text;
}

TEST(ReleaseReport, TextGivesEachWrittenImageAndEachAnchor)
{
    const QString text = printed(builtRelease());
    EXPECT_TRUE(text.contains(QStringLiteral(
        "     fsbl: /r/out/fsbl_Signed.bin, header version 2, signed by key set \"rom\" at position 3, SHA-256 "
        "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff, 1520 bytes\n")))
    << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(
        "     plain: /r/out/plain.bin, header version 1, unsigned, SHA-256 "
        "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f, 3256 bytes\n")));
    EXPECT_TRUE(text.contains(QStringLiteral(" Key set \"rom\" (prime256v1, 8 keys), trust anchor:\n"
                                             "     table hash: SHA-256 of the 8 key hash entries, the value that "
                                             "goes into the device\n"
                                             "     hex, in file byte order          : "
                                             "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
                                             "     32-bit words, read little-endian : 0x03020100 0x07060504 "
                                             "0x0b0a0908 0x0f0e0d0c 0x13121110 0x17161514 0x1b1a1918 0x1f1e1d1c\n")))
    << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(" Key set \"kms\" (brainpoolP256t1, 1 key), trust anchor:\n"
                                             "     public key hash: SHA-256 of the public key X || Y")));
    EXPECT_TRUE(text.endsWith(QStringLiteral(" Result:  2 image(s) written\n"))) << text.toStdString();
}

TEST(ReleaseReport, JsonHasTheShapeOfTheTextWithNumbersAsNumbers)
{
    const QJsonObject root = QJsonDocument::fromJson(release::jsonReport(builtRelease())).object();
    EXPECT_EQ(root.value("manifest").toString(), QStringLiteral("rel/release.toml"));
    EXPECT_TRUE(root.value("ok").toBool());
    EXPECT_TRUE(root.value("error").isNull());
    const QJsonArray images = root.value("images").toArray();
    ASSERT_EQ(images.size(), 2);
    const QJsonObject fsbl = images[0].toObject();
    EXPECT_EQ(fsbl.value("header_version").toInt(), 2);
    EXPECT_EQ(fsbl.value("key_index").toInt(-1), 3);
    EXPECT_EQ(fsbl.value("keyset").toString(), QStringLiteral("rom"));
    EXPECT_TRUE(fsbl.value("signed").toBool());
    EXPECT_EQ(fsbl.value("size").toDouble(), 1520.0);
    EXPECT_EQ(fsbl.value("sha256").toString(), QString::fromLatin1(bytes(0xE0, 32).toHex()));
    const QJsonObject plain = images[1].toObject();
    EXPECT_TRUE(plain.value("keyset").isNull());
    EXPECT_TRUE(plain.value("key_index").isNull());
    EXPECT_FALSE(plain.value("signed").toBool());

    const QJsonObject rom = root.value("keysets").toObject().value("rom").toObject();
    EXPECT_EQ(rom.value("key_count").toInt(), 8);
    EXPECT_EQ(rom.value("algorithm_code").toInt(), 1);
    const QJsonArray words = rom.value("anchor").toObject().value("words_le").toArray();
    ASSERT_EQ(words.size(), 8);
    EXPECT_EQ(words[0].toDouble(), static_cast<double>(0x03020100u));
    EXPECT_EQ(words[7].toDouble(), static_cast<double>(0x1f1e1d1cu));
}

TEST(ReleaseReport, RefusalCarriesEveryProblemInOrder)
{
    const ReleaseResult r = release::refusalResult(
        QStringLiteral("m.toml"),
        {{QStringLiteral("m.toml"), {3, 7}, QStringLiteral("first")}, {QStringLiteral("m.toml"), {0, 0},
                                                                        QStringLiteral("whole file")}});
    const QJsonObject root = QJsonDocument::fromJson(release::jsonReport(r)).object();
    EXPECT_FALSE(root.value("ok").toBool());
    EXPECT_EQ(root.value("error").toString(), QStringLiteral("m.toml:3:7: first\nm.toml: whole file"));
    EXPECT_EQ(printed(r), QStringLiteral(" Error: m.toml:3:7: first\n Error: m.toml: whole file\n"));
}

TEST(ReleaseReport, AnchorOfOtherThanOneOrEightKeysIsUnknown)
{
    const QByteArray key(64, '\x01');
    EXPECT_EQ(release::trustAnchor(1, {key, key}), QByteArray());
    EXPECT_EQ(release::trustAnchor(1, {key.left(63)}), QByteArray());
    EXPECT_EQ(release::trustAnchor(1, {key}).size(), 32);
}

struct SecretCase {
    const char *name;
    QByteArray content; // of the file
    bool ok;
    QByteArray secret;
};

class SecretFile : public testing::TestWithParam<SecretCase> {};

TEST_P(SecretFile, ReadsTheFileWithoutItsLineBreak)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pw"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(GetParam().content);
    file.close();
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    release::SecretSource source;
    source.kind = release::SecretSource::Kind::File;
    source.file.path = path;
    release::Secret secret;
    QString error;
    EXPECT_EQ(release::readSecret(source, &secret, &error), GetParam().ok) << error.toStdString();
    EXPECT_EQ(secret.bytes(), GetParam().secret);
    if (!GetParam().ok) {
        EXPECT_FALSE(error.contains(QString::fromUtf8(GetParam().content.trimmed())));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Release, SecretFile,
    testing::Values(SecretCase{"line", "pass word\n", true, "pass word"},
                    SecretCase{"crlf", "pass word\r\n", true, "pass word"},
                    SecretCase{"only_one_break_goes", "pass\n\n", true, "pass\n"},
                    SecretCase{"no_break", "pass", true, "pass"},
                    SecretCase{"too_short", "abc\n", false, ""},
                    // Counted as image_signer counts: UTF-16 units, so one emoji is two.
                    SecretCase{"four_units", "a\xF0\x9F\x94\x91z", true, "a\xF0\x9F\x94\x91z"},
                    SecretCase{"too_long", QByteArray(1024, 'x'), false, ""}),
    [](const testing::TestParamInfo<SecretCase> &info) { return std::string(info.param.name); });

// A password or PIN file that group or others may read is refused, as ssh
// refuses such a private key; write access alone does not disclose it.
struct ModeCase {
    mode_t mode;
    bool ok;
};

class SecretFileMode : public testing::TestWithParam<ModeCase> {};

TEST_P(SecretFileMode, RefusesAFileOthersMayRead)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("pin-1234\n");
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), GetParam().mode), 0);
    release::SecretSource source;
    source.kind = release::SecretSource::Kind::File;
    source.file.path = path;
    release::Secret secret;
    QString error;
    EXPECT_EQ(release::readSecret(source, &secret, &error), GetParam().ok) << error.toStdString();
    if (GetParam().ok) {
        EXPECT_EQ(secret.bytes(), QByteArray("pin-1234"));
    } else {
        EXPECT_TRUE(secret.isEmpty());
        EXPECT_EQ(error, QStringLiteral("%1 is readable by others: chmod 600 %1").arg(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Release, SecretFileMode,
                         testing::Values(ModeCase{0600, true}, ModeCase{0400, true}, ModeCase{0620, true},
                                         ModeCase{0640, false}, ModeCase{0604, false}, ModeCase{0644, false}),
                         [](const testing::TestParamInfo<ModeCase> &info) {
                             return "mode_" + std::to_string(info.param.mode >> 6) +
                                    std::to_string((info.param.mode >> 3) & 7) + std::to_string(info.param.mode & 7);
                         });

TEST(Secret, FromTheEnvironment)
{
    ::setenv("FST_RELEASE_TEST_SECRET", "from-env", 1);
    release::SecretSource source;
    source.kind = release::SecretSource::Kind::Environment;
    source.variable = QStringLiteral("FST_RELEASE_TEST_SECRET");
    release::Secret secret;
    QString error;
    ASSERT_TRUE(release::readSecret(source, &secret, &error));
    EXPECT_EQ(secret.bytes(), QByteArray("from-env"));

    source.variable = QStringLiteral("FST_RELEASE_TEST_UNSET");
    ::unsetenv("FST_RELEASE_TEST_UNSET");
    release::Secret none;
    EXPECT_FALSE(release::readSecret(source, &none, &error));
    EXPECT_EQ(error, QStringLiteral("the environment variable FST_RELEASE_TEST_UNSET is not set"));
}

TEST(Secret, TakingWipesTheGivenCopyAndMovingLeavesNothingBehind)
{
    QByteArray given("s3cret-value");
    release::Secret a;
    a.take(given);
    EXPECT_TRUE(given.isEmpty());
    EXPECT_EQ(a.bytes(), QByteArray("s3cret-value"));
    release::Secret b(std::move(a));
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(b.bytes(), QByteArray("s3cret-value"));
}

} // namespace
