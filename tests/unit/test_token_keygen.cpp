// TokenKeySet against an in-process stand-in module: the templates a key pair
// is made with, the refusals before anything is made, and what a failure part
// way leaves (nothing) — including the token behaviours SoftHSM2 does not show
// (a private key handed back extractable, an object that cannot be destroyed).
// The pkcs11: URIs are read back by p11-kit's own parser.
#include "crypto.h"
#include "pkcs11_session.h"
#include "status_text.h"
#include "token_keygen.h"

#include <p11-kit/uri.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char kGx[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const char kGy[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// Whole DER object identifiers: tag 06, a length byte, then the body. The P-256 form is what
// CKA_EC_PARAMS must hold byte for byte, so the tag and length belong to the expected value.
const char kP256Params[] = "06082a8648ce3d030107";
const char kBrainpoolParams[] = "06092b2403030208010108";

struct Object {
    CK_OBJECT_CLASS cls;
    QByteArray id;
    QByteArray label;
};

// One C_GenerateKeyPair call as the module saw it.
struct Generation {
    // The templates are kept as copied bytes, because the caller's attribute arrays need not
    // outlive the call. The tests read them with at(), which throws when an attribute was not
    // sent, so a missing attribute fails the test too.
    CK_MECHANISM_TYPE mechanism;
    std::map<CK_ATTRIBUTE_TYPE, QByteArray> publicTemplate;
    std::map<CK_ATTRIBUTE_TYPE, QByteArray> privateTemplate;
};

struct Module {
    int failGenerationAt = 0; // 1-based; 0: never
    CK_RV generationRv = CKR_DEVICE_MEMORY;
    bool extractable = false; // what CKA_EXTRACTABLE of a new private key reads as
    // 0 means that no destruction fails: generated handles start at 10, so none of them equals it.
    CK_OBJECT_HANDLE undestroyable = 0;
    std::map<CK_OBJECT_HANDLE, Object> objects;
    std::vector<Generation> generations;
    std::vector<CK_OBJECT_HANDLE> destroyed;
    // Names in call order, with calls that returned an error included. sessionClosed() reads the
    // end of this list.
    std::vector<std::string> calls;
    // Each pair takes two handles, the public key first: pair 1 is 10 and 11, pair 2 is 12 and 13.
    // Handles below 10 are free for objects a test puts on the token itself.
    CK_OBJECT_HANDLE nextHandle = 10;
    // State of the one search in progress: fFindObjectsInit fills it and fFindObjects uses it. A
    // second search started before the first ends would replace it.
    CK_ATTRIBUTE_TYPE searchType = 0;
    QByteArray searchValue;
    bool searched = false;
};
Module m;

// Logs the call and passes the result through, so an entry point can do both in its return
// statement, on failure as on success.
CK_RV record(const char *name, CK_RV rv = CKR_OK)
{
    m.calls.push_back(name);
    return rv;
}

// Copies a template into a map by attribute type, with the bytes and not the pointers. Should a
// type occur twice in the template, the later value stays.
std::map<CK_ATTRIBUTE_TYPE, QByteArray> attributes(CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    std::map<CK_ATTRIBUTE_TYPE, QByteArray> out;
    for (CK_ULONG i = 0; i < n; ++i)
        out[t[i].type] = QByteArray(static_cast<const char *>(t[i].pValue), static_cast<int>(t[i].ulValueLen));
    return out;
}

