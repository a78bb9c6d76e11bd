// Token access through a PKCS#11 module. C_Initialize and C_GetFunctionList are
// resolved by name; every other Cryptoki function is called through the
// module's function list. Each token operation runs one complete cycle of its
// own: initialize, open a read-write session, log in, work, log out, close,
// finalize. All text goes to the object's sink as plain lines.
#include "spkcs11.h"

#include "ckr_names.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "image_layout.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Upper bound for an attribute or signature length reported by a module: a
// larger figure is a broken module, not a key.
constexpr CK_ULONG kMaxValueLength = 1 << 20;

using OctetString = ossl::Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

using Sink = imagelib::MessageSink;

// The length goes along, so a token's bytes pass through even where one is zero; the overload for
// const char * stops at the first zero.
void printLine(Sink &out, const std::string &text) { out.line(QByteArray(text.data(), static_cast<int>(text.size()))); }
void printLine(Sink &out, const char *text) { out.line(QByteArray(text)); }
void printLine(Sink &out, const QString &text) { out.line(text); }


// A Cryptoki code as the int status of the operations (never 0 for a failure).
int status(CK_RV rv)
{
    // CK_RV is an unsigned long and can exceed an int. CKR_VENDOR_DEFINED, 0x80000000, becomes -1,
    // while smaller codes keep their number.
    if (rv == CKR_OK)
        return 0;
    return rv > static_cast<CK_RV>(INT_MAX) ? -1 : static_cast<int>(rv);
}

// A blank-padded text field of a Cryptoki record, over its full width.
template <size_t N>
std::string field(const unsigned char (&text)[N])
{
    // Cryptoki pads these fields with blanks and puts no zero at the end, so the length has to
    // come from the array type. Printing keeps the padding.
    return std::string(reinterpret_cast<const char *>(text), N);
}

std::string version(const CK_VERSION &v)
{
    // The parts are bytes and must be widened first to print as numbers: major 2 and minor 40 give
    // "2.40".
    return std::to_string(static_cast<unsigned>(v.major)) + "." + std::to_string(static_cast<unsigned>(v.minor));
}

// "   Label   : " / "   Subject : " followed by the attribute bytes, or "-".
void printValueLine(Sink &out, const char *heading, const QByteArray &value)
{
    std::string text(heading);
    if (value.isEmpty())
        text += "-";
    else
        text.append(value.constData(), static_cast<size_t>(value.size()));
    printLine(out, text);
}

// One session cycle: the constructor opens and logs in, close() (or the
// destructor, on every other path) logs out, closes and finalizes.
class SessionCycle {
public:
    // After a failed openSession, open_ is false and close() makes no Cryptoki calls: openSession
    // finalizes by itself when it fails past the initialization.
    explicit SessionCycle(sPKCS11 &token) : token_(token), open_(token.openSession() == 0) {}
    ~SessionCycle() { close(); }
    SessionCycle(const SessionCycle &) = delete;
    SessionCycle &operator=(const SessionCycle &) = delete;

    bool isOpen() const { return open_; }
    // 0 when everything was closed (or nothing was open), 1 at the first failing step.
    int close()
    {
        if (!open_)
            return 0;
        // Cleared before the calls, so the destructor does not log out and finalize a second time
        // after an explicit close(), even one that reported a failure.
        open_ = false;
        return token_.closeSession();
    }

private:
    // Held by reference: the token object must outlive the cycle.
    sPKCS11 &token_;
    bool open_;
};

// Search template of the public or private key of a key identifier, or of
// a key named by its attributes.
struct KeyTemplate {
    // The attributes below point into these members, so the template has to stay alive and in
    // place while a search is started from it. That is also why copying is deleted: a copy's
    // pointers would still lead to the first object.
    CK_OBJECT_CLASS objectClass;
    QByteArray id;
    QByteArray label;
    CK_BBOOL yes = CK_TRUE; // value of every TRUE attribute
    // Room for the larger case: the constructor for a key index fills five entries, the one for a
    // named key one to three.
    CK_ATTRIBUTE attributes[5];
    CK_ULONG count = 0;

    // A key index's key: its CKA_ID and the usage flags the signer asks for.
    KeyTemplate(CK_OBJECT_CLASS cls, const QByteArray &keyId) : objectClass(cls), id(keyId)
    {
        const bool isPublic = cls == CKO_PUBLIC_KEY;
        attributes[0] = {CKA_CLASS, &objectClass, sizeof objectClass};
        // The non-const data() gives id a buffer of its own if it still shares one with keyId, so
        // the pointer stays valid after the caller's array is gone.
        attributes[1] = {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())};
        // A public key must allow verifying, wrapping and encrypting; a private one must be marked
        // private and allow signing and unwrapping. An object with the right ID but without one of
        // these flags is not found.
        attributes[2] = {isPublic ? CKA_VERIFY : CKA_PRIVATE, &yes, sizeof yes};
        attributes[3] = {isPublic ? CKA_WRAP : CKA_SIGN, &yes, sizeof yes};
        attributes[4] = {isPublic ? CKA_ENCRYPT : CKA_UNWRAP, &yes, sizeof yes};
        count = 5;
    }
    // A named key: its class, and the CKA_ID and CKA_LABEL the name gives.
    KeyTemplate(CK_OBJECT_CLASS cls, const sPKCS11::KeyName &name) : objectClass(cls), id(name.id), label(name.label)
    {
        // The class is the one condition set in every case. A name with neither ID nor label
        // therefore matches each object of that class visible in the session, and findNamedKey
        // relies on its count to notice several matches.
        attributes[count++] = {CKA_CLASS, &objectClass, sizeof objectClass};
        if (name.hasId)
            attributes[count++] = {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())};
        if (name.hasLabel)
            attributes[count++] = {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())};
    }
    KeyTemplate(const KeyTemplate &) = delete;
    KeyTemplate &operator=(const KeyTemplate &) = delete;
};

