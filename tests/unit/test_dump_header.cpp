// The header dump, pinned as whole golden texts (escape sequences included)
// in tests/data/dump/, over images built here from a fixed description.
// Run with FST_UPDATE_GOLDEN=1 to rewrite the golden files after an intended
// change of the layout, and review the difference.
#include "console_sink.h"
#include "status_text.h"
#include "header_dump.h"
#include "test_image_fixtures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>

namespace {

// The first sequence resets the attributes and the second selects the default text and background
// colours.
const std::string kReset = "\033[0m\033[39;49m";
std::string error(const std::string &t) { return "\033[00;31m " + t + kReset; }
const std::string kHeading = "\033[00;32m \nHeader description:\n\n" + kReset;

// The flags go into the header as given. A full set of eight keys uses 3 as its active key and
// smaller sets use 1, so the same arguments give the layout that a golden file expects.
QByteArray build(uint32_t flags, int keys = 8, int headerVersion = 2)
{
    fixture::Spec spec;
    spec.headerVersion = headerVersion;
    spec.flags = flags;
    spec.keys = keys;
    spec.activeKey = keys == 8 ? 3 : 1;
    fixture::Built b = fixture::build(spec);
    // Not fatal, because an ASSERT cannot be used in a function that returns a value; the image is
    // returned in either case.
    EXPECT_TRUE(b.ok) << cli::errorText(b.status).toStdString();
    return b.image;
}

struct DumpResult {
    bool ok;
    std::string text;
};

// The capture starts before the dump and is finished after it, so the text also holds what was
// printed before a failure.
DumpResult dumpFile(const QString &path)
{
    StdoutCapture capture;
    const bool ok = decode_file(path, cli::consoleSink());
    return {ok, capture.finish()};
}

DumpResult dumpBytes(const QByteArray &data)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    // Closing flushes the buffered bytes; dumpFile opens the path anew and could otherwise see a
    // shorter file.
    f.close();
    return dumpFile(path);
}

std::string golden(const std::string &name)
{
    const std::string path = std::string(FST_TEST_DATA_DIR) + "/dump/" + name + ".txt";
    QFile f(QString::fromStdString(path));
    // A missing file gives a marker text instead of an empty one, so the failed comparison shows
    // the path.
    if (!f.open(QIODevice::ReadOnly))
        return "<missing golden " + path + ">";
    return f.readAll().toStdString();
}

void updateGolden(const std::string &name, const std::string &text)
{
    QFile f(QString::fromStdString(std::string(FST_TEST_DATA_DIR) + "/dump/" + name + ".txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), static_cast<qint64>(text.size()));
}

// make is a function so that the image is built while its test runs, not while the cases are being
// registered.
struct GoldenCase {
    const char *name;
    std::function<QByteArray()> make;
    bool ok;
};

class DumpGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(DumpGolden, MatchesByteForByte)
{
    const GoldenCase &c = GetParam();
    const DumpResult r = dumpBytes(c.make());
    // The file is rewritten before the comparison, which then reads back the new text. The result
    // flag is still checked against the table, so an update run can fail on that. Values other
    // than 1 leave the files alone.
    if (const char *update = std::getenv("FST_UPDATE_GOLDEN"); update && std::string(update) == "1")
        updateGolden(c.name, r.text);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, golden(c.name));
}

// v2_truncated_pad is the v2_auth_fsbl image cut to 0x1f8 = 504 bytes. Its golden text holds the
// output up to the point of failure, and the dump has to return false.
INSTANTIATE_TEST_SUITE_P(
    Images, DumpGolden,
    testing::Values(GoldenCase {"v1_signed", [] { return build(0, 1, 1); }, true},
                    GoldenCase {"v2_auth_fsbl", [] { return build(3); }, true},
                    GoldenCase {"v2_auth", [] { return build(1); }, true},
                    GoldenCase {"v2_unsigned", [] { return build(0); }, true},
                    GoldenCase {"v2_token_3keys", [] { return build(3, 3); }, true},
                    GoldenCase {"v2_truncated_pad", [] { return build(3).left(0x1f8); }, false}),
    [](const testing::TestParamInfo<GoldenCase> &info) { return std::string(info.param.name); });

TEST(DumpErrors, MissingFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("absent.bin");
    const DumpResult r = dumpFile(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, error("Error: cannot open image file " + path.toStdString() + ": No such file or directory\n"));
}

TEST(DumpErrors, EmptyFile)
{
    const DumpResult r = dumpBytes(QByteArray());
    EXPECT_FALSE(r.ok);
    // The heading is printed before the size is checked, so it comes first even for an empty file.
    EXPECT_EQ(r.text, kHeading + error("Error: truncated image: base header at 0x0 needs 104 bytes, file has 0x0\n"));
}

// A Key number above 8 would print past the header: the dump stops before
// the authentication section, after the base header it could read.
TEST(DumpErrors, KeyNumberAbove8)
{
    QByteArray data = build(3);
    // 0x8c lies 12 bytes into the authentication header at 0x80 and holds the Key number; 9 is the
    // smallest value above the limit.
    ByteWriter(reinterpret_cast<uint8_t *>(data.data()), static_cast<size_t>(data.size())).le32(0x8c, 9);
    const DumpResult r = dumpBytes(data);
    EXPECT_FALSE(r.ok);
    // build(3) is also the image of this golden file, so its text up to the last base header line
    // is what the damaged image has to print first. A changed base header layout therefore needs a
    // new golden file but no edit here, unless that last line itself changes.
    const std::string valid = golden("v2_auth_fsbl");
    const std::string lastBaseLine = "    Extension: 0x80000003\n";
    const size_t end = valid.find(lastBaseLine);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(r.text, valid.substr(0, end + lastBaseLine.size()) +
                          error("Error: authentication header at 0x80 has Key number 9, at most 8\n"));
}

} // namespace
