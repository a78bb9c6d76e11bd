// Return-code names and key identifiers of the token layer.
#include "ckr_names.h"
#include "pkcs11_session.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The v2.20 return codes in ascending order, as the tool reports them.
const char kStandardNames[] =
    "CKR_CANCEL CKR_HOST_MEMORY CKR_SLOT_ID_INVALID CKR_GENERAL_ERROR CKR_FUNCTION_FAILED CKR_ARGUMENTS_BAD "
    "CKR_NO_EVENT CKR_NEED_TO_CREATE_THREADS CKR_CANT_LOCK CKR_ATTRIBUTE_READ_ONLY CKR_ATTRIBUTE_SENSITIVE "
    "CKR_ATTRIBUTE_TYPE_INVALID CKR_ATTRIBUTE_VALUE_INVALID CKR_DATA_INVALID CKR_DATA_LEN_RANGE CKR_DEVICE_ERROR "
    "CKR_DEVICE_MEMORY CKR_DEVICE_REMOVED CKR_ENCRYPTED_DATA_INVALID CKR_ENCRYPTED_DATA_LEN_RANGE "
    "CKR_FUNCTION_CANCELED CKR_FUNCTION_NOT_PARALLEL CKR_FUNCTION_NOT_SUPPORTED CKR_KEY_HANDLE_INVALID "
    "CKR_KEY_SIZE_RANGE CKR_KEY_TYPE_INCONSISTENT CKR_KEY_NOT_NEEDED CKR_KEY_CHANGED CKR_KEY_NEEDED "
    "CKR_KEY_INDIGESTIBLE CKR_KEY_FUNCTION_NOT_PERMITTED CKR_KEY_NOT_WRAPPABLE CKR_KEY_UNEXTRACTABLE "
    "CKR_MECHANISM_INVALID CKR_MECHANISM_PARAM_INVALID CKR_OBJECT_HANDLE_INVALID CKR_OPERATION_ACTIVE "
    "CKR_OPERATION_NOT_INITIALIZED CKR_PIN_INCORRECT CKR_PIN_INVALID CKR_PIN_LEN_RANGE CKR_PIN_EXPIRED "
    "CKR_PIN_LOCKED CKR_SESSION_CLOSED CKR_SESSION_COUNT CKR_SESSION_HANDLE_INVALID "
    "CKR_SESSION_PARALLEL_NOT_SUPPORTED CKR_SESSION_READ_ONLY CKR_SESSION_EXISTS CKR_SESSION_READ_ONLY_EXISTS "
    "CKR_SESSION_READ_WRITE_SO_EXISTS CKR_SIGNATURE_INVALID CKR_SIGNATURE_LEN_RANGE CKR_TEMPLATE_INCOMPLETE "
    "CKR_TEMPLATE_INCONSISTENT CKR_TOKEN_NOT_PRESENT CKR_TOKEN_NOT_RECOGNIZED CKR_TOKEN_WRITE_PROTECTED "
    "CKR_UNWRAPPING_KEY_HANDLE_INVALID CKR_UNWRAPPING_KEY_SIZE_RANGE CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT "
    "CKR_USER_ALREADY_LOGGED_IN CKR_USER_NOT_LOGGED_IN CKR_USER_PIN_NOT_INITIALIZED CKR_USER_TYPE_INVALID "
    "CKR_USER_ANOTHER_ALREADY_LOGGED_IN CKR_USER_TOO_MANY_TYPES CKR_WRAPPED_KEY_INVALID CKR_WRAPPED_KEY_LEN_RANGE "
    "CKR_WRAPPING_KEY_HANDLE_INVALID CKR_WRAPPING_KEY_SIZE_RANGE CKR_WRAPPING_KEY_TYPE_INCONSISTENT "
    "CKR_RANDOM_SEED_NOT_SUPPORTED CKR_RANDOM_NO_RNG CKR_DOMAIN_PARAMS_INVALID CKR_BUFFER_TOO_SMALL "
    "CKR_SAVED_STATE_INVALID CKR_INFORMATION_SENSITIVE CKR_STATE_UNSAVEABLE CKR_CRYPTOKI_NOT_INITIALIZED "
    "CKR_CRYPTOKI_ALREADY_INITIALIZED CKR_MUTEX_BAD CKR_MUTEX_NOT_LOCKED CKR_FUNCTION_REJECTED";