// Upper bound for the objects one search collects: a token that returns
// more for one key name is broken, not a choice of keys.
constexpr size_t kMaxMatches = 1024;

// Runs the search; handle is the last object the module returns, or
// CK_INVALID_HANDLE when none matches, and all (when given) every one of
// them. C_FindObjectsFinal follows every successful C_FindObjectsInit.
// Failures are printed; the code is returned.
CK_RV findObject(sPKCS11 &token, KeyTemplate &tmpl, CK_OBJECT_HANDLE &handle,
                 std::vector<CK_OBJECT_HANDLE> *all = nullptr)
{
    // Needs an open session. No match is not an error: the result is CKR_OK with an invalid handle
    // or an empty list, and callers test for that separately.
    CK_FUNCTION_LIST_PTR f = token.functionList;
    handle = CK_INVALID_HANDLE;
    CK_RV rv = f->C_FindObjectsInit(token.session, tmpl.attributes, tmpl.count);
    if (rv != CKR_OK) {
        token.fail("C_FindObjectsInit", rv);
        return rv;
    }
    size_t seen = 0;
    for (;;) {
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        // One handle is requested per call; a count of 0 with CKR_OK marks the end of the search.
        rv = f->C_FindObjects(token.session, &found, 1, &count);
        if (rv != CKR_OK) {
            token.fail("C_FindObjects", rv);
            break;
        }
        if (count == 0)
            break;
        handle = found;
        if (all != nullptr && all->size() < kMaxMatches)
            all->push_back(found);
        // A module that never ends its search is broken: stop asking.
        if (++seen > kMaxMatches) {
            rv = CKR_GENERAL_ERROR;
            token.fail("C_FindObjects", rv);
            break;
        }
    }
    // Also runs after a failed C_FindObjects, because a session with a search still active refuses
    // to start the next one. The error of the search takes precedence over one from this call.
    const CK_RV final = f->C_FindObjectsFinal(token.session);
    if (rv != CKR_OK)
        return rv;
    if (final != CKR_OK)
        token.fail("C_FindObjectsFinal", final);
    return final;
}

// Reads the attributes in two passes (lengths, then values). Failures are
// printed; the code is returned.
CK_RV readAttributes(sPKCS11 &token, CK_OBJECT_HANDLE handle, std::initializer_list<CK_ATTRIBUTE_TYPE> types,
                     std::vector<QByteArray> &values)
{
    // The values come back in the order of types, so callers address them by position. An
    // attribute the object lacks makes the call fail, and the whole read with it.
    std::vector<CK_ATTRIBUTE> attrs;
    for (CK_ATTRIBUTE_TYPE type : types)
        attrs.push_back({type, nullptr, 0});
    const CK_ULONG count = static_cast<CK_ULONG>(attrs.size());
    // With null value pointers the module fills in just the lengths.
    CK_RV rv = token.functionList->C_GetAttributeValue(token.session, handle, attrs.data(), count);
    if (rv != CKR_OK) {
        token.fail("C_GetAttributeValue", rv);
        return rv;
    }
    values.assign(attrs.size(), QByteArray());
    for (size_t i = 0; i < attrs.size(); ++i) {
        // Checked before the resize, which takes an int. Cryptoki reports a length it cannot give
        // as CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG.
        if (attrs[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || attrs[i].ulValueLen > kMaxValueLength) {
            token.failLine(QString("Error: token attribute 0x%1 has an unusable length").arg(attrs[i].type, 0, 16));
            return CKR_FUNCTION_FAILED;
        }
        values[i].resize(static_cast<int>(attrs[i].ulValueLen));
        // Taken after the resize, which may move the buffer. The array must not change size again
        // until the second call has written into it.
        attrs[i].pValue = values[i].data();
    }
    rv = token.functionList->C_GetAttributeValue(token.session, handle, attrs.data(), count);
    if (rv != CKR_OK) {
        token.fail("C_GetAttributeValue", rv);
        return rv;
    }
    // The second call may report fewer bytes than the first; the unused tail is cut off.
    for (size_t i = 0; i < attrs.size(); ++i)
        values[i].truncate(static_cast<int>(attrs[i].ulValueLen));
    return CKR_OK;
}

// Public key binary form (X || Y) of a token key from its CKA_EC_PARAMS and
// CKA_EC_POINT, on the caller's curve. Prints the reason and returns false
// when the key does not give exactly 64 bytes on that curve.
bool tokenPublicKey(sPKCS11 &token, const QByteArray &ecPoint, const QByteArray &ecParams, int curveNid, const QString &idText,
                    QByteArray &xy)
{
    const QString prefix = "Error: token public key with ID 0x" + idText;
    // curveGroupName returns null for a curve it does not support. Both callers refuse such a NID
    // before they open a session, so the name is usable here.
    const char *selected = curveGroupName(curveNid);

    const auto *p = reinterpret_cast<const unsigned char *>(ecPoint.constData());
    // d2i moves p past what it decoded, so p must end exactly at the end of the value; trailing
    // bytes count as malformed. An uncompressed point on a 256-bit curve takes 67 bytes here: tag
    // 04, length 41 hex, then 65 bytes of point.
    OctetString octets(d2i_ASN1_OCTET_STRING(nullptr, &p, ecPoint.size()));
    if (!octets || p != reinterpret_cast<const unsigned char *>(ecPoint.constData()) + ecPoint.size()) {
        token.failLine(prefix + " has no DER-encoded EC point");
        return false;
    }
    const QByteArray point(reinterpret_cast<const char *>(ASN1_STRING_get0_data(octets.get())),
                           ASN1_STRING_length(octets.get()));

    QString reason;
    ossl::PKey key = publicKeyFromPoint(ecParams, point, reason);
    if (!key) {
        token.failLine(prefix + ": " + reason);
        return false;
    }
    char group[64] = {};
    size_t groupLength = 0;
    // The key was built from the token's own curve parameters, so its group has to be compared
    // with the curve the caller selected. If the name cannot be read, group stays empty and the
    // key is refused too.
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        QString::fromLatin1(group) != QString::fromLatin1(selected)) {
        token.failLine(prefix + " is on " + QString::fromLatin1(group) + ", not on " + QString::fromLatin1(selected));
        return false;
    }
    EC_Crypto curve(token.sink(), curveNid);
    // xy may already have been written when this fails, so callers pass a local array and hand it
    // on after success.
    if (curve.GetPubKeyBin(key.get(), xy) != 1 || xy.size() != static_cast<int>(layout::kPublicKeySize)) {
        token.failLine(prefix + " does not give a 64-byte public key");
        return false;
    }
    return true;
}

