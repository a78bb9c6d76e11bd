// The token a PKCS#11 URI names among those a module lists, and the PIN
// file of its pin-source: what every program taking a token URI shares.
#include "uri_token.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Fills a PKCS#11 text field: padded with blanks, without a NUL. The size comes from the array
// type, so it cannot disagree with the field. The text must fit, as its length is not checked.
template <size_t N>
void setField(unsigned char (&field)[N], const char *text)
{
    std::memset(field, ' ', N);
    std::memcpy(field, text, std::strlen(text));
}

Pkcs11Session::TokenSlot tokenSlot(unsigned long index, CK_SLOT_ID id, const char *label, const char *serial,
                             bool initialized = true)
{
    Pkcs11Session::TokenSlot t;
    // The tests use an index that differs from the slot ID (0 and 11, 1 and 12), so code that
    // mixes the two up picks a wrong slot visibly.
    t.slotIndex = index;
    t.slotId = id;
    setField(t.slot.slotDescription, "SoftHSM slot");
    setField(t.slot.manufacturerID, "SoftHSM project");
    setField(t.token.label, label);
    setField(t.token.serialNumber, serial);
    setField(t.token.manufacturerID, "SoftHSM project");
    setField(t.token.model, "SoftHSM v2");
    // This flag marks the free slot: its token has the same model as the others and differs in
    // having no flag, label or serial.
    t.token.flags = initialized ? CKF_TOKEN_INITIALIZED : 0;
    return t;
}

// Two initialized tokens and SoftHSM2's free slot, whose token has no label yet.
std::vector<Pkcs11Session::TokenSlot> listed()
{
    return {tokenSlot(0, 11, "fw signing", "aa01"), tokenSlot(1, 12, "spare", "bb02"),
            tokenSlot(2, 13, "", "", false)};
}

struct Choice {
    const char *name;
    const char *uri;
    int slotIndex;      // the token chosen, -1 when refused
    const char *reason; // exact when refused
};

// All attributes of a URI must match the same token: spare with serial aa01 names two different
// ones and is refused. The model is shared by all three slots, yet the message counts 2 because
// the free slot is left out. An empty pkcs11: sets no condition, so it matches both initialized
// tokens. Messages show values decoded, with a blank for %20.
const Choice kChoices[] = {
    {"ByLabel", "pkcs11:token=fw%20signing", 0, ""},
    {"BySerial", "pkcs11:serial=bb02", 1, ""},
    {"BySlotId", "pkcs11:slot-id=12", 1, ""},
    {"ByLabelAndModel", "pkcs11:token=spare;model=SoftHSM%20v2", 1, ""},
    {"NoneMatches", "pkcs11:token=absent", -1,
     "no token of module /m.so matches token=absent: its tokens are \"fw signing\" (serial aa01), "
     "\"spare\" (serial bb02)"},
    {"LabelAndSerialOfDifferentTokens", "pkcs11:token=spare;serial=aa01", -1,
     "no token of module /m.so matches token=spare; serial=aa01: its tokens are \"fw signing\" (serial aa01), "
     "\"spare\" (serial bb02)"},
    {"TwoMatch", "pkcs11:model=SoftHSM%20v2", -1,
     "2 tokens of module /m.so match model=SoftHSM v2: \"fw signing\" (serial aa01), \"spare\" (serial bb02); "
     "name one with token= or serial="},
    {"NoTokenAttributeMatchesBoth", "pkcs11:", -1,
     "2 tokens of module /m.so match no token attribute: \"fw signing\" (serial aa01), \"spare\" (serial bb02); "
     "name one with token= or serial="},
    // The free slot's token is never chosen, even when only it would match.
    {"UninitializedTokenIsSkipped", "pkcs11:slot-id=13", -1,
     "no token of module /m.so matches slot-id=13: its tokens are \"fw signing\" (serial aa01), "
     "\"spare\" (serial bb02)"},
};

class ChoosingTheToken : public testing::TestWithParam<Choice> {};

TEST_P(ChoosingTheToken, PicksTheOneMatchOrSaysWhatWasSeen)
{
    const Choice &c = GetParam();
    pkcs11uri::KeyUri uri;
    // read() returns the error text, so an empty string means that the URI was accepted.
    ASSERT_EQ(uri.read(QString::fromUtf8(c.uri)).toStdString(), "");
    Pkcs11Session::TokenSlot found;
    // 99 is no index in the list. If it is still there after a refusal, chooseUriToken has left
    // its output alone.
    found.slotIndex = 99;
    const imagelib::Status chosen =
        pkcs11uri::chooseUriToken(uri, QStringLiteral("/m.so"), CK_INFO{}, listed(), &found);
    if (c.slotIndex >= 0) {
        EXPECT_TRUE(chosen.ok) << chosen.sentence.toStdString();
        EXPECT_EQ(found.slotIndex, static_cast<unsigned long>(c.slotIndex));
    } else {
        EXPECT_FALSE(chosen.ok);
        // Compared in full, so a change to the wording or to the order in which tokens are listed
        // has to be made in the table too.
        EXPECT_EQ(chosen.sentence.toStdString(), c.reason);
        EXPECT_EQ(found.slotIndex, 99u);
    }
}

