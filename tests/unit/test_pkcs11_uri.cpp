// Key names as PKCS#11 URIs: what the wrapper over p11-kit reads from them,
// what it refuses, and which tokens they match.
#include "pkcs11_uri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pkcs11uri::KeyUri;

// One URI with what reading it must give. A row with a problem needs no more than the first three
// fields, as the test stops there; the defaults stand for attributes that are absent.
struct Read {
    const char *name;
    const char *uri;
    const char *problem; // exact; "" when the URI is taken
    const char *label = nullptr; // null: no object attribute
    const char *id = nullptr;    // hex; null: no id attribute
    const char *modulePath = "";
    const char *moduleName = "";
    const char *pinFile = "";
    const char *tokenAttributes = "";
    const char *keyAttributes = "";
};

// Defined before kReads, whose rows keep the pointer from c_str(). It has to stay alive and
// unchanged as long as they do.
const std::string kPinValue = pkcs11uri::kPinValueRefusal;

// The expected attribute texts join several attributes with "; ". Names are shown decoded, so
// fst%20signing reads "fst signing", while an id keeps its percent form. The refusal of pin-value
// comes before that of a bad encoding: the row with both %zz and pin-value expects the first.
const Read kReads[] = {
    {"TokenAndObject", "pkcs11:token=fst%20signing;object=release", "", "release", nullptr, "", "", "",
     "token=fst signing", "object=release"},
    {"SerialAndId", "pkcs11:serial=5f1e00aa;id=%01%fe;type=private", "", nullptr, "01fe", "", "", "",
     "serial=5f1e00aa", "id=%01%fe; type=private"},
    {"ModulePathAndPinFile",
     "pkcs11:model=SoftHSM%20v2;object=k?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:/run/pin",
     "", "k", nullptr, "/usr/lib/softhsm/libsofthsm2.so", "", "/run/pin", "model=SoftHSM v2", "object=k"},
    {"ModuleNameAndFileUri", "pkcs11:object=k?module-name=softhsm2&pin-source=file:///etc/fst/pin", "", "k",
     nullptr, "", "softhsm2", "/etc/fst/pin", "", "object=k"},
    {"RelativePinFile", "pkcs11:object=k?pin-source=file:secrets/pin", "", "k", nullptr, "", "", "secrets/pin",
     "", "object=k"},
    {"SchemeInCapitals", "PKCS11:object=k", "", "k", nullptr, "", "", "", "", "object=k"},
    {"NothingButTheScheme", "pkcs11:", "", nullptr, nullptr, "", "", "", "", ""},
    {"SlotAndLibrary", "pkcs11:slot-id=3;library-manufacturer=SoftHSM;object=k", "", "k", nullptr, "", "", "",
     "slot-id=3; library-manufacturer=SoftHSM", "object=k"},
    // Refusals.
    {"PinValueInQuery", "pkcs11:object=k?pin-value=1234", kPinValue.c_str()},
    {"PinValueInPath", "pkcs11:object=k;pin-value=1234", kPinValue.c_str()},
    {"PinValueInAnUnparsableUri", "pkcs11:object=%zz?pin-value=1234", kPinValue.c_str()},
    {"BadEncoding", "pkcs11:object=%zz", "the key name is not a valid PKCS#11 URI: URI encoding invalid or corrupted"},
    {"EncodedNameInQuery", "pkcs11:object=k?pin%2Dvalue=1234",
     "the key name is a malformed PKCS#11 URI: the attribute name \"pin%2Dvalue\" is percent-encoded, and only "
     "values may be"},
    {"EncodedNameInPath", "pkcs11:obj%65ct=k",
     "the key name is a malformed PKCS#11 URI: the attribute name \"obj%65ct\" is percent-encoded, and only values "
     "may be"},
    {"QueryMarkTwice", "pkcs11:object=k??pin-source=file:pin", "the key name is a malformed PKCS#11 URI"},
    {"UnknownPathAttribute", "pkcs11:object=k;bogus=1", "the key name has an unknown attribute \"bogus\""},
    {"UnknownQueryAttribute", "pkcs11:object=k?bogus=1", "the key name has an unknown attribute \"bogus\" in its query"},
    {"QueryAttributeInThePath", "pkcs11:object=k;module-path=/lib/x.so",
     "the key name has an unknown attribute \"module-path\""},
    {"Repeated", "pkcs11:object=a;object=b", "the key name gives the attribute \"object\" twice"},
    {"PublicKey", "pkcs11:object=k;type=public", "the key name names type=public: a signing key is type=private"},
    {"Certificate", "pkcs11:object=k;type=cert", "the key name names type=cert: a signing key is type=private"},
    {"PinSourceNotAFile", "pkcs11:object=k?pin-source=env:PIN", "pin-source takes file:PATH, the file that holds the PIN"},
    {"PinSourceEmpty", "pkcs11:object=k?pin-source=file:", "pin-source takes file:PATH, the file that holds the PIN"},
    {"PinSourceOnAnotherHost", "pkcs11:object=k?pin-source=file://host/pin",
     "pin-source takes file:PATH on this machine, not on another host"},
    {"NotAUri", "keys/privateKey.pem", "a PKCS#11 key name begins with pkcs11:"},
};