// The slot index counts in the module's list of all slots, from 0.
bool slotIndexInRange(sPKCS11 &token, unsigned long slotIndex, size_t slotCount)
{
    // With 3 slots the valid indexes are 0 to 2. Callers run this before they index the slot list.
    if (slotIndex < slotCount)
        return true;
    token.failLine(QString("Error: slot index %1 is out of range, the module has %2 slots")
                  .arg(static_cast<qulonglong>(slotIndex))
                  .arg(static_cast<qulonglong>(slotCount)));
    return false;
}


} // namespace

QByteArray keyIdentifier(unsigned long keyIndex)
{
    // The bounds sit one below the powers of 256, so 254 takes one byte and 255 takes two, 00 FF.
    // Index 0 and values from 16777215 up take four bytes. The length matters because a token
    // compares CKA_ID byte for byte.
    int length = 4;
    if (keyIndex >= 1 && keyIndex <= 254)
        length = 1;
    else if (keyIndex >= 255 && keyIndex <= 65534)
        length = 2;
    else if (keyIndex >= 65535 && keyIndex <= 16777214)
        length = 3;
    const uint32_t value = static_cast<uint32_t>(keyIndex & 0xFFFFFFFFUL);
    QByteArray id(length, '\0');
    // Big-endian: the lowest byte goes last, so 300, which is 012C hex, becomes 01 2C.
    for (int i = 0; i < length; ++i)
        id[length - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return id;
}

QString keyIndexHex(unsigned long keyIndex)
{
    // Lower case and without padding, unlike the identifier's bytes: 255 is shown as ff while the
    // search uses 00 FF.
    return QString::number(static_cast<qulonglong>(keyIndex), 16);
}

void sPKCS11::note(const QString &reason, const QString &call)
{
    // The first reason stays. Cleanup after a failure often fails as well, and its errors must not
    // replace the cause; they are still printed.
    if (failureWhat_.isEmpty()) {
        failureWhat_ = reason;
        failureCall_ = call;
    }
}

void sPKCS11::fail(const char *call, CK_RV rv)
{
    // Prints the error and records the same name together with the call, so the sink and the kept
    // reason agree.
    const std::string name = displayPKCS11Error(rv);
    printLine(sink(), "Error: " + name);
    note(QString::fromStdString(name), QString::fromLatin1(call));
}

void sPKCS11::failLine(const QString &line, const char *call)
{
    printLine(sink(), line);
    QString text = line.trimmed();
    // The screen line keeps its prefix while the kept reason drops these 7 characters: "Error:
    // Signature is empty" is kept as "Signature is empty". Lines without the prefix are kept whole
    // apart from surrounding blanks.
    if (text.startsWith(QLatin1String("Error: ")))
        text.remove(0, 7);
    note(text, QString::fromLatin1(call));
}

int sPKCS11::loadPkcs11Module(const char *path)
{
    Sink &out = sink();
    void *library = dlopen(path, RTLD_LAZY);
    if (library == nullptr) {
        printLine(out, std::string("Error loading pkcs#11 module : ") + path);
        // dlerror describes the latest failure and may return null, so the pointer is fetched once
        // and reused.
        const char *reason = dlerror();
        printLine(out, std::string("Error : ") + (reason ? reason : ""));
        note(QStringLiteral("cannot load the module %1: %2").arg(QString::fromLocal8Bit(path),
                                                                 QString::fromLocal8Bit(reason ? reason : "")));
        return -1;
    }
    // These two are enough to start: C_GetFunctionList delivers the table through which the
    // remaining calls go.
    auto initialize = reinterpret_cast<CK_C_Initialize>(dlsym(library, "C_Initialize"));
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (initialize == nullptr || getFunctionList == nullptr) {
        failLine(QStringLiteral("Error loading pkcs#11 module functions : ") + QString::fromLocal8Bit(path));
        dlclose(library);
        return -1;
    }
    // The library stays loaded on success because both pointers lead into it. They are stored
    // after both were found, so a failed load leaves earlier entry points as they were.
    initialize_ = initialize;
    getFunctionList_ = getFunctionList;
    return 0;
}

void sPKCS11::useEntryPoints(CK_C_Initialize initialize, CK_C_GetFunctionList getFunctionList)
{
    // An alternative to loadPkcs11Module for functions the caller already has;
    // getModuleFunctionList does not tell the two apart.
    initialize_ = initialize;
    getFunctionList_ = getFunctionList;
}

int sPKCS11::getModuleFunctionList(CK_FUNCTION_LIST_PTR *list)
{
    Sink &out = sink();
    // Either loadPkcs11Module or useEntryPoints must have supplied both entry points.
    if (initialize_ == nullptr || getFunctionList_ == nullptr) {
        printLine(out, "Initialize PKCS#11 library failed");
        fail("C_Initialize", CKR_CRYPTOKI_NOT_INITIALIZED);
        return 1;
    }
    CK_RV rv = initialize_(nullptr);
    // An already initialized library is accepted and used as it is. The cycle still ends with
    // C_Finalize, which then also ends Cryptoki for whoever initialized it in this process.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        printLine(out, "Initialize PKCS#11 library failed");
        fail("C_Initialize", rv);
        return 1;
    }
    rv = getFunctionList_(list);
    if (rv != CKR_OK || *list == nullptr) {
        printLine(out, "Get functions from PKCS#11 library failed");
        // A module may report success and still give no list; that case has no error code of its
        // own, so a general error is reported.
        fail("C_GetFunctionList", rv != CKR_OK ? rv : CKR_GENERAL_ERROR);
        return 1;
    }
    return 0;
}

