// The session cycle, searches and signing of Pkcs11Session against an in-process
// stand-in module whose answers each test sets: the behaviours a real token
// does not readily show (already-initialized answers, odd signature lengths,
// failing verification, several matching objects, failing steps).
#include "console_sink.h"
#include "crypto.h"
#include "pkcs11_session.h"
#include "status_text.h"
#include "token_session.h"
#include "token_signer.h"
#include "source_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// P-256 generator point: a valid public key whose X || Y the test knows.
const char kGx[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
// The Y half of the point. Tests join it to kGx as hex text, 128 digits in all, and compare that
// with the toHex() of a key the session extracted.
const char kGy[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The CKA_EC_PARAMS answer for any known object, in hex. It is DER: tag 06 for an object
// identifier, length 08, then the eight bytes that name the curve.
const char kP256Params[] = "06082a8648ce3d030107";

struct Object {
    CK_OBJECT_CLASS cls;
    std::string label;
    QByteArray point; // CKA_EC_POINT as stored (DER OCTET STRING)
};

// Both the answers a test sets and the record of what the session did. The defaults let each step
// succeed, so a test changes only the step it is about. The Rv fields are return codes; calls,
// templates, found, pin, openedSlot and next are written by the functions below.
struct Module {
    CK_RV initializeRv = CKR_OK;
    CK_RV getInfoRv = CKR_OK;
    // Slots get the IDs 100, 101 and so on, so an index used where an ID belongs shows up at once.
    CK_ULONG slotCount = 2;
    // Returned only by the C_GetSlotList call that fills the list. The call that asks for the
    // count succeeds regardless.
    CK_RV slotListRv = CKR_OK;
    CK_RV tokenInfoRv = CKR_OK;
    CK_RV loginRv = CKR_OK;
    CK_RV logoutRv = CKR_OK;
    CK_RV findObjectsRv = CKR_OK;
    CK_RV signInitRv = CKR_OK;
    // The length C_Sign reports and the number of bytes it writes. 64 is r || s for P-256, the one
    // length C_Verify accepts.
    CK_ULONG signatureLength = 64;
    CK_RV verifyRv = CKR_OK;
    std::vector<CK_OBJECT_HANDLE> matches; // handles a search returns (those of its class), in order
    // The handles of the current search: those in matches whose class the template asked for.
    std::vector<CK_OBJECT_HANDLE> found;
    std::map<CK_OBJECT_HANDLE, Object> objects;
    // The names of the functions called, in order. Tests compare the whole list or only its tail,
    // so a step added to the session changes the expected lists.
    std::vector<std::string> calls;
    // Searches by attributes (a named key) rather than by a key index's
    // five-attribute template; each search's attributes are kept.
    bool namedSearch = false;
    std::vector<std::vector<CK_ATTRIBUTE_TYPE>> templates;
    std::map<CK_OBJECT_HANDLE, QByteArray> ids; // CKA_ID of an object, when it has one
    std::vector<CK_SLOT_ID> emptySlots;         // slots without a token
    // The bytes given to C_Login, cut at the length given with them, so a wrong byte count shows
    // as a wrong PIN.
    std::string pin;
    CK_ULONG openedSlot = 0;
    // The position in found of the next handle to hand out. Starting a search sets it back to 0.
    size_t next = 0;
};
// Global because the Cryptoki entry points are plain functions with no argument that could carry a
// test's state. SetUp() replaces it with a fresh Module, so nothing set by one test reaches the
// next.
Module m;

// Logs the call and passes the answer through. The refusing branches go through it too, so a
// refused call still appears in m.calls.
CK_RV record(const char *name, CK_RV rv = CKR_OK)
{
    m.calls.push_back(name);
    return rv;
}

// Cryptoki text fields have a fixed width, are padded with blanks and carry no terminating zero.
// The text must not be longer than width.
void pad(unsigned char *field, size_t width, const char *text)
{
    // Blanks first, then the text over the start: "short" in a 32-byte label gives 5 letters and
    // 27 blanks.
    memset(field, ' ', width);
    memcpy(field, text, strlen(text));
}

CK_RV fInitialize(void *) { return record("C_Initialize", m.initializeRv); }
CK_RV fFinalize(void *) { return record("C_Finalize"); }
// The record is filled even when getInfoRv is a failure, so a caller has to go by the return code
// and not by the contents.
CK_RV fGetInfo(CK_INFO_PTR info)
{
    pad(info->manufacturerID, 32, "Stand-in");
    pad(info->libraryDescription, 32, "Test module");
    info->libraryVersion = {1, 0};
    info->cryptokiVersion = {2, 20};
    return record("C_GetInfo", m.getInfoRv);
}
// Follows the two-call convention: a null list asks for the count, a second call with a buffer
// gets the IDs. That is why a session that opens shows C_GetSlotList twice in the log.
CK_RV fGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (list != nullptr) {
        // Bounded by the caller's room as well as by slotCount, so a count raised between the two
        // calls cannot write past the buffer.
        for (CK_ULONG i = 0; i < m.slotCount && i < *count; ++i)
            list[i] = 100 + i;
        *count = m.slotCount;
        return record("C_GetSlotList", m.slotListRv);
    }
    *count = m.slotCount;
    return record("C_GetSlotList");
}
CK_RV fGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    pad(info->slotDescription, 64, "Slot");
    pad(info->manufacturerID, 32, "Stand-in");
    // An empty slot is not an error here: the call succeeds and only the CKF_TOKEN_PRESENT flag is
    // missing. The caller must look at the flag before it asks for the token.
    info->flags = std::count(m.emptySlots.begin(), m.emptySlots.end(), slot) ? 0 : CKF_TOKEN_PRESENT;
    info->hardwareVersion = {0, 9};
    info->firmwareVersion = {12, 34};
    return record("C_GetSlotInfo");
}
// Gives the same token, serial 0042, whatever the slot. Tests that need to tell slots apart must
// go by the slot ID.
CK_RV fGetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info)
{
    pad(info->label, 32, "short");
    pad(info->manufacturerID, 32, "Stand-in");
    pad(info->model, 16, "M1");
    pad(info->serialNumber, 16, "0042");
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 64;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {2, 20};
    return record("C_GetTokenInfo", m.tokenInfoRv);
}
// The session handle is the fixed value 7. The other functions ignore the handle they are given,
// so these tests do not notice a wrong one.
CK_RV fOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void *, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    m.openedSlot = slot;
    // Exactly these two flags: a read-only session is refused, and so is one without the serial
    // flag that PKCS#11 requires.
    if (flags != (CKF_SERIAL_SESSION | CKF_RW_SESSION))
        return record("C_OpenSession", CKR_ARGUMENTS_BAD);
    *session = 7;
    return record("C_OpenSession");
}
CK_RV fCloseSession(CK_SESSION_HANDLE) { return record("C_CloseSession"); }
CK_RV fGetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR) { return record("C_GetSessionInfo"); }
CK_RV fLogin(CK_SESSION_HANDLE, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    // The PIN comes as a pointer and a byte count with no terminator, so it is copied by length.
    // The fixture's PIN has three characters but four bytes, as the middle one takes two in UTF-8.
    m.pin.assign(reinterpret_cast<const char *>(pin), length);
    // A login as anyone but the normal user is refused, even when loginRv is CKR_OK.
    return record("C_Login", user == CKU_USER ? m.loginRv : CKR_USER_TYPE_INVALID);
}
CK_RV fLogout(CK_SESSION_HANDLE) { return record("C_Logout", m.logoutRv); }
// A null pValue asks for the size, a buffer gets the bytes. A type not listed here is answered
// with success and length 0, where a real module would report an invalid attribute type.
CK_RV fGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    auto it = m.objects.find(handle);
    if (it == m.objects.end())
        return record("C_GetAttributeValue", CKR_OBJECT_HANDLE_INVALID);
    // The attributes are answered in order. A buffer that is too small ends the call there and
    // leaves the attributes after it untouched.
    for (CK_ULONG i = 0; i < count; ++i) {
        QByteArray value;
        if (attrs[i].type == CKA_EC_POINT)
            value = it->second.point;
        else if (attrs[i].type == CKA_EC_PARAMS)
            value = QByteArray::fromHex(kP256Params);
        else if (attrs[i].type == CKA_LABEL)
            value = QByteArray::fromStdString(it->second.label);
        else if (attrs[i].type == CKA_ID)
            value = m.ids[handle];
        // Without a buffer only the length below is reported. With one, the size check must come
        // before the copy.
        if (attrs[i].pValue != nullptr) {
            if (attrs[i].ulValueLen < static_cast<CK_ULONG>(value.size()))
                return record("C_GetAttributeValue", CKR_BUFFER_TOO_SMALL);
            memcpy(attrs[i].pValue, value.constData(), static_cast<size_t>(value.size()));
        }
        // Set for both kinds of call, so after a copy it holds the real length and not the room
        // offered. The fixture's public point gives 67.
        attrs[i].ulValueLen = static_cast<CK_ULONG>(value.size());
    }
    return record("C_GetAttributeValue");
}
// Starts a search: picks the handles, keeps the template's attribute types, then decides whether
// the template is accepted. All of that is recorded even when the answer is a refusal.
CK_RV fFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    m.next = 0;
    // Only objects of the searched class match.
    m.found.clear();
    // The first attribute has to be CKA_CLASS. Its type is not checked, so a template in another
    // order would be read wrongly here.
    CK_OBJECT_CLASS cls = *static_cast<CK_OBJECT_CLASS *>(attrs[0].pValue);
    // Class is the only attribute compared. A label or an ID in the template does not narrow the
    // result, so a test chooses the hits through matches. Each handle there needs its entry in
    // objects, as operator[] would add an empty one.
    for (CK_OBJECT_HANDLE h : m.matches)
        if (m.objects[h].cls == cls)
            m.found.push_back(h);
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (CK_ULONG i = 0; i < count; ++i)
        types.push_back(attrs[i].type);
    m.templates.push_back(types);
    // The || binds tighter than the ?:, so five attributes or namedSearch give CKR_OK, and any
    // other template is refused as incomplete.
    return record("C_FindObjectsInit", count == 5 || m.namedSearch ? CKR_OK : CKR_TEMPLATE_INCOMPLETE);
}
// Hands out one handle a call and reports 0 at the end. One match therefore takes two calls, the
// second of which finds nothing.
CK_RV fFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR handle, CK_ULONG max, CK_ULONG_PTR count)
{
    *count = 0;
    // Answers only a request for a single handle. A caller asking for more at a time would see an
    // empty search.
    if (max == 1 && m.next < m.found.size()) {
        *handle = m.found[m.next++];
        *count = 1;
    }
    // The handle and count are already written when findObjectsRv is a failure, so the session
    // must test the code before it uses them.
    return record("C_FindObjects", m.findObjectsRv);
}
CK_RV fFindObjectsFinal(CK_SESSION_HANDLE) { return record("C_FindObjectsFinal"); }
CK_RV fSignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE)
{
    // Only plain CKM_ECDSA is accepted, the mechanism that signs a ready digest. One that hashes
    // on the token is refused before signInitRv matters.
    return record("C_SignInit", mechanism->mechanism == CKM_ECDSA ? m.signInitRv : CKR_MECHANISM_INVALID);
}
// Like the other size queries: a null signature asks for the length, a second call produces the
// bytes. The buffer must have the length the first call reported, as the length passed in is not
// read.
CK_RV fSign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG length, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength)
{
    // Plain ECDSA is given the digest itself, and SHA-256 makes 32 bytes. Passing the data
    // instead, such as the fixture's 3 bytes, is refused.
    if (length != 32)
        return record("C_Sign", CKR_DATA_LEN_RANGE);
    if (signature != nullptr)
        memset(signature, 0x5A, m.signatureLength);
    *signatureLength = m.signatureLength;
    return record("C_Sign");
}
CK_RV fVerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return record("C_VerifyInit"); }
// Looks at the two lengths and not at the bytes. Whether a 64-byte signature is confirmed is the
// test's choice through verifyRv.
CK_RV fVerify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG length, CK_BYTE_PTR, CK_ULONG signatureLength)
{
    return record("C_Verify", length == 32 && signatureLength == 64 ? m.verifyRv : CKR_SIGNATURE_LEN_RANGE);
}

