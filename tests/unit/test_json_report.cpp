// The shared JSON writers: the facts of one image keep their names and
// types whatever is known, the anchor's words are read little-endian, a
// run's error text is the lines it said, each without "Error: ", and the
// hash a report gives is of the bytes a check read.
#include "image_check.h"
#include "json_report.h"
#include "capture.h"
#include "run_record.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Names the facts that every image report has to contain, known or not, so that a reader of the
// JSON can rely on the keys. A name removed from or changed in addImageFacts fails the first test
// below.
const char *const kFacts[] = {"type",   "header_version", "image_version", "load_address", "entry_point", "size",
                              "sha256", "signed",         "algorithm",     "key_index",    "anchor"};

TEST(JsonReport, EveryFactIsThereAndNullWhenNotKnown)
{
    QJsonObject report;
    program::addImageFacts(report, program::ImageFacts());
    for (const char *name : kFacts)
        EXPECT_TRUE(report.contains(name)) << name;
    // contains() above has already told a missing key from a null one, which matters because
    // value() gives Undefined for a missing key. The "signed" fact is left out since its default
    // is false and not null.
    for (const char *name : kFacts) {
        if (QLatin1String(name) != QLatin1String("signed")) {
            EXPECT_TRUE(report.value(name).isNull()) << name;
        }
    }
    EXPECT_EQ(report.value("signed"), QJsonValue(false));
}

// Sets one fact and looks at one JSON field.
struct FactCase {
    const char *name;
    program::ImageFacts facts;
    const char *field;
    QJsonValue expected;
};

// Starts from default facts and lets the callback change what the case is about. A plain function
// pointer is enough because the lambdas capture nothing.
program::ImageFacts with(void (*set)(program::ImageFacts &))
{
    program::ImageFacts f;
    set(f);
    return f;
}

class Facts : public testing::TestWithParam<FactCase> {};

TEST_P(Facts, AreWrittenByNameAndNumber)
{
    QJsonObject report;
    program::addImageFacts(report, GetParam().facts);
    EXPECT_EQ(report.value(GetParam().field), GetParam().expected);
}

// A code without a known name gives null rather than a number or a made-up name. The header
// version fact is 1 or 2, so the raw header word 0x20000 is not accepted as one. 0xC0000000 is
// 3221225472 and would turn negative as a signed 32-bit number, and 0x100000001 is 4294967297,
// which would be cut to 1; both expected values are therefore doubles. Key index 0 must stay a
// number and not be mistaken for unknown.
INSTANTIATE_TEST_SUITE_P(
    JsonReport, Facts,
    testing::Values(
        FactCase{"type_by_its_name", with([](program::ImageFacts &f) { f.binaryType = 0x21; }), "type",
                 QJsonValue("teex")},
        FactCase{"type_without_a_name", with([](program::ImageFacts &f) { f.binaryType = 0x99; }), "type",
                 QJsonValue()},
        FactCase{"brainpool_by_its_name", with([](program::ImageFacts &f) { f.algorithm = 2; }), "algorithm",
                 QJsonValue("brainpoolP256t1")},
        FactCase{"algorithm_code_without_a_curve", with([](program::ImageFacts &f) { f.algorithm = 7; }),
                 "algorithm", QJsonValue()},
        FactCase{"header_version_not_1_or_2", with([](program::ImageFacts &f) { f.headerVersion = 0x20000; }),
                 "header_version", QJsonValue()},
        FactCase{"address_above_2_31", with([](program::ImageFacts &f) { f.loadAddress = 0xC0000000u; }),
                 "load_address", QJsonValue(3221225472.0)},
        FactCase{"image_size_above_4_GiB", with([](program::ImageFacts &f) { f.size = 0x100000001ull; }), "size",
                 QJsonValue(4294967297.0)},
        FactCase{"key_index_0_is_a_number", with([](program::ImageFacts &f) { f.keyIndex = 0; }), "key_index",
                 QJsonValue(0)}),
    [](const testing::TestParamInfo<FactCase> &info) { return info.param.name; });