// The row's name becomes part of the test's name. GoogleTest allows only letters, digits and
// underscores there, and each name must be unique in its suite, which is why the rows use names
// without blanks.
INSTANTIATE_TEST_SUITE_P(UriToken, ChoosingTheToken, testing::ValuesIn(kChoices),
                         [](const testing::TestParamInfo<Choice> &info) { return std::string(info.param.name); });

// With no token to list, the sentence ends in the word none instead of an empty list.
TEST(UriToken, NoTokenListedIsNamedNone)
{
    pkcs11uri::KeyUri uri;
    ASSERT_EQ(uri.read(QStringLiteral("pkcs11:token=x")).toStdString(), "");
    Pkcs11Session::TokenSlot found;
    const imagelib::Status chosen = pkcs11uri::chooseUriToken(uri, QStringLiteral("/m.so"), CK_INFO{}, {}, &found);
    EXPECT_EQ(chosen.sentence.toStdString(), "no token of module /m.so matches token=x: its tokens are none");
}

struct PinFile {
    const char *name;
    const char *content;
    mode_t mode;
    const char *pin;    // the PIN read, or null when refused
    const char *reason; // exact when refused; %1 stands for the file's path
};

// One trailing line break, LF or CR LF, is not part of the PIN, so a file holding just a line
// break counts as empty. Modes 0600 and 0400 pass; a single further bit, such as group write in
// 0620, is enough for a refusal that names the mode.
const PinFile kPinFiles[] = {
    {"LineBreakIsNotPartOfThePin", "4321-user\n", 0600, "4321-user", ""},
    {"CrLfIsNotPartOfThePin", "4321-user\r\n", 0400, "4321-user", ""},
    {"WithoutLineBreak", "4321-user", 0600, "4321-user", ""},
    {"OthersMayRead", "4321-user\n", 0644, nullptr,
     "the PIN file %1 has mode 0644: it must be 0600 or stricter (chmod 600 %1)"},
    {"GroupMayWrite", "4321-user\n", 0620, nullptr,
     "the PIN file %1 has mode 0620: it must be 0600 or stricter (chmod 600 %1)"},
    {"Empty", "\n", 0600, nullptr, "the PIN file %1 is empty"},
};

class ReadingThePinFile : public testing::TestWithParam<PinFile> {};

TEST_P(ReadingThePinFile, TakesOnlyAFileOfItsOwner)
{
    const PinFile &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("token.pin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.content);
    file.close();
    // The mode is set last: a 0400 file could not ordinarily be opened for writing, and chmod,
    // unlike file creation, is not changed by the umask.
    ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), c.mode), 0);

    QByteArray pin;
    const imagelib::Status read = pkcs11uri::readPinFile(path, &pin);
    if (c.pin != nullptr) {
        EXPECT_TRUE(read.ok) << read.sentence.toStdString();
        EXPECT_EQ(pin.toStdString(), c.pin);
    } else {
        EXPECT_FALSE(read.ok);
        // arg() replaces all occurrences of %1, so the path is filled in both at the start of the
        // sentence and in the chmod hint.
        EXPECT_EQ(read.sentence.toStdString(), QString::fromUtf8(c.reason).arg(path).toStdString());
        // A refusal must not hand back part of the file's content.
        EXPECT_TRUE(pin.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(UriToken, ReadingThePinFile, testing::ValuesIn(kPinFiles),
                         [](const testing::TestParamInfo<PinFile> &info) { return std::string(info.param.name); });

TEST(UriToken, AMissingPinFileIsNamed)
{
    QByteArray pin;
    const imagelib::Status read = pkcs11uri::readPinFile(QStringLiteral("/nonexistent/token.pin"), &pin);
    EXPECT_FALSE(read.ok);
    // Only the beginning is compared, because the reason after the colon comes from outside this
    // test and its wording may vary.
    EXPECT_TRUE(read.sentence.startsWith(QLatin1String("cannot read the PIN file /nonexistent/token.pin: ")))
        << read.sentence.toStdString();
}

} // namespace
