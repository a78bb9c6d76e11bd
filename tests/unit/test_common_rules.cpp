// The rules every program shares, stated once in the library: which flags
// make an image unsigned, the default output names, the password length, the
// curve of an algorithm code and the reading of the 16-byte FSBL secret.
#include "crypto.h"
#include "image_job.h"
#include "image_layout.h"
#include "image_plan.h"
#include "status_text.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

namespace {

// One pair of header version and option flags with the plan expected for it. In version 2, bit 0
// asks for authentication and bit 1 for FSBL encryption; an image with neither is unsigned, even
// with bit 31 set. Version 1 is no test of a single bit: flags 1 mean unsigned, but 0 and 3 do
// not.
struct FlagsCase {
    int headerVersion;
    uint32_t flags;
    bool isUnsigned;
    bool authentication;
    bool fsblEncryption;
};

class FlagsRule : public ::testing::TestWithParam<FlagsCase> {};

// flagsPlan answers what planImage decides, for settings planImage accepts.
TEST_P(FlagsRule, PlanAndRuleAgree)
{
    const FlagsCase c = GetParam();
    EXPECT_EQ(layout::isUnsignedByFlags(c.headerVersion, c.flags), c.isUnsigned);
    const imagelib::ImagePlan byFlags = imagelib::flagsPlan(c.headerVersion, c.flags);
    EXPECT_EQ(byFlags.isUnsigned, c.isUnsigned);
    EXPECT_EQ(byFlags.authentication, c.authentication);
    EXPECT_EQ(byFlags.fsblEncryption, c.fsblEncryption);

    // Everything besides the flags is filled in for both versions, with eight keys for version 2
    // and one for version 1, so that a refusal by planImage comes from the flags under test.
    imagelib::ImageSettings s;
    s.headerVersion = c.headerVersion;
    s.optionFlags = c.flags;
    s.numberOfKeys = c.headerVersion == 2 ? 8 : 1;
    s.derivationConstant = 1;
    s.fsblSecret = QByteArray(16, 'k');
    imagelib::CollectingSink quiet;
    imagelib::ImagePlan planned;
    const imagelib::Status st = imagelib::planImage(s, quiet, &planned);
    // Version 2 with flags 2 is the case that takes this branch. flagsPlan still reports
    // encryption without authentication for it, while planImage refuses, so there is no plan to
    // compare.
    if (c.fsblEncryption && !c.authentication) {
        EXPECT_FALSE(st.ok); // FSBL encryption needs authentication
        return;
    }
    ASSERT_TRUE(st.ok) << cli::errorText(st).toStdString();
    EXPECT_EQ(planned.isUnsigned, c.isUnsigned);
    EXPECT_EQ(planned.authentication, c.authentication);
    EXPECT_EQ(planned.fsblEncryption, c.fsblEncryption);
}

INSTANTIATE_TEST_SUITE_P(Flags, FlagsRule,
                         ::testing::Values(FlagsCase{1, 1, true, false, false}, FlagsCase{1, 0, false, false, false},
                                           FlagsCase{1, 3, false, false, false}, FlagsCase{2, 0, true, false, false},
                                           FlagsCase{2, 0x80000000u, true, false, false},
                                           FlagsCase{2, 1, false, true, false}, FlagsCase{2, 3, false, true, true},
                                           FlagsCase{2, 2, false, false, true}),
                         [](const ::testing::TestParamInfo<FlagsCase> &info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. Flags are printed in decimal, so 0x80000000 gives
                             // v2_flags_2147483648; a second row with the same version and flags
                             // would clash.
                             return "v" + std::to_string(info.param.headerVersion) + "_flags_" +
                                    std::to_string(info.param.flags);
                         });

// The folder and the case of the extension are kept, and the name "a", which has no extension,
// takes the suffix in front. The completed name differs from the signed one only for a prepared
// input: fw_Prepared.bin completes to fw_Signed.bin, where signing it afresh gives
// fw_Prepared_Signed.bin.
TEST(OutputNames, SuffixGoesBeforeTheExtension)
{
    const struct {
        const char *input, *signedName, *prepared, *completed;
    } cases[] = {
        {"fw.bin", "fw_Signed.bin", "fw_Prepared.bin", "fw_Signed.bin"},
        {"dir/FW.BIN", "dir/FW_Signed.BIN", "dir/FW_Prepared.BIN", "dir/FW_Signed.BIN"},
        {"fw.velka", "fw_Signed.velka", "fw_Prepared.velka", "fw_Signed.velka"},
        {"fw_Prepared.bin", "fw_Prepared_Signed.bin", "fw_Prepared_Prepared.bin", "fw_Signed.bin"},
        {"a", "_Signeda", "_Prepareda", "_Signeda"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(imagelib::signedOutputName(c.input), QString(c.signedName));
        EXPECT_EQ(imagelib::preparedOutputName(c.input), QString(c.prepared));
        EXPECT_EQ(imagelib::completedOutputName(c.input), QString(c.completed));
    }
}

TEST(PasswordRule, CountsUtf16UnitsAtTheBounds)
{
    // A null array counts as length 0, which the table below reports as Empty rather than
    // TooShort.
    EXPECT_EQ(passwordLength(QByteArray()), 0);
    EXPECT_EQ(passwordLength("abcd"), 4);
    EXPECT_EQ(passwordLength(QString::fromUtf8("\xc3\xa9\xc3\xa9").toUtf8()), 2);  // two 2-byte characters
    EXPECT_EQ(passwordLength(QByteArray("\xf0\x9f\x94\x91")), 2);                  // one surrogate pair
    // Both limits are inclusive: 4 to 1023 units pass, 3 and 1024 do not.
    const struct {
        int units;
        PasswordProblem problem;
    } bounds[] = {{0, PasswordProblem::Empty},    {1, PasswordProblem::TooShort}, {3, PasswordProblem::TooShort},
                  {4, PasswordProblem::None},     {1023, PasswordProblem::None},  {1024, PasswordProblem::TooLong}};
    for (const auto &b : bounds) {
        SCOPED_TRACE(b.units);
        EXPECT_EQ(passwordProblem(b.units), b.problem);
    }
    // The UTF-8 form counts as its UTF-16 form: three characters, one of them a pair, are four units.
    EXPECT_EQ(passwordProblem(QByteArray("ab\xf0\x9f\x94\x91")), PasswordProblem::None);
    EXPECT_EQ(passwordProblem(QString::fromUtf8("ab\xf0\x9f\x94\x91")), PasswordProblem::None);
    // Four bytes but three units, so a count of bytes would wrongly accept it. The literal is
    // split because "b" is a hex digit and would otherwise be read as part of the \xa9 escape.
    EXPECT_EQ(passwordProblem(QByteArray("a\xc3\xa9" "b")), PasswordProblem::TooShort);
    // The count is the one QString gives, which image_signer's prompt sees.
    const QString pair = QString::fromUtf8("ab\xf0\x9f\x94\x91");
    EXPECT_EQ(passwordLength(pair.toUtf8()), pair.size());
}

TEST(Curves, AlgorithmCodeNamesItsCurve)
{
    EXPECT_EQ(curveNidOf(kAlgorithmP256), kNidPrime256v1);
    EXPECT_EQ(curveNidOf(kAlgorithmBrainpool), kNidBrainpoolP256t1);
    // The names are C strings, so STREQ compares their text; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(curveNameOf(kAlgorithmP256), "prime256v1");
    EXPECT_STREQ(curveNameOf(kAlgorithmBrainpool), "brainpoolP256t1");
}

TEST(FsblSecret, ReadsTheFirst16BytesOrSaysWhyNot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The QFile closes when the lambda returns, so the bytes are on file before readFsblSecret
    // opens the path. The open is checked with EXPECT because ASSERT returns without a value,
    // which a lambda returning a QString cannot do.
    const auto write = [&](const char *name, const QByteArray &bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    };
    const QByteArray secret("0123456789abcdef");
    // The old content shows that a successful read replaces the buffer instead of appending to it.
    QByteArray read("stale");
    EXPECT_EQ(readFsblSecret(write("long.bin", secret + "trailing"), &read), SecretFileProblem::None);
    EXPECT_EQ(read, secret);

    QString reason;
    // Filled again so that the check below proves a failed read clears the buffer: 15 bytes are
    // one short, and the caller gets none of them.
    read = "stale";
    EXPECT_EQ(readFsblSecret(write("short.bin", secret.left(15)), &read, &reason), SecretFileProblem::TooShort);
    EXPECT_TRUE(read.isEmpty());
    EXPECT_EQ(reason, QStringLiteral("it holds fewer than 16 bytes"));

    EXPECT_EQ(readFsblSecret(dir.filePath("missing.bin"), &read, &reason), SecretFileProblem::CannotOpen);
    EXPECT_FALSE(reason.isEmpty());

    // A FIFO is refused at once, not waited on.
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(readFsblSecret(fifo, &read, &reason), SecretFileProblem::CannotOpen);
    EXPECT_TRUE(reason.contains(QStringLiteral("FIFO"))) << reason.toStdString();
}

// A refusal made of several messages carries them all, in order and each of
// its own kind; the sink keeps the progress only.
TEST(Results, AFreshImageWithoutItsFieldsIsRefusedWithEveryMissingOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile input(dir.filePath("fw.bin"));
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    input.write(QByteArray(100, 'x'));
    // Closing writes out QFile's buffer; stageImage opens the file by its path and must find all
    // 100 bytes.
    input.close();
    imagelib::ImageRequest request;
    request.inputPath = input.fileName();
    request.outputPath = dir.filePath("out.bin");
    // The load address is given, but the entry point and image version are left unset. Both must
    // be reported in one refusal, not just the first one found.
    request.settings.loadAddress = 0x100;
    imagelib::CollectingSink sink;
    imagelib::StagedImage staged;
    const imagelib::Status st = imagelib::stageImage(request, nullptr, sink, &staged);
    ASSERT_FALSE(st.ok);
    ASSERT_EQ(st.messages.size(), 2u);
    EXPECT_EQ(st.messages[0].text, "Entry point input value is mandatory\n");
    EXPECT_EQ(st.messages[1].text, "Image version input value is mandatory\n");
    for (const imagelib::Message &m : st.messages)
        EXPECT_EQ(m.kind, MSG_ERROR);
    // errorText keeps the line break that ends each message, while oneLine drops it and joins the
    // messages with "; ".
    EXPECT_EQ(cli::errorText(st), "Entry point input value is mandatory\nImage version input value is mandatory\n");
    EXPECT_EQ(st.oneLine(), "Entry point input value is mandatory; Image version input value is mandatory");
    for (const imagelib::Message &m : sink.messages)
        EXPECT_NE(m.kind, MSG_ERROR) << m.text.toStdString();
    EXPECT_FALSE(QFile::exists(request.outputPath));
}

// Progress reaches the wrapped sink at once, but errors are held back until failure() collects
// them. It puts its own sentence last, returns them all in the order they were raised and leaves
// the object without errors. errorText shows the "Error: " prefix on each, oneLine leaves it out.
TEST(Results, ErrorsApartPassesProgressOnAndKeepsTheErrors)
{
    imagelib::CollectingSink progress;
    imagelib::ErrorsApart out(progress);
    out.say("step one\n", MSG_INFO);
    out.error("first");
    out.say("done\n", MSG_SUCCESS);
    out.error("second");
    EXPECT_EQ(progress.text(), "step one\ndone\n");
    const imagelib::Status st = out.failure(imagelib::FailureKind::Key, "the end");
    EXPECT_EQ(st.kind, imagelib::FailureKind::Key);
    EXPECT_EQ(cli::errorText(st), "Error: first\nError: second\nError: the end\n");
    EXPECT_EQ(st.oneLine(), "first; second; the end");
    EXPECT_FALSE(out.hasErrors());
}

} // namespace