// Uses a digest of the bytes 00 to 1f, so a word's value shows which bytes it came from and in
// what order. Word 0 is read from 00 01 02 03 as 0x03020100, and word 7 from 1c 1d 1e 1f as
// 0x1f1e1d1c.
TEST(JsonReport, AnchorKindFollowsTheHeaderVersionAndWordsAreLittleEndian)
{
    QByteArray digest;
    for (int i = 0; i < 32; ++i)
        digest.append(static_cast<char>(i));
    program::ImageFacts facts;
    facts.headerVersion = 2;
    facts.anchor = digest;
    QJsonObject report;
    program::addImageFacts(report, facts);
    const QJsonObject anchor = report.value("anchor").toObject();
    EXPECT_EQ(anchor.value("kind").toString(), QStringLiteral("table_hash"));
    EXPECT_EQ(anchor.value("hex").toString(), QString::fromLatin1(digest.toHex()));
    // Read as a double because a 32-bit word can be above the range of int.
    EXPECT_EQ(anchor.value("words_le").toArray().at(0).toDouble(), static_cast<double>(0x03020100u));
    EXPECT_EQ(anchor.value("words_le_hex").toArray().at(7).toString(), QStringLiteral("0x1f1e1d1c"));
    EXPECT_EQ(program::anchorJson(program::anchorKindOf(1), digest).value("kind").toString(),
              QStringLiteral("public_key_hash"));
}

TEST(JsonReport, ErrorIsNullOnlyWhenOk)
{
    // The text passed with a successful run is dropped, so a caller need not clear it first.
    const QJsonObject ok = program::reportFields("image_signer", true, QStringLiteral("ignored"), {});
    EXPECT_TRUE(ok.value("error").isNull());
    const QJsonObject failed = program::reportFields("image_signer", false, QStringLiteral("why"), {"w"});
    EXPECT_EQ(failed.value("error").toString(), QStringLiteral("why"));
    EXPECT_EQ(failed.value("warnings").toArray(), QJsonArray{"w"});
    EXPECT_EQ(failed.value("schema_version").toInt(), 1);
    // A failure is never without a text.
    EXPECT_EQ(program::reportFields("key_generator", false, QString(), {}).value("error").toString(),
              QStringLiteral("the run failed"));
}

TEST(RunRecord, ErrorMessagesAreKeptAndOtherMessagesAreNot)
{
    // Sends messages of several kinds through the record's sink. Those given to say() or write()
    // as errors are kept; the information message, the transcript line and the errorLine() text
    // are not.
    program::RunRecord record;
    StdoutCapture quiet;
    record.sink().say(QStringLiteral("Generating keys...\n"), MSG_INFO);
    record.sink().line("a transcript line");
    record.sink().errorLine(QStringLiteral("shown among the transcript's lines"));
    // The two line ends must not leave an empty line in the result.
    record.sink().say(QStringLiteral("Binary already contains header\n\n"), MSG_ERROR);
    // The text is in the message's byte member here, with the QString empty, so the record has to
    // look at both.
    record.sink().write({MSG_ERROR, true, QString(), "plain line\n"});
    quiet.finish();
    EXPECT_EQ(record.errorLines(), QStringLiteral("Binary already contains header\nplain line"));
}