CK_FUNCTION_LIST functions()
{
    CK_FUNCTION_LIST f = {};
    f.version = {2, 20};
    f.C_Initialize = fInitialize;
    f.C_Finalize = fFinalize;
    f.C_GetInfo = fGetInfo;
    f.C_GetSlotList = fGetSlotList;
    f.C_GetSlotInfo = fGetSlotInfo;
    f.C_GetTokenInfo = fGetTokenInfo;
    f.C_OpenSession = fOpenSession;
    f.C_CloseSession = fCloseSession;
    f.C_GetSessionInfo = fGetSessionInfo;
    f.C_Login = fLogin;
    f.C_Logout = fLogout;
    f.C_GetAttributeValue = fGetAttributeValue;
    f.C_FindObjectsInit = fFindObjectsInit;
    f.C_FindObjects = fFindObjects;
    f.C_FindObjectsFinal = fFindObjectsFinal;
    f.C_SignInit = fSignInit;
    f.C_Sign = fSign;
    f.C_VerifyInit = fVerifyInit;
    f.C_Verify = fVerify;
    return f;
}
// Has static lifetime because fGetFunctionList() hands out its address, which a session may go on
// using.
CK_FUNCTION_LIST table = functions();
CK_RV fGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    *list = &table;
    return record("C_GetFunctionList");
}