int sPKCS11::getSlotList(std::vector<CK_SLOT_ID> &slotIds)
{
    // CK_FALSE in both calls includes slots without a token, so a slot's index does not shift when
    // a token is inserted or removed elsewhere. The result is 0 for a list with at least one
    // entry, 1 for a failure described here, or the status of the Cryptoki code.
    slotIds.clear();
    CK_ULONG count = 0;
    // Only the count of this first call matters.
    (void)functionList->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (count == 0) {
        failLine("No available slots");
        return 1;
    }
    // A module that claims more slots than any machine has is broken (or
    // hostile): its figure is not turned into an allocation.
    if (count > kMaxSlots) {
        failLine(QString("Error: the module reports %1 slots, more than the %2 this tool accepts")
                           .arg(static_cast<qulonglong>(count))
                           .arg(static_cast<qulonglong>(kMaxSlots)));
        return 1;
    }
    try {
        slotIds.resize(count);
    } catch (const std::exception &) {
        failLine("No available slot list");
        return 1;
    }
    const CK_ULONG room = count;
    const CK_RV rv = functionList->C_GetSlotList(CK_FALSE, slotIds.data(), &count);
    if (rv != CKR_OK) {
        fail("C_GetSlotList", rv);
        slotIds.clear();
        return status(rv);
    }
    // The second call sets count anew. If 4 slots were announced and 3 are delivered, the list
    // shrinks to 3; a larger figure is held to the room there was.
    slotIds.resize(count < room ? count : room);
    if (slotIds.empty()) {
        failLine("No available slot list");
        return 1;
    }
    return 0;
}

void sPKCS11::keepToken(const TokenSlot &chosen)
{
    // From here on openSession goes by the slot ID and accepts the slot while serial number and
    // label stay the same. Both are kept as full fixed-width fields, padding included, so they
    // compare byte for byte with a fresh record.
    slotIndex = chosen.slotIndex;
    hasSlotIndex = true;
    keepsToken = true;
    keptSlotId = chosen.slotId;
    keptSerial = QByteArray(reinterpret_cast<const char *>(chosen.token.serialNumber), sizeof chosen.token.serialNumber);
    keptLabel = QByteArray(reinterpret_cast<const char *>(chosen.token.label), sizeof chosen.token.label);
}