// Makes each row a test of its own, so one failing URI does not hide the others.
class ReadingKeyNames : public testing::TestWithParam<Read> {};

TEST_P(ReadingKeyNames, TakesOrRefusesWithTheWholeReason)
{
    const Read &c = GetParam();
    KeyUri uri;
    const QString problem = uri.read(QString::fromUtf8(c.uri));
    // An ASSERT, because the checks below mean nothing once the reading went another way. An empty
    // text says that the URI was taken.
    ASSERT_EQ(problem.toStdString(), c.problem);
    if (*c.problem != '\0') {
        // 1234 is the PIN in the rows that carry one. A refusal may name the attribute but must
        // not repeat its value.
        EXPECT_FALSE(problem.contains(QLatin1String("1234"))) << "a reason shows the PIN";
        return;
    }
    EXPECT_EQ(uri.hasLabel(), c.label != nullptr);
    // The guard is needed: a null label cannot be compared with a std::string.
    if (c.label != nullptr) {
        EXPECT_EQ(uri.label().toStdString(), c.label);
    }
    EXPECT_EQ(uri.hasId(), c.id != nullptr);
    if (c.id != nullptr) {
        // Compared as hex, because an ID is raw bytes: %01%fe is the two bytes 01 and fe, which
        // are not text.
        EXPECT_EQ(uri.id().toHex().toStdString(), c.id);
    }
    // From here on an attribute the URI does not give must read as empty, which is what the
    // defaults of Read expect.
    EXPECT_EQ(uri.modulePath().toStdString(), c.modulePath);
    EXPECT_EQ(uri.moduleName().toStdString(), c.moduleName);
    EXPECT_EQ(uri.pinFile().toStdString(), c.pinFile);
    EXPECT_EQ(uri.tokenAttributes().toStdString(), c.tokenAttributes);
    EXPECT_EQ(uri.keyAttributes().toStdString(), c.keyAttributes);
}

// gtest takes only letters, digits and underscores in these names, and each must be unique, so a
// new row needs its own name in that form.
INSTANTIATE_TEST_SUITE_P(Pkcs11Uri, ReadingKeyNames, testing::ValuesIn(kReads),
                         [](const testing::TestParamInfo<Read> &info) { return std::string(info.param.name); });

TEST(Pkcs11Uri, OnlyThePkcs11SchemeIsAUri)
{
    EXPECT_TRUE(pkcs11uri::isUri(QStringLiteral("pkcs11:object=k")));
    // The scheme is recognized in any mix of capitals, and even with nothing after the colon.
    EXPECT_TRUE(pkcs11uri::isUri(QStringLiteral("Pkcs11:")));
    EXPECT_FALSE(pkcs11uri::isUri(QStringLiteral("pkcs11.pem")));
    // A path before the scheme makes it a file name, so a key file with such a name can still be
    // given.
    EXPECT_FALSE(pkcs11uri::isUri(QStringLiteral("./pkcs11:object=k")));
    EXPECT_FALSE(pkcs11uri::isUri(QString()));
}

// A Cryptoki text field: blank-padded to its full width.
template <size_t N>
void setField(unsigned char (&field)[N], const char *text)
{
    // The width is taken from the array type, so no size can be passed wrongly. The text must fit
    // into it.
    std::memset(field, ' ', N);
    std::memcpy(field, text, std::strlen(text));
}

// Both tokens of the test share manufacturer and model, so only the label and the serial can tell
// them apart. Fields not set are zero.
CK_TOKEN_INFO tokenInfo(const char *label, const char *serial)
{
    CK_TOKEN_INFO info{};
    setField(info.label, label);
    setField(info.serialNumber, serial);
    setField(info.manufacturerID, "SoftHSM project");
    setField(info.model, "SoftHSM v2");
    return info;
}