// The calls of an opening that succeeds, up to the login. C_GetSlotList stands twice: once for the
// count, once for the list.
const std::vector<std::string> kOpen = {"C_Initialize", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotList",
                                        "C_OpenSession", "C_GetSessionInfo", "C_Login"};
// The closing steps, in the reverse order of the opening. Tests expect this tail after a failed
// search, signature or login as much as after a success.
const std::vector<std::string> kClose = {"C_Logout", "C_CloseSession", "C_Finalize"};

class TokenSession : public ::testing::Test {
protected:
    // Besides gtest's own call, tests with a table of cases call this for each case, to get a
    // fresh module and session. Answers must be set after it, since it resets them.
    void SetUp() override
    {
        m = Module();
        // The stored form of the point: 04 41 is an OCTET STRING of 65 bytes, and the next 04
        // marks an uncompressed point. With X and Y of 32 bytes each that makes 67 bytes.
        const QByteArray point = QByteArray::fromHex("044104") + QByteArray::fromHex(kGx) + QByteArray::fromHex(kGy);
        // Handles 11 and 12 are the two halves of one key pair under one label. Both are in
        // matches, and the class in the template decides which one a search returns.
        m.objects[11] = {CKO_PUBLIC_KEY, "signing key", point};
        m.objects[12] = {CKO_PRIVATE_KEY, "signing key", {}};
        m.matches = {11, 12};
        onSlot(0);
    }

    // A session on the slot at that index, Cryptoki initialized already.
    void onSlot(unsigned long slotIndex)
    {
        imagelib::TokenOptions options;
        options.slotIndex = slotIndex;
        // Replaces any earlier session, so a test can call onSlot() again to move to another slot.
        session.emplace(options);
        session->setObserver(cli::sourcePrinter(cli::consoleSink())); // the lines are read from standard output
        // Gives the session these two functions directly, so no module file is loaded. The rest
        // are reached through the table that fGetFunctionList() returns.
        session->useEntryPoints(fInitialize, fGetFunctionList);
        session->pin().copy(QByteArray("p\xc3\xafn"));
        // A failed ASSERT returns from onSlot() only, not from the test that called it.
        ASSERT_TRUE(session->initialize().ok);
        // Forgets the calls made while setting up, so that m.calls begins with the operation under
        // test.
        m.calls.clear();
    }