int sPKCS11::openSession()
{
    // On success Cryptoki is initialized, the session is open and the user logged in, and
    // closeSession has to follow. On failure nothing is left for the caller to close.
    if (getModuleFunctionList(&functionList) != 0)
        return 1;

    // Cryptoki is initialized from here on: every failure finalizes it again.
    const auto finalize = [&] {
        const CK_RV rv = functionList->C_Finalize(nullptr);
        if (rv != CKR_OK)
            fail("C_Finalize", rv);
    };
    std::vector<CK_SLOT_ID> slotIds;
    const int listed = getSlotList(slotIds);
    if (listed != 0) {
        // Status 1 is the class's own (its cause is on screen); a Cryptoki code is named once more.
        if (listed != 1)
            fail("C_GetSlotList", static_cast<CK_RV>(listed));
        finalize();
        return 1;
    }
    if (slotIds.empty()) {
        failLine("Slots List is empty");
        finalize();
        return 1;
    }
    if (!slotIndexInRange(*this, slotIndex, slotIds.size())) {
        finalize();
        return 1;
    }

    // Without a kept token the index alone decides, counted in the list just fetched.
    CK_SLOT_ID slot = slotIds[slotIndex];
    if (keepsToken) {
        CK_TOKEN_INFO now{};
        // A kept token is looked up by slot ID, since its position in the list may have changed
        // between two cycles. If the ID is gone, the module is not asked and the invalid-slot code
        // stands in for its answer.
        const bool listedStill = std::find(slotIds.begin(), slotIds.end(), keptSlotId) != slotIds.end();
        const CK_RV got = listedStill ? functionList->C_GetTokenInfo(keptSlotId, &now) : CKR_SLOT_ID_INVALID;
        if (got != CKR_OK ||
            QByteArray(reinterpret_cast<const char *>(now.serialNumber), sizeof now.serialNumber) != keptSerial ||
            QByteArray(reinterpret_cast<const char *>(now.label), sizeof now.label) != keptLabel) {
            failLine(QStringLiteral("Error: the token chosen (serial %1) is no longer in slot %2")
                         .arg(QString::fromLatin1(keptSerial).trimmed())
                         .arg(keptSlotId));
            finalize();
            return 1;
        }
        slot = keptSlotId;
    }
    // Cryptoki requires CKF_SERIAL_SESSION on every session. A failure here leaves no session, so
    // the path finalizes directly; the later failures go through closeSession.
    CK_RV rv = functionList->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        fail("C_OpenSession", rv);
        session = CK_INVALID_HANDLE;
        finalize();
        return 1;
    }
    CK_SESSION_INFO info;
    rv = functionList->C_GetSessionInfo(session, &info);
    if (rv != CKR_OK) {
        fail("C_GetSessionInfo", rv);
        closeSession();
        return 1;
    }

    try {
        // The held bytes themselves: a module only reads the PIN it is given.
        const QByteArray &utf8 = pin.bytes();
        // The PIN is passed with its length and needs no terminating zero.
        rv = functionList->C_Login(session, CKU_USER,
                                   reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(utf8.constData())),
                                   static_cast<CK_ULONG>(utf8.size()));
    } catch (...) {
        failLine("Unable to login : Internal error in PKCS11 C_Login function !");
        closeSession();
        return 1;
    }
    // Login applies to the application's sessions with the token as a whole, so an existing login
    // serves this session too.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        fail("C_Login", rv);
        closeSession();
        return 1;
    }
    return 0;
}

int sPKCS11::closeSession()
{
    int failed = 0;
    // The elements of a braced list are evaluated from left to right, so the calls run in this
    // order: log out, close, finalize. The three run regardless of each other's result, so a
    // failed logout does not leave Cryptoki initialized. After a failed login the logout may
    // report an error, which note() does not put in place of the cause.
    const CK_RV codes[] = {functionList->C_Logout(session), functionList->C_CloseSession(session),
                           functionList->C_Finalize(nullptr)};
    const char *const calls[] = {"C_Logout", "C_CloseSession", "C_Finalize"};
    for (size_t i = 0; i < 3; ++i) {
        if (codes[i] != CKR_OK) {
            fail(calls[i], codes[i]);
            failed = 1;
        }
    }
    session = CK_INVALID_HANDLE;
    return failed;
}

int sPKCS11::displayInfo()
{
    // Works on the current function list and neither initializes nor finalizes, so the caller has
    // to do both around it. No session is needed, as these queries concern the library, the slot
    // and the token.
    Sink &out = sink();
    CK_INFO info;
    CK_RV rv = functionList->C_GetInfo(&info);
    if (rv != CKR_OK) {
        fail("C_GetInfo", rv);
        return 1;
    }
    printLine(out, "+++ PKCS#11 interface +++\n");
    printLine(out, "Library Info: ");
    printLine(out, "   Manufacturer ID    : " + field(info.manufacturerID));
    printLine(out, "   Library Description: " + field(info.libraryDescription));
    printLine(out, "   Library Version    : " + version(info.libraryVersion));
    printLine(out, "   CryptoKi Version   : " + version(info.cryptokiVersion));

    std::vector<CK_SLOT_ID> slotIds;
    const int listed = getSlotList(slotIds);
    if (listed != 0) {
        if (listed != 1)
            fail("C_GetSlotList", static_cast<CK_RV>(listed));
        return 1;
    }
    printLine(out, "   Slots number       : " + std::to_string(slotIds.size()));
    if (!slotIndexInRange(*this, slotIndex, slotIds.size()))
        return 1;

    CK_SLOT_INFO slot;
    rv = functionList->C_GetSlotInfo(slotIds[slotIndex], &slot);
    if (rv != CKR_OK) {
        fail("C_GetSlotInfo", rv);
        return 1;
    }
    printLine(out, "\nSlot Info:");
    printLine(out, "   Slot index       : " + std::to_string(slotIndex));
    printLine(out, "   Manufacturer ID  : " + field(slot.manufacturerID));
    printLine(out, "   Description      : " + field(slot.slotDescription));
    printLine(out, "   Hardware version : " + version(slot.hardwareVersion));
    printLine(out, "   Firmware version : " + version(slot.firmwareVersion));

    CK_TOKEN_INFO token;
    // A slot without a token fails here, after the library and slot parts have been printed.
    rv = functionList->C_GetTokenInfo(slotIds[slotIndex], &token);
    if (rv != CKR_OK) {
        fail("C_GetTokenInfo", rv);
        return 1;
    }
    printLine(out, " ");
    printLine(out, "Token Info:");
    printLine(out, "   Manufacturer ID  : " + field(token.manufacturerID));
    printLine(out, "   Label            : " + field(token.label));
    printLine(out, "   Model            : " + field(token.model));
    printLine(out, "   Serial number    : " + field(token.serialNumber));
    printLine(out, "   PIN min lenght   : " + std::to_string(token.ulMinPinLen));
    printLine(out, "   PIN max lenght   : " + std::to_string(token.ulMaxPinLen));
    printLine(out, "   Hardware version : " + version(token.hardwareVersion));
    printLine(out, "   Firmware version : " + version(token.firmwareVersion));
    return 0;
}