CK_RV fInitialize(void *) { return record("C_Initialize"); }
CK_RV fFinalize(void *) { return record("C_Finalize"); }
// Follows the PKCS#11 convention of two calls: with a null list only the number of slots is given,
// with a list the ID is written as well. The one slot has ID 100, a value that cannot be mistaken
// for its index 0.
CK_RV fGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (list != nullptr)
        list[0] = 100;
    *count = 1;
    return record("C_GetSlotList");
}
CK_RV fGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    std::memset(info, 0, sizeof *info);
    // PKCS#11 text fields are padded with blanks and carry no terminating NUL, so the whole field
    // is blanked before the label goes in.
    std::memset(info->label, ' ', sizeof info->label);
    // The semicolon, the blank and the two-byte character all have to be percent-encoded in a
    // pkcs11: URI. The first test expects this label back as lab%3B1%20%C3%A9.
    const char label[] = "lab;1 \xc3\xa9"; // "lab;1 é"
    // The size less one leaves out the literal's NUL, which would otherwise become part of the
    // label.
    std::memcpy(info->label, label, sizeof label - 1);
    return record("C_GetTokenInfo", slot == 100 ? CKR_OK : CKR_SLOT_ID_INVALID);
}
CK_RV fOpenSession(CK_SLOT_ID, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    *session = 7;
    return record("C_OpenSession");
}
CK_RV fCloseSession(CK_SESSION_HANDLE) { return record("C_CloseSession"); }
// Leads from the session back to slot 100, the one slot for which fGetTokenInfo returns CKR_OK.
CK_RV fGetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info)
{
    info->slotID = 100;
    return record("C_GetSessionInfo");
}
CK_RV fLogin(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return record("C_Login"); }
CK_RV fLogout(CK_SESSION_HANDLE) { return record("C_Logout"); }

// Accepts a template of exactly one attribute, so a search narrowed by class as well would get
// CKR_ARGUMENTS_BAD. The value is copied because the matching happens later, in fFindObjects.
CK_RV fFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    if (n != 1)
        return record("C_FindObjectsInit", CKR_ARGUMENTS_BAD);
    m.searchType = t[0].type;
    m.searchValue = QByteArray(static_cast<const char *>(t[0].pValue), static_cast<int>(t[0].ulValueLen));
    m.searched = false;
    return record("C_FindObjectsInit");
}
// The first call after fFindObjectsInit returns the matches in handle order, up to the room given.
// The next call returns a count of 0, which is how a caller's loop learns that the search has
// ended.
CK_RV fFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR found, CK_ULONG room, CK_ULONG_PTR count)
{
    *count = 0;
    if (!m.searched) {
        for (const auto &[handle, object] : m.objects) {
            // A search type other than CKA_ID is compared with the label.
            const QByteArray &value = m.searchType == CKA_ID ? object.id : object.label;
            if (value == m.searchValue && *count < room)
                found[(*count)++] = handle;
        }
        m.searched = true;
    }
    return record("C_FindObjects");
}
CK_RV fFindObjectsFinal(CK_SESSION_HANDLE) { return record("C_FindObjectsFinal"); }

CK_RV fGenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR pub, CK_ULONG pubCount,
                       CK_ATTRIBUTE_PTR prv, CK_ULONG prvCount, CK_OBJECT_HANDLE_PTR pubHandle,
                       CK_OBJECT_HANDLE_PTR prvHandle)
{
    // Logged before the outcome is decided, so a refused generation counts too. With
    // failGenerationAt 3 the third call is the one refused, and by then handles 10 to 13 exist.
    m.generations.push_back({mechanism->mechanism, attributes(pub, pubCount), attributes(prv, prvCount)});
    if (static_cast<int>(m.generations.size()) == m.failGenerationAt)
        return record("C_GenerateKeyPair", m.generationRv);
    const Generation &g = m.generations.back();
    *pubHandle = m.nextHandle++;
    *prvHandle = m.nextHandle++;
    // Objects are added after the refusal above, so a failed call leaves nothing on the token. The
    // ID and label come from each key's own template; at() throws if either was not sent.
    m.objects[*pubHandle] = {CKO_PUBLIC_KEY, g.publicTemplate.at(CKA_ID), g.publicTemplate.at(CKA_LABEL)};
    m.objects[*prvHandle] = {CKO_PRIVATE_KEY, g.privateTemplate.at(CKA_ID), g.privateTemplate.at(CKA_LABEL)};
    return record("C_GenerateKeyPair");
}