    // Runs the operation with standard output captured.
    template <typename F>
    std::string output(F &&operation)
    {
        // Captures cannot be nested in gtest, so an operation passed here must not call output()
        // itself.
        testing::internal::CaptureStdout();
        operation();
        return testing::internal::GetCapturedStdout();
    }

    static bool endsWith(const std::vector<std::string> &calls, const std::vector<std::string> &tail)
    {
        // The size test has to come first: with fewer calls than the tail has, the subtraction
        // would point before the beginning.
        return calls.size() >= tail.size() && std::equal(tail.begin(), tail.end(), calls.end() - tail.size());
    }

    // Optional because its options, the slot index among them, are given at construction, which
    // onSlot() does.
    std::optional<Pkcs11Session> session;
    // Any bytes would do: the tests sign their SHA-256, whose 32 bytes are what C_Sign checks.
    uint8_t data[3] = {1, 2, 3};
};

// Another user of the library in the same process may have initialized it or logged in. These two
// codes must not stop the operation, and the closing calls are still made.
TEST_F(TokenSession, AlreadyInitializedAndAlreadyLoggedInCountAsSuccess)
{
    m.initializeRv = CKR_CRYPTOKI_ALREADY_INITIALIZED;
    m.loginRv = CKR_USER_ALREADY_LOGGED_IN;
    QByteArray key;
    imagelib::Status st;
    const std::string out = output([&] { st = session->extractPublicKey(1, 415, &key); });
    EXPECT_TRUE(st.ok) << out;
    // The 67 stored bytes come back as 64: the OCTET STRING header and the uncompressed mark are
    // gone and X || Y is left.
    EXPECT_EQ(key.toHex(), QByteArray(kGx) + kGy);
    EXPECT_EQ(m.pin, "p\xc3\xafn"); // UTF-8 bytes and their byte count

    std::vector<std::string> expected = kOpen;
    // Two C_FindObjects for one match: the first returns handle 11, the second returns none and so
    // ends the search.
    for (const char *c : {"C_FindObjectsInit", "C_FindObjects", "C_FindObjects", "C_FindObjectsFinal",
                          "C_GetAttributeValue", "C_GetAttributeValue"})
        expected.push_back(c);
    expected.insert(expected.end(), kClose.begin(), kClose.end());
    EXPECT_EQ(m.calls, expected);
    EXPECT_EQ(out, "\nPublic key search object : \n   ID      : 0x1\n   Label   : signing key\n"
                   "   Subject : -\n   State   : OK\n");
}

TEST_F(TokenSession, SigningHandsBackTheTokenSignatureAfterTheTokenVerifiedIt)
{
    QByteArray signature;
    imagelib::Status st;
    const std::string out = output([&] { st = session->generateSignature(sha256(data, sizeof data), 0x1234, &signature); });
    EXPECT_TRUE(st.ok) << out;
    // 64 bytes of 0x5A, exactly what fSign() wrote, so the signature was not converted on its way
    // back.
    EXPECT_EQ(signature, QByteArray(64, 0x5A));
    EXPECT_NE(out.find("Signing...\nPrivate key search object : \n   ID      : 0x1234\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nVerifying...\nPublic key search object : \n   ID      : 0x1234\n"), std::string::npos)
        << out;
    // Two calls make one signature: the first asks for the length, the second signs.
    EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "C_Sign"), 2);
    EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "C_Verify"), 1);
    EXPECT_TRUE(endsWith(m.calls, kClose));
}