int sPKCS11::extractPublicKey(unsigned long index, QByteArray &publicKey, int curveNid,
                              const std::function<void(const QByteArray &)> &found)
{
    Sink &out = sink();
    printLine(out, "\nPublic key search object : ");
    // Refused before the cycle starts, so an unsupported curve costs no login.
    if (curveGroupName(curveNid) == nullptr) {
        failLine(QString("Error: curve NID %1 is not supported").arg(curveNid));
        return -1;
    }
    SessionCycle cycle(*this);
    if (!cycle.isOpen())
        return 1;

    // Output shows the index in hex, while the search uses the identifier bytes built from the
    // same index.
    const QString idText = keyIndexHex(index);
    printLine(out, "   ID      : 0x" + idText);
    KeyTemplate tmpl(CKO_PUBLIC_KEY, keyIdentifier(index));
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_RV rv = findObject(*this, tmpl, handle);
    if (rv != CKR_OK)
        return status(rv);
    if (handle == CK_INVALID_HANDLE) {
        failLine("Error: no public key object with ID 0x" + idText + " found");
        return -1;
    }
    std::vector<QByteArray> values;
    // The positions matter below: 0 is the point, 1 the curve parameters, 2 the label, 3 the
    // subject.
    rv = readAttributes(*this, handle, {CKA_EC_POINT, CKA_EC_PARAMS, CKA_LABEL, CKA_SUBJECT}, values);
    if (rv != CKR_OK)
        return status(rv);
    printValueLine(out, "   Label   : ", values[2]);
    printValueLine(out, "   Subject : ", values[3]);

    QByteArray xy;
    if (!tokenPublicKey(*this, values[0], values[1], curveNid, idText, xy))
        return -1;

    // The callback runs while the session is still open and before the result is final: if closing
    // fails, it has seen the key but the method returns 1 and leaves publicKey untouched.
    if (found)
        found(xy);

    // closeSession has named the failing step.
    if (cycle.close() != 0)
        return 1;
    printLine(out, "   State   : OK");
    publicKey = xy;
    return 0;
}