// Serves both steps of a PKCS#11 read: a null pValue asks for the length, and a buffer gets the
// bytes if it is large enough. A type not listed here reads as an empty value.
CK_RV fGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    if (m.objects.count(handle) == 0)
        return record("C_GetAttributeValue", CKR_OBJECT_HANDLE_INVALID);
    for (CK_ULONG i = 0; i < count; ++i) {
        QByteArray value;
        // The point as a DER OCTET STRING: tag 04, length 41 hex (65 bytes), then 04 for an
        // uncompressed point and the two 32-byte coordinates, 67 bytes in all.
        if (attrs[i].type == CKA_EC_POINT)
            value = QByteArray::fromHex(QByteArray("044104") + kGx + kGy);
        else if (attrs[i].type == CKA_SENSITIVE)
            value = QByteArray(1, CK_TRUE);
        else if (attrs[i].type == CKA_EXTRACTABLE)
            value = QByteArray(1, m.extractable ? CK_TRUE : CK_FALSE);
        if (attrs[i].pValue != nullptr) {
            if (attrs[i].ulValueLen < static_cast<CK_ULONG>(value.size()))
                return record("C_GetAttributeValue", CKR_BUFFER_TOO_SMALL);
            std::memcpy(attrs[i].pValue, value.constData(), static_cast<size_t>(value.size()));
        }
        // Set in both steps, so that after a copy the caller sees the true length and not the room
        // it offered.
        attrs[i].ulValueLen = static_cast<CK_ULONG>(value.size());
    }
    return record("C_GetAttributeValue");
}

// The refused handle is turned away before anything changes: its object stays in m.objects and the
// handle does not enter m.destroyed. That is how the tests count what is left on the token.
CK_RV fDestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle)
{
    if (handle == m.undestroyable)
        return record("C_DestroyObject", CKR_DEVICE_ERROR);
    m.destroyed.push_back(handle);
    m.objects.erase(handle);
    return record("C_DestroyObject");
}

CK_FUNCTION_LIST functions()
{
    CK_FUNCTION_LIST f{};
    f.C_Initialize = fInitialize;
    f.C_Finalize = fFinalize;
    f.C_GetSlotList = fGetSlotList;
    f.C_GetTokenInfo = fGetTokenInfo;
    f.C_OpenSession = fOpenSession;
    f.C_CloseSession = fCloseSession;
    f.C_GetSessionInfo = fGetSessionInfo;
    f.C_Login = fLogin;
    f.C_Logout = fLogout;
    f.C_FindObjectsInit = fFindObjectsInit;
    f.C_FindObjects = fFindObjects;
    f.C_FindObjectsFinal = fFindObjectsFinal;
    f.C_GenerateKeyPair = fGenerateKeyPair;
    f.C_GetAttributeValue = fGetAttributeValue;
    f.C_DestroyObject = fDestroyObject;
    return f;
}
// Has static storage because fGetFunctionList hands out its address, which must stay valid for as
// long as a session uses it.
CK_FUNCTION_LIST table = functions();
CK_RV fGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    *list = &table;
    return CKR_OK;
}

// Key indexes 0 to 7 with labels k00 to k07. Positions in messages count from 1, so index 2 is
// reported as key 3 of 8, with ID 0x2 and label "k02".
std::vector<tokenkeys::KeyRequest> eightKeys()
{
    std::vector<tokenkeys::KeyRequest> keys;
    for (unsigned long i = 0; i < 8; ++i)
        keys.push_back({i, QStringLiteral("k0%1").arg(i)});
    return keys;
}

// How the token's run ended: the last calls of a closed session.
bool sessionClosed()
{
    const size_t n = m.calls.size();
    // The size test comes first because n is unsigned, and n - 3 would wrap round on a short list.
    // Any call after C_Finalize, or another order of the three, makes this false.
    return n >= 3 && m.calls[n - 3] == "C_Logout" && m.calls[n - 2] == "C_CloseSession" && m.calls[n - 1] == "C_Finalize";
}

class TokenKeyMaking : public ::testing::Test {
protected:
    void SetUp() override
    {
        m = Module();
        token.setSink(sink);
        token.useEntryPoints(fInitialize, fGetFunctionList);
        token.pin().copy(QByteArray("1234"));
    }
    imagelib::CollectingSink sink;
    Pkcs11Session token;
};