// Splits at white space. The adjacent literals of the name list are joined with nothing between
// them, so the space at the end of each piece is what keeps its last name apart from the first
// name of the next.
std::vector<std::string> words(const char *text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

TEST(ReturnCodeNames, TableHoldsTheStandardCodesInOrderThenVendorDefined)
{
    std::vector<std::string> expected = words(kStandardNames);
    // Checks the list itself before it is used: one lost space would fuse two names and give 83.
    ASSERT_EQ(expected.size(), 84u);
    expected.push_back("CKR_VENDOR_DEFINED");

    // Has to stop the test on a mismatch, because the loop runs to kNameCount and indexes expected
    // with it. With the vendor entry both sizes are 85.
    ASSERT_EQ(ckr::kNameCount, expected.size());
    for (size_t i = 0; i < ckr::kNameCount; ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(ckr::kNames[i].name, expected[i]);
        // Strictly less, so a code entered twice fails as well as one out of order. The first row
        // has no row before it to compare with.
        if (i > 0) {
            EXPECT_LT(ckr::kNames[i - 1].code, ckr::kNames[i].code);
        }
        // Every row is found by the lookup, not only the first or the last.
        EXPECT_EQ(Pkcs11Session::displayPKCS11Error(ckr::kNames[i].code), expected[i]);
    }
}

// A refused PIN is a kind of failure of its own, told by the code: every
// CKR_PIN_* code of the table and no other.
TEST(ReturnCodeNames, ThePinCodesAreTheFailuresOfKindPin)
{
    int pinCodes = 0;
    for (size_t i = 0; i < ckr::kNameCount; ++i) {
        SCOPED_TRACE(ckr::kNames[i].name);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        // CKR_USER_PIN_NOT_INITIALIZED has PIN inside its name but does not count as a PIN code.
        const bool pin = std::string(ckr::kNames[i].name).rfind("CKR_PIN_", 0) == 0;
        pinCodes += pin ? 1 : 0;
        EXPECT_EQ(pkcs11::kindOf(ckr::kNames[i].code) == imagelib::FailureKind::Pin, pin);
    }
    // The five are incorrect, invalid, length range, expired and locked. Without the count, the
    // loop would also pass if the prefix matched no row and kindOf never gave Pin.
    EXPECT_EQ(pinCodes, 5);
}

TEST(ReturnCodeNames, KnownValues)
{
    // Values as numbers from the standard, independent of the header's macros.
    const struct {
        CK_RV code;
        const char *name;
    } cases[] = {
        {0x01, "CKR_CANCEL"},
        {0x02, "CKR_HOST_MEMORY"},
        {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
        {0x82, "CKR_OBJECT_HANDLE_INVALID"},
        {0xA0, "CKR_PIN_INCORRECT"},
        {0xC0, "CKR_SIGNATURE_INVALID"},
        {0xE0, "CKR_TOKEN_NOT_PRESENT"},
        {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
        {0x101, "CKR_USER_NOT_LOGGED_IN"},
        {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
        {0x200, "CKR_FUNCTION_REJECTED"},
        {0x80000000UL, "CKR_VENDOR_DEFINED"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Pkcs11Session::displayPKCS11Error(c.code), c.name) << std::hex << c.code;
}

TEST(ReturnCodeNames, CodesOutsideTheTableAreUnknown)
{
    // CKR_OK, gaps between codes, later additions to the standard (0x1A copy
    // prohibited, 0x140 curve not supported, 0x1B0 new PIN mode) and the rest
    // of the vendor range.
    const CK_RV cases[] = {0x0, 0x4, 0x1A, 0x1B, 0x14, 0x140, 0x1B0, 0x1B8, 0x1FF, 0x201,
                           0x7FFFFFFFUL, 0x80000001UL, 0xFFFFFFFFUL, ~0UL};
    // Some values are direct neighbours of known codes: 0x201 follows CKR_FUNCTION_REJECTED at
    // 0x200, and 0x7FFFFFFF and 0x80000001 enclose CKR_VENDOR_DEFINED, so a lookup that settles
    // for the nearest row fails.
    for (CK_RV code : cases)
        EXPECT_EQ(Pkcs11Session::displayPKCS11Error(code), "unknown error") << std::hex << code;
}

// The length follows the value: one byte for 1 to 254, two for 255 to 65534, three for 65535 to
// 16777214, and four for 0 and from 16777215 on. A value that would fill its bytes with ones moves
// to the next length, so 255 becomes 00ff and not ff. The cases stand on both sides of these
// limits.
TEST(KeyIdentifier, BigEndianWithLengthByRange)
{
    const struct {
        unsigned long keyIndex;
        const char *idHex;
        // The printed form drops leading zeros, so 255 has the identifier 00ff but prints as ff,
        // while 0 still prints one digit.
        const char *printed;
    } cases[] = {
        {1, "01", "1"},
        {0x1A, "1a", "1a"},
        {254, "fe", "fe"},
        {255, "00ff", "ff"},
        {0x1234, "1234", "1234"},
        {65534, "fffe", "fffe"},
        {65535, "00ffff", "ffff"},
        {16777214, "fffffe", "fffffe"},
        {0, "00000000", "0"},
        {16777215, "00ffffff", "ffffff"},
        {0xDEADBEEFUL, "deadbeef", "deadbeef"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keyIndex);
        EXPECT_EQ(keyIdentifier(c.keyIndex).toHex().toStdString(), c.idHex);
        EXPECT_EQ(keyIndexHex(c.keyIndex).toStdString(), c.printed);
    }
}

} // namespace