namespace {

// The check of a signature inside the caller's session with the public key
// of publicKey; 0 and verified true on success.
int verifyWith(sPKCS11 &token, KeyTemplate &publicKey, const QString &idText, const uint8_t *data, unsigned int length,
               const uint8_t *signature, unsigned int signatureLength, bool *verified)
{
    Sink &out = token.sink();
    printLine(out, "\nVerifying...");
    // Set first, so that a return on an error path cannot leave a stale true behind.
    if (verified != nullptr)
        *verified = false;
    printLine(out, "Public key search object : ");
    printLine(out, "   ID      : 0x" + idText);

    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    // The session is the caller's: this function neither opens nor closes one, and the template
    // decides which public key is taken.
    CK_RV rv = findObject(token, publicKey, handle);
    if (rv != CKR_OK)
        return status(rv);
    if (handle == CK_INVALID_HANDLE) {
        token.failLine("Error: no public key object with ID 0x" + idText + " found");
        return 1;
    }
    std::vector<QByteArray> values;
    rv = readAttributes(token, handle, {CKA_LABEL, CKA_SUBJECT}, values);
    if (rv != CKR_OK)
        return status(rv);
    printValueLine(out, "   Label   : ", values[0]);
    printValueLine(out, "   Subject : ", values[1]);
    printLine(out, "   State   : OK");

    // CKM_ECDSA works on the bytes as given and does not hash them, so data has to be the digest
    // that was signed.
    CK_MECHANISM mechanism = {CKM_ECDSA, nullptr, 0};
    rv = token.functionList->C_VerifyInit(token.session, &mechanism, handle);
    if (rv != CKR_OK) {
        token.fail("C_VerifyInit", rv);
        return 1;
    }
    // C_Verify ends the operation whatever its result. A signature that does not match arrives as
    // an error code, so verified is set on the success path below.
    rv = token.functionList->C_Verify(token.session, const_cast<CK_BYTE_PTR>(data), length,
                                      const_cast<CK_BYTE_PTR>(signature), signatureLength);
    if (rv != CKR_OK) {
        token.fail("C_Verify", rv);
        return status(rv);
    }
    if (verified != nullptr)
        *verified = true;
    return 0;
}

// The signing of GenerateSignature and signNamed: finds the private key of
// privateKey in a session cycle of its own, signs the digest in the token
// and checks the signature with the public key of publicKey.
int signWith(sPKCS11 &token, KeyTemplate &privateKey, KeyTemplate &publicKey, const QString &idText,
             const QByteArray &digest, QByteArray &signature)
{
    Sink &out = token.sink();
    printLine(out, "Signing...");
    printLine(out, "Private key search object : ");
    printLine(out, "   ID      : 0x" + idText);
    // Opened once for signing and checking: verifyWith uses this session, and the destructor
    // closes it on the early returns.
    SessionCycle cycle(token);
    if (!cycle.isOpen())
        return -1;

    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (findObject(token, privateKey, handle) != CKR_OK)
        return -1;
    if (handle == CK_INVALID_HANDLE) {
        token.failLine("Error: no private key object with ID 0x" + idText + " found");
        return -1;
    }
    std::vector<QByteArray> values;
    CK_RV rv = readAttributes(token, handle, {CKA_LABEL, CKA_SUBJECT}, values);
    if (rv != CKR_OK)
        return status(rv);
    printValueLine(out, "   Label   : ", values[0]);
    printValueLine(out, "   Subject : ", values[1]);
    printLine(out, "   State   : OK");

    CK_FUNCTION_LIST_PTR f = token.functionList;
    CK_MECHANISM mechanism = {CKM_ECDSA, nullptr, 0};
    // From here a signing operation is active in the session. The early returns below leave it to
    // the cycle, whose closing of the session ends it.
    rv = f->C_SignInit(token.session, &mechanism, handle);
    if (rv != CKR_OK) {
        printLine(out, "Error: SignInit - " + sPKCS11::displayPKCS11Error(rv));
        token.note(QString::fromStdString(sPKCS11::displayPKCS11Error(rv)), QStringLiteral("C_SignInit"));
        return -1;
    }
    if (digest.size() != static_cast<int>(layout::kHashSize)) {
        token.failLine(QString("Error: the digest to sign has %1 bytes, expected 32").arg(digest.size()));
        return -1;
    }
    QByteArray tbs(digest.constData(), digest.size()); // Cryptoki takes a writable buffer
    auto *digestBytes = reinterpret_cast<CK_BYTE_PTR>(tbs.data());
    const auto digestLength = static_cast<CK_ULONG>(digest.size());

    CK_ULONG signatureLength = 0;
    // A null buffer asks for the length and leaves the operation active, so the second C_Sign
    // continues it without another C_SignInit.
    rv = f->C_Sign(token.session, digestBytes, digestLength, nullptr, &signatureLength);
    if (rv != CKR_OK) {
        printLine(out, "Error: Sign - " + sPKCS11::displayPKCS11Error(rv));
        token.note(QString::fromStdString(sPKCS11::displayPKCS11Error(rv)), QStringLiteral("C_Sign"));
        return -1;
    }
    if (signatureLength == 0) {
        token.failLine("Error: Signature is empty");
        return -1;
    }
    // Bounds the allocation below. The exact size is checked after the second call, since the
    // first may report an upper limit instead of the final length.
    if (signatureLength > kMaxValueLength) {
        token.failLine(
            QString("Error: token signature is %1 bytes, expected 64").arg(static_cast<qulonglong>(signatureLength)));
        return -1;
    }
    QByteArray produced(static_cast<int>(signatureLength), '\0');
    // signatureLength goes in as the buffer's room and comes back as the number of bytes written.
    rv = f->C_Sign(token.session, digestBytes, digestLength, reinterpret_cast<CK_BYTE_PTR>(produced.data()),
                   &signatureLength);
    if (rv != CKR_OK) {
        token.fail("C_Sign", rv);
        return -1;
    }
    produced.truncate(static_cast<int>(signatureLength));
    if (produced.size() != static_cast<int>(layout::kSignatureSize)) {
        token.failLine(QString("Error: token signature is %1 bytes, expected 64").arg(produced.size()));
        return -1;
    }

    // The check runs inside the token with the public key object, so a private key whose public
    // counterpart has the same ID but does not belong to it is caught before the signature is
    // handed out.
    bool verified = false;
    const int checked = verifyWith(token, publicKey, idText, reinterpret_cast<const uint8_t *>(digest.constData()),
                                   static_cast<unsigned int>(digest.size()),
                                   reinterpret_cast<const uint8_t *>(produced.constData()),
                                   static_cast<unsigned int>(produced.size()), &verified);
    if (checked != 0 || !verified) {
        token.failLine("Signature verification failed");
        return -1;
    }
    // The caller's signature is assigned after a clean close, so a failed close counts as a failed
    // signing. Success is 1 here, not 0 as in the other operations.
    if (cycle.close() != 0)
        return -1;
    signature = produced;
    return 1;
}

} // namespace

int sPKCS11::GenerateSignature(const QByteArray &digest, unsigned long index, QByteArray &signature)
{
    // Both templates use the same identifier bytes; class and usage flags tell the two halves
    // apart.
    KeyTemplate privateKey(CKO_PRIVATE_KEY, keyIdentifier(index));
    KeyTemplate publicKey(CKO_PUBLIC_KEY, keyIdentifier(index));
    return signWith(*this, privateKey, publicKey, keyIndexHex(index), digest, signature);
}

int sPKCS11::verifySignature(unsigned long index, const uint8_t *data, unsigned int length, const uint8_t *signature,
                             unsigned int signatureLength, bool *verified)
{
    // Opens no session of its own: the caller must be inside a cycle already, with functionList
    // and session set.
    KeyTemplate publicKey(CKO_PUBLIC_KEY, keyIdentifier(index));
    return verifyWith(*this, publicKey, keyIndexHex(index), data, length, signature, signatureLength, verified);
}