TEST_F(TokenSession, SigningFailuresCloseTheSessionAndHandNothingBack)
{
    const struct {
        const char *name;
        CK_ULONG signatureLength;
        CK_RV signInitRv;
        CK_RV verifyRv;
        const char *line;
    } cases[] = {
        {"empty", 0, CKR_OK, CKR_OK, "Error: Signature is empty\n"},
        {"DER-sized", 70, CKR_OK, CKR_OK, "Error: token signature is 70 bytes, expected 64\n"},
        {"not confirmed", 64, CKR_OK, CKR_SIGNATURE_INVALID,
         "Error: CKR_SIGNATURE_INVALID\nSignature verification failed\n"},
        {"key refused", 64, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_OK,
         "Error: SignInit - CKR_KEY_FUNCTION_NOT_PERMITTED\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh module, since the answers set for the one before would otherwise
        // still hold.
        SetUp();
        m.signatureLength = c.signatureLength;
        m.signInitRv = c.signInitRv;
        m.verifyRv = c.verifyRv;
        // Given a value beforehand so that a failure that cleared or filled it would show.
        QByteArray signature("previous");
        imagelib::Status st;
        const std::string out = output([&] { st = session->generateSignature(sha256(data, sizeof data), 1, &signature); });
        EXPECT_FALSE(st.ok);
        // Searched for rather than compared whole, because the lines about the key search come out
        // as well.
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(signature, "previous");
        // Holds for the refused C_SignInit too: the session is open and logged in by then.
        EXPECT_TRUE(endsWith(m.calls, kClose));
    }
}

TEST_F(TokenSession, TheLastMatchingObjectIsUsed)
{
    const QByteArray other = QByteArray::fromHex("044104") + QByteArray::fromHex(kGx) +
                             QByteArray::fromHex("b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
    m.objects[21] = {CKO_PUBLIC_KEY, "second", other}; // -G: same X, negated Y
    // Both are public keys, so the search finds two hits in this order, and the second must win.
    m.matches = {11, 21};
    QByteArray key;
    const std::string out = output([&] { EXPECT_TRUE(session->extractPublicKey(1, 415, &key).ok); });
    EXPECT_NE(out.find("   Label   : second\n"), std::string::npos) << out;
    // The last 64 hex digits are the 32 bytes of Y. X is the same in both keys, so only Y tells
    // which was read.
    EXPECT_EQ(key.toHex().right(64), "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
}

TEST_F(TokenSession, SessionOpeningFailures)
{
    const struct {
        const char *name;
        // With an eight-byte CK_ULONG, 1 << 61 slot IDs would take 2^64 bytes, which wraps to 0 in
        // a 64-bit size. The count must be judged before it is multiplied.
        CK_ULONG slotCount;
        unsigned long slotIndex;
        CK_RV slotListRv;
        CK_RV loginRv;
        CK_RV logoutRv;
        const char *out;
        // The whole list and not just a tail, because what has to be undone depends on how far the
        // opening came: without a session there is neither logout nor close.
        std::vector<std::string> calls;
    } cases[] = {
        // Once Cryptoki is initialized, every failure finalizes it again.
        {"no slots", 0, 0, CKR_OK, CKR_OK, CKR_OK, "No available slots\n",
         {"C_Initialize", "C_GetFunctionList", "C_GetSlotList", "C_Finalize"}},
        // A hostile count is refused before any allocation.
        {"absurd slot count", CK_ULONG(1) << 61, 0, CKR_OK, CKR_OK, CKR_OK,
         "Error: the module reports 2305843009213693952 slots, more than the 4096 this tool accepts\n",
         {"C_Initialize", "C_GetFunctionList", "C_GetSlotList", "C_Finalize"}},
        {"slot listing fails", 2, 0, CKR_DEVICE_ERROR, CKR_OK, CKR_OK, "Error: CKR_DEVICE_ERROR\nError: CKR_DEVICE_ERROR\n",
         {"C_Initialize", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotList", "C_Finalize"}},
        {"slot index too large", 2, 2, CKR_OK, CKR_OK, CKR_OK,
         "Error: slot index 2 is out of range, the module has 2 slots\n",
         {"C_Initialize", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotList", "C_Finalize"}},
        // A wrong PIN leaves the user logged out; the failing logout does not
        // stop the close and the finalize.
        {"wrong PIN", 2, 1, CKR_OK, CKR_PIN_INCORRECT, CKR_USER_NOT_LOGGED_IN,
         "Error: CKR_PIN_INCORRECT\nError: CKR_USER_NOT_LOGGED_IN\n",
         {"C_Initialize", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotList", "C_OpenSession",
          "C_GetSessionInfo", "C_Login", "C_Logout", "C_CloseSession", "C_Finalize"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        m.slotCount = c.slotCount;
        m.slotListRv = c.slotListRv;
        m.loginRv = c.loginRv;
        m.logoutRv = c.logoutRv;
        // Builds the session again for the case's slot, after the answers are set. Its
        // initialize() must succeed even so, as these failures belong to the operation.
        onSlot(c.slotIndex);
        QByteArray key("previous");
        imagelib::Status st;
        const std::string out = output([&] { st = session->extractPublicKey(1, 415, &key); });
        EXPECT_FALSE(st.ok);
        // The heading is printed before the session is opened, so it stands in front of each
        // failure.
        EXPECT_EQ(out, "\nPublic key search object : \n" + std::string(c.out));
        EXPECT_EQ(m.calls, c.calls);
        EXPECT_EQ(key, "previous");
    }
    // The session opens on the slot at the index, not on slot ID = index.
    SetUp();
    onSlot(1);
    QByteArray key;
    output([&] { session->extractPublicKey(1, 415, &key); });
    EXPECT_EQ(m.openedSlot, 101u);
}

// A token chosen once is the one every later session goes to: by its slot
// ID, wherever the module lists it now, and never when another token is in
// that slot (the PIN is not sent).
TEST_F(TokenSession, AKeptTokenIsFoundByItsSlotAndCheckedBeforeTheLogin)
{
    // Only the index, slot ID, serial and label are filled in, to match what fGetTokenInfo()
    // answers: serial 0042 and label "short".
    Pkcs11Session::TokenSlot chosen;
    chosen.slotIndex = 0; // where it was listed when chosen
    chosen.slotId = 101;
    // Blank-padded over the full width, as the module's own record is.
    std::memset(chosen.token.serialNumber, ' ', sizeof chosen.token.serialNumber);
    std::memcpy(chosen.token.serialNumber, "0042", 4);
    std::memset(chosen.token.label, ' ', sizeof chosen.token.label);
    std::memcpy(chosen.token.label, "short", 5);
    session->keepToken(chosen);
    QByteArray key;
    output([&] { session->extractPublicKey(1, 415, &key); });
    // Index 0 holds slot 100, so opening 101 shows that the kept ID decides and not the index.
    EXPECT_EQ(m.openedSlot, 101u);
    EXPECT_FALSE(key.isEmpty());

    // The module still answers 0042, which now stands for a different token put into the same
    // slot.
    std::memcpy(chosen.token.serialNumber, "0043", 4);
    session->keepToken(chosen);
    m.calls.clear();
    // Cleared so that the 0 expected below proves that no session was opened by this second
    // attempt.
    m.openedSlot = 0;
    const std::string out = output([&] { session->extractPublicKey(1, 415, &key); });
    EXPECT_NE(out.find("Error: the token chosen (serial 0043) is no longer in slot 101"), std::string::npos) << out;
    EXPECT_EQ(m.openedSlot, 0u);
    EXPECT_TRUE(std::find(m.calls.begin(), m.calls.end(), "C_Login") == m.calls.end());
    // The refusal comes after Cryptoki was initialized, so it must be finalized all the same.
    EXPECT_EQ(m.calls.back(), "C_Finalize");
}

TEST_F(TokenSession, AFailingSearchIsStillFinishedAndClosed)
{
    m.findObjectsRv = CKR_DEVICE_REMOVED;
    QByteArray key;
    const std::string out = output([&] { EXPECT_FALSE(session->extractPublicKey(1, 415, &key).ok); });
    EXPECT_NE(out.find("Error: CKR_DEVICE_REMOVED\n"), std::string::npos) << out;
    // C_FindObjectsFinal must follow even a failed search, because PKCS#11 allows a session one
    // active search at a time.
    std::vector<std::string> tail = {"C_FindObjects", "C_FindObjectsFinal"};
    tail.insert(tail.end(), kClose.begin(), kClose.end());
    EXPECT_TRUE(endsWith(m.calls, tail));
    EXPECT_TRUE(key.isEmpty());
}

TEST_F(TokenSession, InformationDisplay)
{
    const std::string full = output([&] { EXPECT_TRUE(session->describe().ok); });
    // Compared byte for byte. The blanks are the fields' own padding, printed untrimmed: "Slot"
    // and 60 blanks fill the 64 bytes of the description.
    EXPECT_EQ(full, "+++ PKCS#11 interface +++\n\n"
                    "Library Info: \n"
                    "   Manufacturer ID    : Stand-in                        \n"
                    "   Library Description: Test module                     \n"
                    "   Library Version    : 1.0\n"
                    "   CryptoKi Version   : 2.20\n"
                    "   Slots number       : 2\n"
                    "\nSlot Info:\n"
                    "   Slot index       : 0\n"
                    "   Manufacturer ID  : Stand-in                        \n"
                    "   Description      : Slot" + std::string(60, ' ') + "\n"
                    "   Hardware version : 0.9\n"
                    "   Firmware version : 12.34\n"
                    " \n"
                    "Token Info:\n"
                    "   Manufacturer ID  : Stand-in                        \n"
                    "   Label            : short                           \n"
                    "   Model            : M1              \n"
                    "   Serial number    : 0042            \n"
                    "   PIN min lenght   : 4\n"
                    "   PIN max lenght   : 64\n"
                    "   Hardware version : 1.0\n"
                    "   Firmware version : 2.20\n");
    // Information display opens no session.
    EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "C_OpenSession"), 0);

    m.getInfoRv = CKR_FUNCTION_FAILED;
    // The library's record is asked for first, so its failure leaves nothing but the error line.
    EXPECT_EQ(output([&] { EXPECT_FALSE(session->describe().ok); }), "Error: CKR_FUNCTION_FAILED\n");

    m.getInfoRv = CKR_OK;
    m.tokenInfoRv = CKR_TOKEN_NOT_PRESENT;
    const std::string noToken = output([&] { EXPECT_FALSE(session->describe().ok); });
    // The slot was already described when the token's record failed, so those lines stay and the
    // error follows them.
    EXPECT_NE(noToken.find("   Firmware version : 12.34\nError: CKR_TOKEN_NOT_PRESENT\n"), std::string::npos) << noToken;
    EXPECT_EQ(noToken.find("Token Info:"), std::string::npos);
}


// With no observer the session says nothing, on success or failure, and
// still hands back what it found.
TEST_F(TokenSession, ASessionWithNoObserverWritesNothing)
{
    session->setObserver({});
    imagelib::TokenDescription described;
    QByteArray key, signature;
    // output() covers standard output only, so standard error is captured around it.
    testing::internal::CaptureStderr();
    const std::string out = output([&] {
        EXPECT_TRUE(session->describe(&described).ok);
        EXPECT_TRUE(session->extractPublicKey(1, 415, &key).ok);
        EXPECT_TRUE(session->generateSignature(sha256(data, sizeof data), 1, &signature).ok);
        m.loginRv = CKR_PIN_INCORRECT;
        EXPECT_FALSE(session->extractPublicKey(1, 415, &key).ok);
        // The login must work again, or the next failure would come from the PIN and not from the
        // verification.
        m.loginRv = CKR_OK;
        m.verifyRv = CKR_SIGNATURE_INVALID;
        EXPECT_FALSE(session->generateSignature(sha256(data, sizeof data), 1, &signature).ok);
    });
    EXPECT_EQ(out + testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(described.library.description, QByteArray("Test module").leftJustified(32, ' '));
    EXPECT_EQ(described.slotCount, 2u);
    EXPECT_EQ(described.slot.firmwareVersion.minor, 34u);
    EXPECT_EQ(described.token.label, QByteArray("short").leftJustified(32, ' '));
    EXPECT_EQ(described.token.maxPinLength, 64ul);
    // Still the key of the successful extraction: the later one, refused at login, did not touch
    // it.
    EXPECT_EQ(key.toHex(), QByteArray(kGx) + kGy);
}

// What a caller is handed when a token operation fails: the words image_signer
// prints, and as the cause the failing call with its return code (the first
// failure: a logout failing after a refused login is not the reason).
TEST_F(TokenSession, AFailureCarriesTheCallAndItsReturnCode)
{
    const struct {
        const char *name;
        bool sign;
        const char *message;
        const char *cause;
        // A plain function pointer is enough, since the lambdas capture nothing and change the
        // global m.
        void (*arrange)();
    } cases[] = {
        {"wrong PIN", false, "Error: Cannot extract public key from pkcs11 module !\n", "C_Login: CKR_PIN_INCORRECT",
         [] {
             m.loginRv = CKR_PIN_INCORRECT;
             m.logoutRv = CKR_USER_NOT_LOGGED_IN;
         }},
        {"slot listing", false, "Error: Cannot extract public key from pkcs11 module !\n",
         "C_GetSlotList: CKR_DEVICE_ERROR", [] { m.slotListRv = CKR_DEVICE_ERROR; }},
        {"search", false, "Error: Cannot extract public key from pkcs11 module !\n",
         "C_FindObjects: CKR_DEVICE_REMOVED", [] { m.findObjectsRv = CKR_DEVICE_REMOVED; }},
        {"no such key", false, "Error: Cannot extract public key from pkcs11 module !\n",
         "no public key object with ID 0x1 found", [] { m.matches.clear(); }},
        {"sign refused", true, "Error: Error occured while generating signature.\n",
         "C_SignInit: CKR_KEY_FUNCTION_NOT_PERMITTED", [] { m.signInitRv = CKR_KEY_FUNCTION_NOT_PERMITTED; }},
        {"not confirmed", true, "Error: Error occured while generating signature.\n",
         "C_Verify: CKR_SIGNATURE_INVALID", [] { m.verifyRv = CKR_SIGNATURE_INVALID; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Must come after SetUp(), which would wipe the answers it sets.
        c.arrange();
        imagelib::CollectingSink sink;
        session->setObserver(cli::sourcePrinter(sink));
        // One key index, 1, with position 0 as the active one. That index is the ID 0x1 named in
        // the cause for a key that is not found.
        TokenSigner signer(*session, {1}, 0);
        imagelib::PublicKeySet keys;
        QByteArray signature;
        const imagelib::Status st =
            c.sign ? signer.signDigest(sha256(data, sizeof data), &signature) : signer.publicKeys(415, &keys);
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(cli::errorText(st), c.message);
        EXPECT_EQ(pkcs11::reasonOf(st), c.cause) << sink.text().toStdString();
        // A refused PIN is told by its kind, whatever the words.
        EXPECT_EQ(st.kind == imagelib::FailureKind::Pin, QString(c.cause).contains("CKR_PIN_"));
        // mid(7) drops the seven characters of "Error: " and trimmed() the line end. What is left
        // is joined to the cause by "; " on a single line.
        EXPECT_EQ(st.oneLine(), QString(c.message).trimmed().mid(7) + "; " + c.cause);
    }
}

// Opening a token for image_signer and image_release: the load, the
// description and the login check each hand back the token's reason.
TEST_F(TokenSession, OpeningStepsHandBackTheTokensReason)
{
    imagelib::TokenOptions options;
    options.modulePath = "/nonexistent/module.so";
    Pkcs11Session fresh(options);
    imagelib::CollectingSink sink;
    fresh.setObserver(cli::sourcePrinter(sink));
    const imagelib::Status loaded = loadTokenModule(fresh);
    EXPECT_FALSE(loaded.ok);
    EXPECT_TRUE(cli::errorText(loaded).isEmpty()); // its lines are the token's, on the sink
    // Only the beginning is compared: the rest is the system loader's own wording.
    EXPECT_TRUE(pkcs11::reasonOf(loaded).startsWith("cannot load the module /nonexistent/module.so: "))
        << pkcs11::reasonOf(loaded).toStdString();
    EXPECT_NE(sink.text().indexOf("Error loading pkcs#11 module : /nonexistent/module.so"), -1);
    // Told to nobody, the failure is still to be shown by its caller.
    Pkcs11Session unobserved(options);
    EXPECT_TRUE(cli::errorText(loadTokenModule(unobserved)).startsWith("Error: cannot load the module /nonexistent/module.so: "));

    m.loginRv = CKR_PIN_INCORRECT;
    session->setObserver(cli::sourcePrinter(sink));
    const imagelib::Status login = checkTokenLogin(*session);
    EXPECT_FALSE(login.ok);
    EXPECT_EQ(pkcs11::reasonOf(login), "C_Login: CKR_PIN_INCORRECT");
    EXPECT_EQ(login.kind, imagelib::FailureKind::Pin);
    // The cause field holds the bare return code, while reasonOf() puts the name of the failing
    // call before it.
    EXPECT_EQ(login.cause, "CKR_PIN_INCORRECT");
    EXPECT_TRUE(endsWith(m.calls, kClose));

    // Brings back a login that works and a new session, which is why the observer is set again
    // below.
    SetUp();
    m.getInfoRv = CKR_GENERAL_ERROR;
    session->setObserver(cli::sourcePrinter(sink));
    EXPECT_EQ(pkcs11::reasonOf(describeToken(*session)), "C_GetInfo: CKR_GENERAL_ERROR");
}

TEST(TokenKeys, VersionTwoSignsWithEveryKeyVersionOneWithTheOneAtItsPosition)
{
    const std::vector<unsigned long> indexes = {10, 11, 12, 13, 14, 15, 16, 17};
    // Version 2 keeps all eight indexes, and position 5 stays the active one.
    const TokenKeyChoice v2 = chooseTokenKeys(2, indexes, 5);
    EXPECT_EQ(v2.keyIndexes, indexes);
    EXPECT_EQ(v2.active, 5);
    const TokenKeyChoice v1 = chooseTokenKeys(1, {0x42}, 0);
    EXPECT_EQ(v1.keyIndexes, std::vector<unsigned long>{0x42});
    EXPECT_EQ(v1.active, 0);
    // Position 3 in the list that begins at 10 is key 13. Version 1 takes that key alone.
    EXPECT_EQ(chooseTokenKeys(1, indexes, 3).keyIndexes, std::vector<unsigned long>{13});
}

// A key named by its attributes: the private keys matching are counted, and
// the public half of the one that matches is read by its CKA_ID alone.
TEST_F(TokenSession, ANamedKeyIsCountedAndOnlyASingleMatchIsRead)
{
    m.namedSearch = true;
    // A second private key with the same label, so that the name can be ambiguous. It counts only
    // in the case that lists handle 13 in matches.
    m.objects[13] = {CKO_PRIVATE_KEY, "signing key", {}};
    m.ids[12] = QByteArray::fromHex("0a0b");
    Pkcs11Session::KeyName name;
    name.hasLabel = true;
    name.label = "signing key";
    const struct {
        const char *name;
        std::vector<CK_OBJECT_HANDLE> matches;
        int count;
    } cases[] = {{"none", {11}, 0}, {"one", {11, 12}, 1}, {"two", {11, 12, 13}, 2}};
    // The cases share one session and one module. Only the logs are cleared, so the names and IDs
    // set above stay in force.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m.matches = c.matches;
        m.calls.clear();
        m.templates.clear();
        // A value the search cannot give, so a count of 0 is known to have been written.
        int count = -1;
        Pkcs11Session::KeyName found;
        QByteArray xy;
        imagelib::Status st;
        const std::string out = output([&] { st = session->findNamedKey(name, 415, &count, &found, &xy); });
        EXPECT_TRUE(st.ok) << out;
        EXPECT_EQ(count, c.count);
        EXPECT_TRUE(endsWith(m.calls, kClose));
        // The search names the class and the label, no usage flags.
        ASSERT_FALSE(m.templates.empty());
        EXPECT_EQ(m.templates[0], (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_LABEL}));
        if (c.count != 1) {
            EXPECT_TRUE(xy.isEmpty());
            // One template means one search: with no match or with two, the public half is never
            // looked for.
            EXPECT_EQ(m.templates.size(), 1u);
            continue;
        }
        EXPECT_EQ(found.id.toHex(), "0a0b");
        EXPECT_EQ(found.label, "signing key");
        EXPECT_EQ(xy.toHex(), QByteArray(kGx) + kGy);
        // Its public half: by the private key's ID and label, which tell
        // apart pairs that share an ID.
        ASSERT_EQ(m.templates.size(), 2u);
        EXPECT_EQ(m.templates[1], (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_ID, CKA_LABEL}));
    }
}

TEST_F(TokenSession, TokensAreListedWithTheirSlotIndexSkippingEmptySlots)
{
    // The slots are 100, 101 and 102, with the middle one empty. The last keeps index 2 in the
    // list and is not renumbered to 1, so the index still fits the module's own order.
    m.slotCount = 3;
    m.emptySlots = {101};
    CK_INFO library{};
    std::vector<Pkcs11Session::TokenSlot> tokens;
    ASSERT_TRUE(session->listTokens(library, tokens).ok);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].slotIndex, 0u);
    EXPECT_EQ(tokens[0].slotId, 100u);
    EXPECT_EQ(tokens[1].slotIndex, 2u);
    EXPECT_EQ(tokens[1].slotId, 102u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(tokens[1].token.serialNumber), 4), "0042");
    // Two, not three: the empty slot is passed over by its flag and its token is not asked for.
    EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "C_GetTokenInfo"), 2);
    EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "C_Login"), 0); // nothing is logged in to
    EXPECT_EQ(m.calls.back(), "C_Finalize");

    // A failing call is named, and Cryptoki is finalized all the same.
    m.calls.clear();
    m.tokenInfoRv = CKR_DEVICE_ERROR;
    imagelib::Status listed;
    // Goes through output() to keep the error line out of the test log.
    output([&] { listed = session->listTokens(library, tokens); });
    EXPECT_FALSE(listed.ok);
    EXPECT_EQ(pkcs11::reasonOf(listed), "C_GetTokenInfo: CKR_DEVICE_ERROR");
    EXPECT_EQ(m.calls.back(), "C_Finalize");
}

} // namespace