// The error messages a console shows, as a report gives them: the red
// messages joined, line by line, blanks simplified, without the "Error: "
// that begins a line, empty lines left out.
QString redLines(const std::string &printed)
{
    // The space after the opening code belongs to the marker, so it is not taken as part of the
    // message.
    static const std::string open = "\033[00;31m ", close = "\033[0m\033[39;49m";
    QString red;
    for (size_t at = printed.find(open); at != std::string::npos; at = printed.find(open, at)) {
        at += open.size();
        // If the closing code is missing, end is npos and substr() takes the rest of the output.
        const size_t end = printed.find(close, at);
        // Messages are joined with nothing between them, so a line begun by one message and
        // finished by the next comes out as one line.
        red += QString::fromStdString(printed.substr(at, end - at));
    }
    QStringList lines;
    for (const QString &raw : red.split(QLatin1Char('\n'))) {
        // Also folds runs of blanks inside the line, so texts are compared without regard to
        // spacing. The prefix is looked for afterwards because leading blanks would hide it.
        QString line = raw.simplified();
        if (line.startsWith(QLatin1String("Error: ")))
            line = line.mid(7);
        if (!line.isEmpty())
            lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

using imagelib::FailureKind;
using imagelib::Status;

// A way of reporting an error, run against a fresh record. No expected text is needed, since the
// printed output serves as the expectation.
struct SaidCase {
    const char *name;
    std::function<void(program::RunRecord &)> say;
};

class ErrorsAsPrinted : public testing::TestWithParam<SaidCase> {};

// Whichever way an error is said, the record keeps what the console showed.
TEST_P(ErrorsAsPrinted, TheRecordKeepsThePrintedLines)
{
    // Colour must be on, because redLines() finds error messages by their colour codes. Both
    // settings stay in the environment of the process after this test.
    qputenv("TERM", "xterm");
    qunsetenv("NO_COLOR");
    program::RunRecord record;
    StdoutCapture capture;
    GetParam().say(record);
    const std::string printed = capture.finish();
    // Stops the test when nothing red was printed; otherwise two empty texts would compare equal
    // and the case would pass without testing anything.
    ASSERT_NE(printed.find("\033[00;31m"), std::string::npos) << printed;
    EXPECT_FALSE(record.errorLines().isEmpty());
    EXPECT_EQ(record.errorLines().toStdString(), redLines(printed).toStdString()) << printed;
}

// An error message whose words do not end the line, so that messages after it can carry on with
// the path and the line end.
imagelib::Message openingOf(const QString &words)
{
    imagelib::Message m{MSG_ERROR, false, words, QByteArray(), true, true};
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    RunRecord, ErrorsAsPrinted,
    testing::Values(
        SaidCase{"line", [](program::RunRecord &r) { r.sayErrorLine(QStringLiteral("Active key index value is out of range ! ")); }},
        SaidCase{"heading_and_lines",
                 [](program::RunRecord &r) {
                     // The heading ends its line and the words that follow bring their own line
                     // ends, including a blank line that must vanish from the record.
                     r.sayErrorLine(QStringLiteral("missing paramater(s)..."));
                     r.sayErrorMore(QStringLiteral("  Entry point is mandatory\n"));
                     r.sayErrorMore(QStringLiteral("  Type is mandatory\n\n"));
                 }},
        SaidCase{"open_line_and_path",
                 [](program::RunRecord &r) {
                     // The path has no line end of its own and must join the words before it.
                     r.sayErrorStart(QStringLiteral("binary file does not exist: "));
                     r.sayErrorMore(QStringLiteral("fw.bin"));
                 }},
        SaidCase{"sentence", [](program::RunRecord &r) { r.fail(Status::fail(FailureKind::Key, QStringLiteral("the key does not match"))); }},
        SaidCase{"sentence_and_hint",
                 [](program::RunRecord &r) {
                     r.fail(Status::fail(FailureKind::Usage, QStringLiteral("invalid -pubk command."))
                                .withHint(QStringLiteral("Try to use only 1 key .")));
                 }},
        SaidCase{"bare",
                 [](program::RunRecord &r) {
                     // With or without a printed prefix, the comparison holds, since redLines()
                     // removes a leading "Error: ".
                     r.fail(Status::fail(FailureKind::Image, QStringLiteral("Binary already contains header"))
                                .withWording(imagelib::Wording::Bare));
                 }},
        SaidCase{"messages",
                 [](program::RunRecord &r) {
                     // The line is spread over three messages: opening words, path and line end.
                     // The record must give them back as the single line "key file does not exist:
                     // k.pem".
                     r.fail(Status::toldIn(FailureKind::Input,
                                           {openingOf(QStringLiteral("key file does not exist: ")),
                                            {MSG_ERROR, false, QStringLiteral("k.pem"), QByteArray()},
                                            {MSG_ERROR, false, QStringLiteral("\n"), QByteArray()}}));
                 }},
        SaidCase{"sink_sentences",
                 [](program::RunRecord &r) {
                     // The first sentence gets its line end from a separate message, so the second
                     // must start on a new line and not be glued to it.
                     r.sink().errorOpening(QStringLiteral("Can not create path."));
                     r.sink().say(QStringLiteral("\n"), MSG_ERROR);
                     r.sink().error(QStringLiteral("signing fails "));
                 }}),
    [](const testing::TestParamInfo<SaidCase> &info) { return std::string(info.param.name); });

// Mixes the ways of saying an error in one record, to show that they come out in the order said
// and that separate errors do not run together.
TEST(RunRecord, ErrorLinesAreTheWordsAsSaidLineByLine)
{
    program::RunRecord record;
    // A record that was told nothing gives an empty text, with no default sentence put in.
    EXPECT_EQ(record.errorLines(), QString());
    // A heading and its lines.
    record.sayErrorLine(QStringLiteral("missing paramater(s)..."));
    record.sayErrorMore(QStringLiteral("Type is mandatory\n\n"));
    // Words are never read: what looks like a prefix in them stays.
    record.sayErrorLine(QStringLiteral("Error: is a word here"));
    // A library sentence, and a library message of its own text: a prefix
    // in it is its text too.
    record.sink().error(QStringLiteral("the key does not match"));
    // This message keeps its leading "Error: " in the record, so the ErrorsAsPrinted comparison,
    // which strips that prefix from the printed side, would not fit it.
    record.sink().say(QStringLiteral("Error: reading private key file fails\n"), MSG_ERROR);
    record.keepErrorWords(QStringLiteral("Invalid command '-x'"));
    // A line left open and the path that ends it.
    record.sayErrorStart(QStringLiteral("binary file does not exist: "));
    // The path joins the open line although the record is read before any line end follows, so the
    // last line must not depend on one.
    record.sayErrorMore(QStringLiteral("fw.bin"));
    EXPECT_EQ(record.errorLines().toStdString(), std::string("missing paramater(s)...\n"
                                                  "Type is mandatory\n"
                                                  "Error: is a word here\n"
                                                  "the key does not match\n"
                                                  "Error: reading private key file fails\n"
                                                  "Invalid command '-x'\n"
                                                  "binary file does not exist: fw.bin"));
}

} // namespace

namespace {

// A sequence of reads and whether the hash may be given after it.
struct HashCase {
    const char *name;
    std::vector<std::pair<uint64_t, size_t>> reads; // offset, length
    bool hashed;                                    // the hash is of the whole file
};

class HashingReads : public testing::TestWithParam<HashCase> {};

// Sends the reads through a HashingReader and asks for the hash afterwards. The result is either
// the SHA-256 of the whole file or empty; a hash over just some of the bytes would be misleading.
TEST_P(HashingReads, HashTheFileOnlyWhenReadThroughInOrder)
{
    QByteArray file;
    for (int i = 0; i < 1000; ++i)
        file.append(static_cast<char>(i * 7));
    // Does no range check of its own, so the rows below must stay within the 1000 bytes.
    const imagecheck::ReadAt fromMemory = [&](uint64_t offset, uint8_t *buffer, size_t length) {
        std::copy(file.constData() + offset, file.constData() + offset + length, buffer);
        return true;
    };
    imagecheck::HashingReader hashing(fromMemory, static_cast<uint64_t>(file.size()));
    // The reads must go through this wrapper; calling fromMemory directly would pass the hash by.
    const imagecheck::ReadAt read = hashing.reader();
    // As long as the file, so the largest possible read fits. Its contents are overwritten by each
    // read and not compared.
    std::vector<uint8_t> buffer(1000);
    for (const auto &r : GetParam().reads)
        ASSERT_TRUE(read(r.first, buffer.data(), r.second));
    EXPECT_EQ(hashing.sha256(), GetParam().hashed ? QCryptographicHash::hash(file, QCryptographicHash::Sha256)
                                                  : QByteArray());
}

// In the overlapping row the first read hashes up to 512, the second covers 256 to 656 and adds
// its last 144 bytes, the third adds nothing, and the fourth runs from 656 to 1000. The gap row
// reaches the end but misses the 88 bytes from 512 to 600, and the last row stops at 812, so
// neither gives a hash.
INSTANTIATE_TEST_SUITE_P(
    HashingReader, HashingReads,
    testing::Values(HashCase{"header_then_payload", {{0, 512}, {512, 488}}, true},
                    // A version 1 header is 256 bytes: the payload read starts inside the first read.
                    HashCase{"overlapping_and_read_again", {{0, 512}, {256, 400}, {0, 64}, {656, 344}}, true},
                    HashCase{"a_gap", {{0, 512}, {600, 400}}, false},
                    HashCase{"not_to_the_end", {{0, 512}, {512, 300}}, false}),
    [](const testing::TestParamInfo<HashCase> &info) { return info.param.name; });

} // namespace