int sPKCS11::listTokens(CK_INFO &library, std::vector<TokenSlot> &tokens)
{
    // Needs no login, so the PIN is not used. The list can be empty on success when no slot holds
    // a token; on a failure it may hold the entries gathered so far.
    tokens.clear();
    if (getModuleFunctionList(&functionList) != 0)
        return 1;
    // Each return past the initialization goes through here, so Cryptoki is finalized once. A
    // failing C_Finalize turns a result of 0 into 1.
    const auto finish = [&](int result) {
        const CK_RV rv = functionList->C_Finalize(nullptr);
        if (rv != CKR_OK) {
            fail("C_Finalize", rv);
            return 1;
        }
        return result;
    };
    CK_RV rv = functionList->C_GetInfo(&library);
    if (rv != CKR_OK) {
        fail("C_GetInfo", rv);
        return finish(1);
    }
    std::vector<CK_SLOT_ID> slotIds;
    const int listed = getSlotList(slotIds);
    if (listed != 0) {
        if (listed != 1)
            fail("C_GetSlotList", static_cast<CK_RV>(listed));
        return finish(1);
    }
    for (size_t i = 0; i < slotIds.size(); ++i) {
        TokenSlot entry;
        // The index counts empty slots too, as openSession expects: with slot 0 empty and a token
        // in slot 1, the single entry has slotIndex 1.
        entry.slotIndex = static_cast<unsigned long>(i);
        entry.slotId = slotIds[i];
        rv = functionList->C_GetSlotInfo(slotIds[i], &entry.slot);
        if (rv != CKR_OK) {
            fail("C_GetSlotInfo", rv);
            return finish(1);
        }
        if ((entry.slot.flags & CKF_TOKEN_PRESENT) == 0)
            continue;
        rv = functionList->C_GetTokenInfo(slotIds[i], &entry.token);
        // The slot said a token was present, but it may have been removed since or be one the
        // module cannot read. Such a slot is skipped like an empty one instead of ending the
        // listing.
        if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED)
            continue;
        if (rv != CKR_OK) {
            fail("C_GetTokenInfo", rv);
            return finish(1);
        }
        tokens.push_back(entry);
    }
    return finish(0);
}

int sPKCS11::findNamedKey(const KeyName &name, int curveNid, int *count, KeyName *found, QByteArray *xy)
{
    *count = 0;
    if (curveGroupName(curveNid) == nullptr) {
        failLine(QString("Error: curve NID %1 is not supported").arg(curveNid));
        return 1;
    }
    SessionCycle cycle(*this);
    if (!cycle.isOpen())
        return 1;
    // Searches by class and name alone, without the usage flags that a key index asks for.
    KeyTemplate privateKeys(CKO_PRIVATE_KEY, name);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::vector<CK_OBJECT_HANDLE> matches;
    if (findObject(*this, privateKeys, handle, &matches) != CKR_OK)
        return 1;
    *count = static_cast<int>(matches.size());
    // No match or several is an answer, not an error: the method returns 0 with the count, and
    // found and xy stay untouched. Callers therefore have to look at count before they use either.
    if (matches.size() != 1)
        return cycle.close() == 0 ? 0 : 1;

    std::vector<QByteArray> values;
    if (readAttributes(*this, matches.front(), {CKA_ID, CKA_LABEL}, values) != CKR_OK)
        return 1;
    // The key is described by what the token stores, not by what the name gave. A name with just a
    // label thus gains the ID, which the search for the public half needs. The bytes are copied
    // out here because values is reused below.
    KeyName key;
    key.hasId = true;
    key.id = values[0];
    key.hasLabel = true;
    key.label = values[1];
    const QString idText = QString::fromLatin1(key.id.toHex());

    // The public half: the one public key object with the private key's
    // CKA_ID and CKA_LABEL, else the one with its CKA_ID. Several pairs may
    // share an ID; a module lists them in an order of its own, so a choice
    // among several would be a guess.
    KeyName publicName = key;
    KeyTemplate labelled(CKO_PUBLIC_KEY, publicName);
    std::vector<CK_OBJECT_HANDLE> publics;
    if (findObject(*this, labelled, handle, &publics) != CKR_OK)
        return 1;
    // The second search runs when the first found nothing. Several matches with the label do not
    // lead to it, as a search by ID alone would be wider still.
    if (publics.empty()) {
        publicName.hasLabel = false;
        KeyTemplate byId(CKO_PUBLIC_KEY, publicName);
        if (findObject(*this, byId, handle, &publics) != CKR_OK)
            return 1;
    }
    if (publics.empty()) {
        failLine("Error: no public key object with ID 0x" + idText + " found");
        return 1;
    }
    if (publics.size() > 1) {
        // ID and label text are filled in by one call, so a percent sign in the label is not taken
        // for a placeholder.
        failLine(QStringLiteral("Error: %1 public key objects with ID 0x%2%3 found: the key's public half is not "
                                "told apart")
                     .arg(publics.size())
                     .arg(idText, publicName.hasLabel ? QStringLiteral(" and label \"%1\"").arg(QString::fromUtf8(key.label))
                                                      : QString()));
        return 1;
    }
    handle = publics.front();
    // Records which of the two searches succeeded, so signNamed can repeat it and check against
    // the same public key.
    key.publicByLabel = publicName.hasLabel;
    if (readAttributes(*this, handle, {CKA_EC_POINT, CKA_EC_PARAMS}, values) != CKR_OK)
        return 1;
    QByteArray publicXY;
    if (!tokenPublicKey(*this, values[0], values[1], curveNid, idText, publicXY))
        return 1;
    // found and xy are written after the close, so the caller gets them from a complete cycle.
    if (cycle.close() != 0)
        return 1;
    *found = key;
    *xy = publicXY;
    return 0;
}

int sPKCS11::signNamed(const QByteArray &digest, const KeyName &found, QByteArray &signature)
{
    // Expects the key as findNamedKey returned it, with ID and label both set. This runs in a new
    // session, where old object handles may no longer hold, so the key is searched for again by
    // its attributes.
    KeyTemplate privateKey(CKO_PRIVATE_KEY, found);
    KeyName publicName = found; // the public half as findNamedKey found it
    publicName.hasLabel = found.publicByLabel;
    KeyTemplate publicKey(CKO_PUBLIC_KEY, publicName);
    return signWith(*this, privateKey, publicKey, QString::fromLatin1(found.id.toHex()), digest, signature);
}