TEST(Pkcs11Uri, TokenAttributesMatchTheTokensRecord)
{
    struct Match {
        const char *uri;
        bool first;  // "fst signing", serial 5f1e00aa
        bool second; // "other", serial 77
    };
    // A URI without token attributes matches any token, and each attribute it does give must
    // match. The row with token=other and serial=5f1e00aa takes one from each token and so fits
    // neither.
    const Match cases[] = {
        {"pkcs11:object=k", true, true},
        {"pkcs11:token=fst%20signing;object=k", true, false},
        {"pkcs11:token=fst;object=k", false, false}, // a label is matched whole
        {"pkcs11:serial=77;object=k", false, true},
        {"pkcs11:token=other;serial=5f1e00aa", false, false}, // every attribute must match
        {"pkcs11:manufacturer=SoftHSM%20project;model=SoftHSM%20v2", true, true},
    };
    const CK_TOKEN_INFO first = tokenInfo("fst signing", "5f1e00aa");
    const CK_TOKEN_INFO second = tokenInfo("other", "77");
    for (const Match &c : cases) {
        SCOPED_TRACE(c.uri);
        KeyUri uri;
        // An empty text means the URI was read. Without that, the matches below would test a name
        // that was never set.
        ASSERT_TRUE(uri.read(QString::fromUtf8(c.uri)).isEmpty());
        EXPECT_EQ(uri.matchesToken(first), c.first);
        EXPECT_EQ(uri.matchesToken(second), c.second);
    }
}

TEST(Pkcs11Uri, SlotIdAndSlotAttributesMatchTheSlot)
{
    CK_SLOT_INFO slot{};
    setField(slot.slotDescription, "SoftHSM slot ID 0x3");
    setField(slot.manufacturerID, "SoftHSM project");
    // One URI that says nothing about slots, one that gives the slot ID, one that gives the
    // description.
    KeyUri any, byId, byDescription;
    ASSERT_TRUE(any.read(QStringLiteral("pkcs11:object=k")).isEmpty());
    ASSERT_TRUE(byId.read(QStringLiteral("pkcs11:slot-id=3")).isEmpty());
    ASSERT_TRUE(byDescription.read(QStringLiteral("pkcs11:slot-description=SoftHSM%20slot%20ID%200x3")).isEmpty());
    EXPECT_TRUE(any.matchesSlot(7, slot));
    EXPECT_TRUE(byId.matchesSlot(3, slot));
    EXPECT_FALSE(byId.matchesSlot(4, slot));
    // The description is compared as text: the 0x3 in it has no bearing on the slot ID 4 passed
    // here.
    EXPECT_TRUE(byDescription.matchesSlot(4, slot));
    // Only the description changes, so the match it turns round depended on that field alone.
    setField(slot.slotDescription, "another slot");
    EXPECT_FALSE(byDescription.matchesSlot(4, slot));
}

TEST(Pkcs11Uri, ReadingAgainForgetsTheFormerName)
{
    KeyUri uri;
    ASSERT_TRUE(uri.read(QStringLiteral("pkcs11:object=a;id=%01?module-path=/m.so&pin-source=file:/p")).isEmpty());
    // Shares no attribute with the first URI, so anything of the label, ID, module path or PIN
    // file that is still there was left over from it.
    ASSERT_TRUE(uri.read(QStringLiteral("pkcs11:serial=9")).isEmpty());
    EXPECT_FALSE(uri.hasLabel());
    EXPECT_FALSE(uri.hasId());
    EXPECT_TRUE(uri.modulePath().isEmpty());
    EXPECT_TRUE(uri.pinFile().isEmpty());
    EXPECT_EQ(uri.tokenAttributes().toStdString(), "serial=9");
}

TEST(Pkcs11Uri, AModuleNameP11KitDoesNotKnowIsNamedWithTheKnownOnes)
{
    QString why;
    EXPECT_TRUE(pkcs11uri::modulePathOfName(QStringLiteral("no-such-module-here"), &why).isEmpty());
    // The list after "it has:" depends on the p11-kit configuration of the machine, so the
    // comparison stops before it.
    EXPECT_TRUE(why.startsWith(QLatin1String("p11-kit's configuration has no module \"no-such-module-here\" (it has: ")))
        << why.toStdString();
}

} // namespace