TEST_F(TokenKeyMaking, AKeyPairIsAskedForSensitiveNeverExtractableWithTheUsageTheSignerSearchesFor)
{
    // PKCS#11 booleans are a single byte, so a template value of any other length would not
    // compare equal.
    const QByteArray yes(1, CK_TRUE), no(1, CK_FALSE);
    tokenkeys::TokenKeySet set(token);
    ASSERT_TRUE(set.open().ok);
    ASSERT_TRUE(set.make(kNidPrime256v1, {{255, QStringLiteral("fw-00")}}).ok);
    ASSERT_EQ(m.generations.size(), 1u);
    const Generation &g = m.generations[0];
    EXPECT_EQ(g.mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_EC_KEY_PAIR_GEN));
    // The ID is the signer's own form of the key index: 255 is 00 FF.
    EXPECT_EQ(g.privateTemplate.at(CKA_ID), QByteArray::fromHex("00ff"));
    EXPECT_EQ(g.privateTemplate.at(CKA_ID), keyIdentifier(255));
    EXPECT_EQ(g.publicTemplate.at(CKA_ID), keyIdentifier(255));
    EXPECT_EQ(g.publicTemplate.at(CKA_LABEL), QByteArray("fw-00"));
    EXPECT_EQ(g.publicTemplate.at(CKA_EC_PARAMS), QByteArray::fromHex(kP256Params));
    for (CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE, CKA_SIGN, CKA_UNWRAP})
        EXPECT_EQ(g.privateTemplate.at(type), yes) << "private attribute 0x" << std::hex << type;
    EXPECT_EQ(g.privateTemplate.at(CKA_EXTRACTABLE), no);
    for (CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_VERIFY, CKA_WRAP, CKA_ENCRYPT})
        EXPECT_EQ(g.publicTemplate.at(type), yes) << "public attribute 0x" << std::hex << type;

    ASSERT_EQ(set.keys().size(), 1u);
    EXPECT_EQ(set.keys()[0].xy, QByteArray::fromHex(QByteArray(kGx) + kGy));
    // The ID has each byte percent-encoded, 00 FF becoming %00%FF, while the plain label fw-00
    // stays as it is.
    EXPECT_EQ(set.keys()[0].uri,
              QStringLiteral("pkcs11:token=lab%3B1%20%C3%A9;id=%00%FF;object=fw-00;type=private"));
    // The set is still alive in the checks that follow, so it is keep() itself, not the
    // destructor, that must log out and close the session with both objects left in place.
    ASSERT_TRUE(set.keep().ok);
    EXPECT_TRUE(sessionClosed());
    EXPECT_EQ(m.objects.size(), 2u);
    EXPECT_TRUE(m.destroyed.empty());
}

TEST_F(TokenKeyMaking, KeysNotKeptAreDestroyedWhenTheSetEnds)
{
    {
        // The inner scope ends the set before the checks. All eight pairs were made and keep() was
        // not called, so the destructor has to destroy 16 objects and close the session.
        tokenkeys::TokenKeySet set(token);
        ASSERT_TRUE(set.open().ok);
        ASSERT_TRUE(set.make(kNidPrime256v1, eightKeys()).ok);
        EXPECT_EQ(m.objects.size(), 16u);
    }
    EXPECT_TRUE(m.objects.empty());
    EXPECT_EQ(m.destroyed.size(), 16u);
    EXPECT_TRUE(sessionClosed());
}

TEST_F(TokenKeyMaking, AFailurePartWayDestroysEveryObjectMadeAndNamesTheKey)
{
    const struct {
        const char *name;
        int failAt;
        bool extractable;
        // Handle 12 is the public key of the second pair. When the third generation fails, 10, 11
        // and 13 can be destroyed and 12 cannot, which leaves one object. The extractable case
        // differs: its generation succeeds, and the pair is given up after its attributes are
        // read.
        CK_OBJECT_HANDLE undestroyable;
        // Compared as the beginning of the error text. Messages ending in a line break also show
        // that no further clause follows on that line; the last case stops at the handle.
        const char *message;
        size_t left; // objects left on the token
    } cases[] = {
        {"the token is full at the third key", 3, false, 0,
         "Error: key 3 of 8 (ID 0x2, label \"k02\") was not made: C_GenerateKeyPair: CKR_DEVICE_MEMORY; the 2 key "
         "pairs made before it were destroyed\n",
         0},
        {"the first key fails", 1, false, 0,
         "Error: key 1 of 8 (ID 0x0, label \"k00\") was not made: C_GenerateKeyPair: CKR_DEVICE_MEMORY\n", 0},
        {"the token hands back an extractable key", 0, true, 0,
         "Error: key 1 of 8 (ID 0x0, label \"k00\") was not made: the token made its private key extractable, so "
         "the pair is not kept\n",
         0},
        {"an object cannot be destroyed", 3, false, 12,
         "Error: key 3 of 8 (ID 0x2, label \"k02\") was not made: C_GenerateKeyPair: CKR_DEVICE_MEMORY; the key "
         "objects made could not all be destroyed: C_DestroyObject: CKR_DEVICE_ERROR (object handle 12)",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m = Module();
        m.failGenerationAt = c.failAt;
        m.extractable = c.extractable;
        m.undestroyable = c.undestroyable;
        tokenkeys::TokenKeySet set(token);
        ASSERT_TRUE(set.open().ok);
        const imagelib::Status made = set.make(kNidPrime256v1, eightKeys());
        EXPECT_FALSE(made.ok);
        // strlen counts bytes and left() counts characters; the two agree because these messages
        // are plain ASCII.
        EXPECT_EQ(cli::errorText(made).left(static_cast<int>(std::strlen(c.message))), QString::fromUtf8(c.message));
        EXPECT_EQ(m.objects.size(), c.left);
        EXPECT_TRUE(set.keys().empty());
        // This holds for handle 12 as well: after the failed make() the set no longer tracks that
        // object, so discard() succeeds while it is still on the token.
        EXPECT_TRUE(set.discard().ok); // nothing is left to destroy; the session closes
        EXPECT_TRUE(sessionClosed());
    }
}

TEST_F(TokenKeyMaking, ClashesAreRefusedBeforeAnyKeyIsMade)
{
    const struct {
        const char *name;
        // In the first two cases this object causes the refusal. In the last two its ID and label
        // match no request, so the refusal must come from the requests themselves. The first case
        // also shows that key index 0 has four zero bytes as its ID.
        Object existing;
        std::vector<tokenkeys::KeyRequest> requests;
        const char *message;
    } cases[] = {
        {"an object with the ID", {CKO_CERTIFICATE, QByteArray::fromHex("00000000"), "cert"}, eightKeys(),
         "Error: the token already holds 1 object with ID 0x0 (CKA_ID 00 00 00 00): no key was made"},
        {"an object with the label", {CKO_DATA, QByteArray("\x99"), "k05"}, eightKeys(),
         "Error: the token already holds 1 object labelled \"k05\": no key was made"},
        {"one key index twice", {CKO_DATA, QByteArray("\x99"), "x"}, {{0x12, "a"}, {0x12, "b"}},
         "Error: key index 0x12 is given twice"},
        {"one label twice", {CKO_DATA, QByteArray("\x99"), "x"}, {{1, "a"}, {2, "a"}},
         "Error: the label \"a\" is given to two keys"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m = Module();
        m.objects[1] = c.existing;
        tokenkeys::TokenKeySet set(token);
        ASSERT_TRUE(set.open().ok);
        // checkFree() is called without make(), so the empty generation log shows that it looks
        // for clashes and creates nothing.
        const imagelib::Status free = set.checkFree(c.requests);
        EXPECT_FALSE(free.ok);
        EXPECT_TRUE(cli::errorText(free).startsWith(QString::fromUtf8(c.message))) << cli::errorText(free).toStdString();
        EXPECT_TRUE(m.generations.empty());
    }
}

// A curve that is not supported is told by an empty result, not by an error.
TEST(TokenKeyCurves, CurveParametersAreTheNamedCurveOids)
{
    EXPECT_EQ(tokenkeys::curveParameters(kNidPrime256v1), QByteArray::fromHex(kP256Params));
    EXPECT_EQ(tokenkeys::curveParameters(kNidBrainpoolP256t1), QByteArray::fromHex(kBrainpoolParams));
    EXPECT_TRUE(tokenkeys::curveParameters(715).isEmpty()); // secp384r1: not a curve of the images
}

// Reads a URI back with p11-kit: the token label, the ID bytes and the object label.
struct ParsedUri {
    // Starts as an error code, so a result that was not filled in cannot pass for P11_KIT_URI_OK.
    int result = P11_KIT_URI_UNEXPECTED;
    QByteArray token;
    QByteArray id;
    QByteArray object;
    bool privateClass = false;
};

// Copies what it needs out of the p11-kit object before freeing it, since the returned pointers
// belong to that object. An attribute the URI lacks comes back null and leaves its field empty.
ParsedUri parse(const QString &uri)
{
    ParsedUri parsed;
    P11KitUri *p = p11_kit_uri_new();
    parsed.result = p11_kit_uri_parse(uri.toUtf8().constData(), P11_KIT_URI_FOR_ANY, p);
    if (parsed.result == P11_KIT_URI_OK) {
        const CK_TOKEN_INFO *info = p11_kit_uri_get_token_info(p);
        parsed.token = QByteArray(reinterpret_cast<const char *>(info->label), sizeof info->label);
        // p11-kit gives the label as a fixed field padded with blanks. Trimming them means that a
        // label which itself ends in a blank would not compare equal.
        while (parsed.token.endsWith(' '))
            parsed.token.chop(1);
        if (const CK_ATTRIBUTE *id = p11_kit_uri_get_attribute(p, CKA_ID))
            parsed.id = QByteArray(static_cast<const char *>(id->pValue), static_cast<int>(id->ulValueLen));
        if (const CK_ATTRIBUTE *label = p11_kit_uri_get_attribute(p, CKA_LABEL))
            parsed.object = QByteArray(static_cast<const char *>(label->pValue), static_cast<int>(label->ulValueLen));
        if (const CK_ATTRIBUTE *cls = p11_kit_uri_get_attribute(p, CKA_CLASS))
            parsed.privateClass = *static_cast<const CK_OBJECT_CLASS *>(cls->pValue) == CKO_PRIVATE_KEY;
    }
    p11_kit_uri_free(p);
    return parsed;
}

TEST(TokenKeyUri, EveryLabelReadsBackWhole)
{
    // The second row has characters that must be escaped in a token label, while = and & stay
    // plain in the object label. The third has punctuation that stays plain. ID bytes are escaped
    // throughout, even 11 hex.
    const struct {
        const char *tokenLabel;
        QByteArray id;
        const char *label;
        const char *uri;
    } cases[] = {
        {"firmware signing", QByteArray::fromHex("11"), "bp-00",
         "pkcs11:token=firmware%20signing;id=%11;object=bp-00;type=private"},
        {"a;b/c?d%e#f", QByteArray::fromHex("00000000"), "k=1&2",
         "pkcs11:token=a%3Bb%2Fc%3Fd%25e%23f;id=%00%00%00%00;object=k=1&2;type=private"},
        {"ok-._~:[]@!$'()*+,", QByteArray::fromHex("00ffff"), "caf\xc3\xa9 00",
         "pkcs11:token=ok-._~:[]@!$'()*+,;id=%00%FF%FF;object=caf%C3%A9%2000;type=private"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        const QString uri =
            tokenkeys::privateKeyUri(QString::fromUtf8(c.tokenLabel), c.id, QString::fromUtf8(c.label));
        // The exact text fixes which characters are escaped; reading it back then shows that
        // another implementation recovers the same values. Either check alone could miss an error
        // in the other.
        EXPECT_EQ(uri, QString::fromUtf8(c.uri));
        const ParsedUri parsed = parse(uri);
        ASSERT_EQ(parsed.result, P11_KIT_URI_OK);
        EXPECT_EQ(parsed.token, QByteArray(c.tokenLabel));
        EXPECT_EQ(parsed.id, c.id);
        EXPECT_EQ(parsed.object, QByteArray(c.label));
        EXPECT_TRUE(parsed.privateClass);
    }
}

} // namespace
