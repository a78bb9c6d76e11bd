// Token access through a PKCS#11 module. C_Initialize and C_GetFunctionList are
// resolved by name; every other Cryptoki function is called through the
// module's function list. Each token operation runs one complete cycle of its
// own: initialize, open a read-write session, log in, work, log out, close,
// finalize. The transcript goes to the session's sink as plain lines; every
// failure is also the operation's Status.
#include "pkcs11_session.h"

#include "ckr_names.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "image_layout.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <QFile>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>

using imagelib::FailureKind;
using imagelib::Status;

namespace {

// Upper bound for an attribute or signature length reported by a module: a
// larger figure is a broken module, not a key.
constexpr CK_ULONG kMaxValueLength = 1 << 20;

using OctetString = ossl::Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

using Sink = imagelib::MessageSink;

// Passes the length along, so a zero byte inside a token's text field does not cut the line short.
void printLine(Sink &out, const std::string &text) { out.line(QByteArray(text.data(), static_cast<int>(text.size()))); }
// Needed for literals: without this overload a const char * would convert equally well to
// std::string and to QString, and the call would be ambiguous.
void printLine(Sink &out, const char *text) { out.line(QByteArray(text)); }
void printLine(Sink &out, const QString &text) { out.line(text); }

// A code outside the table comes back as "unknown error", so the number itself does not reach the
// transcript.
QString ckrName(CK_RV rv)
{
    return QString::fromStdString(Pkcs11Session::displayPKCS11Error(rv));
}

// A blank-padded text field of a Cryptoki record, over its full width.
template <size_t N>
std::string field(const unsigned char (&text)[N])
{
    // Such fields have no terminating zero, so the length is taken from the array type. The
    // padding stays in the output: a 32-byte label prints as 32 bytes however short its text is.
    return std::string(reinterpret_cast<const char *>(text), N);
}

// The minor number is printed as a plain integer without padding: major 2 and minor 20 give
// "2.20", minor 4 gives "2.4".
std::string version(const CK_VERSION &v)
{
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
    // Opening happens in the initializer, so a caller must test opened() before it uses the
    // session. From then on any early return closes the session through the destructor, which
    // drops the outcome; code that has to know whether closing worked calls close() itself.
    explicit SessionCycle(Pkcs11Session &token) : token_(token), opened_(token.openSession()) {}
    ~SessionCycle() { close(); }
    // A copy would log out and close the same session a second time.
    SessionCycle(const SessionCycle &) = delete;
    SessionCycle &operator=(const SessionCycle &) = delete;

    // Success when the session is open; else why it is not.
    const Status &opened() const { return opened_; }
    // Success when everything was closed (or nothing was open), else the first failing step.
    Status close()
    {
        // A cycle that did not open has no session to log out of, and a second call, such as the
        // destructor's after an explicit close(), does nothing.
        if (!opened_ || closed_)
            return Status::success();
        // Set before the call, so that a closing that fails is not tried again by the destructor
        // on a session that is already gone.
        closed_ = true;
        return token_.closeSession();
    }

private:
    Pkcs11Session &token_;
    // Declared after token_ and initialized by running openSession, so the object's construction
    // is the login itself.
    Status opened_;
    bool closed_ = false;
};

// Search template of the public or private key of a key identifier, or of
// a key named by its attributes.
struct KeyTemplate {
    CK_OBJECT_CLASS objectClass;
    QByteArray id;
    QByteArray label;
    CK_BBOOL yes = CK_TRUE; // value of every TRUE attribute
    // Each entry points into this object's own members (objectClass, id, label, yes), so the
    // members above must be initialized first and must not be changed while the template is in
    // use. Five entries are the most that either constructor fills.
    CK_ATTRIBUTE attributes[5];
    CK_ULONG count = 0;

    // A key index's key: its CKA_ID and the usage flags the signer asks for.
    KeyTemplate(CK_OBJECT_CLASS cls, const QByteArray &keyId) : objectClass(cls), id(keyId)
    {
        // The flags narrow the search: a public key must allow verify, wrap and encrypt, a private
        // key must be marked private and allow sign and unwrap. A key with the right CKA_ID that
        // lacks one of them is not found this way.
        const bool isPublic = cls == CKO_PUBLIC_KEY;
        attributes[0] = {CKA_CLASS, &objectClass, sizeof objectClass};
        // data() detaches id from the caller's array, so the pointer refers to bytes that this
        // object owns.
        attributes[1] = {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())};
        attributes[2] = {isPublic ? CKA_VERIFY : CKA_PRIVATE, &yes, sizeof yes};
        attributes[3] = {isPublic ? CKA_WRAP : CKA_SIGN, &yes, sizeof yes};
        attributes[4] = {isPublic ? CKA_ENCRYPT : CKA_UNWRAP, &yes, sizeof yes};
        count = 5;
    }
    // A named key: its class, and the CKA_ID and CKA_LABEL the name gives.
    KeyTemplate(CK_OBJECT_CLASS cls, const Pkcs11Session::KeyName &name) : objectClass(cls), id(name.id), label(name.label)
    {
        // No usage flags are asked for here, unlike a search by key index. A name with an ID alone
        // gives two attributes, with ID and label three, and with neither the class alone, which
        // matches every key of that class that the session can see.
        attributes[count++] = {CKA_CLASS, &objectClass, sizeof objectClass};
        // The flag decides, not the length of id: an empty identifier can be a search term of its
        // own.
        if (name.hasId)
            attributes[count++] = {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())};
        if (name.hasLabel)
            attributes[count++] = {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())};
    }
    // A copied template would keep pointers into the object it was copied from.
    KeyTemplate(const KeyTemplate &) = delete;
    KeyTemplate &operator=(const KeyTemplate &) = delete;
};

// Upper bound for the objects one search collects: a token that returns
// more for one key name is broken, not a choice of keys.
constexpr size_t kMaxMatches = 1024;

// Runs the search; handle is the last object the module returns, or
// CK_INVALID_HANDLE when none matches, and all (when given) every one of
// them. C_FindObjectsFinal follows every successful C_FindObjectsInit.
Status findObject(Pkcs11Session &token, KeyTemplate &tmpl, CK_OBJECT_HANDLE &handle,
                  std::vector<CK_OBJECT_HANDLE> *all = nullptr)
{
    CK_FUNCTION_LIST_PTR f = token.functions();
    // Reset first, because a search without a match is a success: callers tell it by this value,
    // not by the Status.
    handle = CK_INVALID_HANDLE;
    CK_RV rv = f->C_FindObjectsInit(token.session(), tmpl.attributes, tmpl.count);
    // No search has started here, so there is nothing for C_FindObjectsFinal to end.
    if (rv != CKR_OK)
        return token.failedCall("C_FindObjectsInit", rv);
    Status searched;
    size_t seen = 0;
    for (;;) {
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        // Asks for one handle at a time, so count comes back as 0 at the end of the search and 1
        // for a match.
        rv = f->C_FindObjects(token.session(), &found, 1, &count);
        if (rv != CKR_OK) {
            searched = token.failedCall("C_FindObjects", rv);
            break;
        }
        if (count == 0)
            break;
        // Each match replaces the one before. A caller for whom several matches are a problem must
        // pass all and look at its size.
        handle = found;
        if (all != nullptr && all->size() < kMaxMatches)
            all->push_back(found);
        // A module that never ends its search is broken: stop asking.
        if (++seen > kMaxMatches) {
            searched = token.failedCall("C_FindObjects", CKR_GENERAL_ERROR);
            break;
        }
    }
    // Runs after a failed search too: a search left active would make the next C_FindObjectsInit
    // answer CKR_OPERATION_ACTIVE. When both fail, the search's own failure is the one reported.
    const CK_RV final = f->C_FindObjectsFinal(token.session());
    if (!searched)
        return searched;
    if (final != CKR_OK)
        return token.failedCall("C_FindObjectsFinal", final);
    return Status::success();
}

// Reads the attributes in two passes (lengths, then values).
Status readAttributes(Pkcs11Session &token, CK_OBJECT_HANDLE handle, std::initializer_list<CK_ATTRIBUTE_TYPE> types,
                      std::vector<QByteArray> &values)
{
    std::vector<CK_ATTRIBUTE> attrs;
    for (CK_ATTRIBUTE_TYPE type : types)
        attrs.push_back({type, nullptr, 0});
    const CK_ULONG count = static_cast<CK_ULONG>(attrs.size());
    CK_RV rv = token.functions()->C_GetAttributeValue(token.session(), handle, attrs.data(), count);
    // One attribute that the object lacks or will not reveal makes the call fail, and with it the
    // whole read. An attribute that is present but empty passes and gives an empty array.
    if (rv != CKR_OK)
        return token.failedCall("C_GetAttributeValue", rv);
    // Sized once, before any pointer into it is taken, and cleared of what an earlier read left,
    // since callers reuse the vector. The results stand in the order of types, and callers index
    // them by that order.
    values.assign(attrs.size(), QByteArray());
    for (size_t i = 0; i < attrs.size(); ++i) {
        // Checked before the narrowing to int and before the allocation: the unavailable marker is
        // the largest CK_ULONG, and a length up to the limit of 1048576 fits an int.
        if (attrs[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || attrs[i].ulValueLen > kMaxValueLength)
            return token.refusal(QString("token attribute 0x%1 has an unusable length").arg(attrs[i].type, 0, 16));
        values[i].resize(static_cast<int>(attrs[i].ulValueLen));
        attrs[i].pValue = values[i].data();
    }
    rv = token.functions()->C_GetAttributeValue(token.session(), handle, attrs.data(), count);
    if (rv != CKR_OK)
        return token.failedCall("C_GetAttributeValue", rv);
    // The second call may report a shorter value than the first announced; the rest of the buffer
    // is then cut off.
    for (size_t i = 0; i < attrs.size(); ++i)
        values[i].truncate(static_cast<int>(attrs[i].ulValueLen));
    return Status::success();
}

// Public key binary form (X || Y) of a token key from its CKA_EC_PARAMS and
// CKA_EC_POINT, on the caller's curve: refused when the key does not give
// exactly 64 bytes on that curve.
Status tokenPublicKey(Pkcs11Session &token, const QByteArray &ecPoint, const QByteArray &ecParams, int curveNid,
                      const QString &idText, QByteArray &xy)
{
    const QString prefix = "token public key with ID 0x" + idText;
    // Callers have already refused a curve without a group name, so this is not null here.
    const char *selected = curveGroupName(curveNid);

    // CKA_EC_POINT wraps the point in a DER octet string. For an uncompressed point on a 256-bit
    // curve that is 67 bytes: 04 41, then the 65 bytes 04 || X || Y. The decoder moves p past what
    // it read, so comparing p with the end refuses trailing bytes.
    const auto *p = reinterpret_cast<const unsigned char *>(ecPoint.constData());
    OctetString octets(d2i_ASN1_OCTET_STRING(nullptr, &p, ecPoint.size()));
    if (!octets || p != reinterpret_cast<const unsigned char *>(ecPoint.constData()) + ecPoint.size())
        return token.refusal(prefix + " has no DER-encoded EC point");
    // Copies the bytes out of the octet string, which keeps ownership of its own buffer.
    const QByteArray point(reinterpret_cast<const char *>(ASN1_STRING_get0_data(octets.get())),
                           ASN1_STRING_length(octets.get()));

    QString reason;
    ossl::PKey key = publicKeyFromPoint(ecParams, point, reason);
    if (!key)
        return token.refusal(prefix + ": " + reason);
    char group[64] = {};
    size_t groupLength = 0;
    // The group is read back from the finished key and compared by name, so a key on another curve
    // is refused even where its coordinates would also fill 64 bytes.
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        QString::fromLatin1(group) != QString::fromLatin1(selected))
        return token.refusal(prefix + " is on " + QString::fromLatin1(group) + ", not on " + QString::fromLatin1(selected));
    EC_Crypto curve(token.sink(), curveNid);
    if (curve.GetPubKeyBin(key.get(), xy) != 1 || xy.size() != static_cast<int>(layout::kPublicKeySize))
        return token.refusal(prefix + " does not give a 64-byte public key");
    return Status::success();
}

// The slot index counts in the module's list of all slots, from 0.
Status slotIndexInRange(Pkcs11Session &token, unsigned long slotIndex, size_t slotCount)
{
    // Must pass before the list is indexed: with two slots, 0 and 1 are accepted and 2 is refused.
    if (slotIndex < slotCount)
        return Status::success();
    return token.refusal(QString("slot index %1 is out of range, the module has %2 slots")
                             .arg(static_cast<qulonglong>(slotIndex))
                             .arg(static_cast<qulonglong>(slotCount)));
}

// Used before a session is opened, so an unsupported curve costs no login.
Status unsupportedCurve(Pkcs11Session &token, int curveNid)
{
    return token.refusal(QString("curve NID %1 is not supported").arg(curveNid));
}

} // namespace

// Gives the CKA_ID bytes of a key index, most significant byte first, in as few bytes as the
// ranges below allow. Searching with another length would not match, since the token compares the
// whole identifier.
QByteArray keyIdentifier(unsigned long keyIndex)
{
    // Four bytes serve 0 and everything from 16777215 up. The all-ones value of each shorter width
    // moves to the next one: 254 is FE, but 255 is 00 FF; 65534 is FF FE, but 65535 is 00 FF FF.
    int length = 4;
    if (keyIndex >= 1 && keyIndex <= 254)
        length = 1;
    else if (keyIndex >= 255 && keyIndex <= 65534)
        length = 2;
    else if (keyIndex >= 65535 && keyIndex <= 16777214)
        length = 3;
    const uint32_t value = static_cast<uint32_t>(keyIndex & 0xFFFFFFFFUL);
    QByteArray id(length, '\0');
    // Fills from the end: index 258 has two bytes, i = 0 writes 02 into the last and i = 1 writes
    // 01 before it, giving 01 02.
    for (int i = 0; i < length; ++i)
        id[length - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return id;
}

namespace pkcs11 {

// Separates a PIN the token refused from every other token failure, so that a caller can act on
// the kind, for instance by asking again, without reading the code's name.
FailureKind kindOf(CK_RV rv)
{
    switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_EXPIRED:
    case CKR_PIN_LOCKED:
        return FailureKind::Pin;
    default:
        return FailureKind::Token;
    }
}

// Picks the most precise text there is: "C_Login: CKR_PIN_INCORRECT" when call and cause are both
// known, the cause alone when there is no call, and the sentence when there is no cause.
QString reasonOf(const Status &status)
{
    if (!status.call.isEmpty() && !status.cause.isEmpty())
        return status.call + QStringLiteral(": ") + status.cause;
    return status.cause.isEmpty() ? status.sentence : status.cause;
}

// Puts a new sentence over a token failure and keeps the facts below it. The Pin kind survives, so
// a caller can still react to it; any other kind becomes Token. Hint, subject and wording are not
// carried over.
Status causedBy(const QString &sentence, const Status &token)
{
    Status s = Status::fail(token.kind == FailureKind::Pin ? FailureKind::Pin : FailureKind::Token, sentence);
    s.call = token.call;
    // A refusal has no call and holds its reason in the sentence, which the new sentence replaces,
    // so that reason moves into the cause.
    s.cause = token.call.isEmpty() ? reasonOf(token) : token.cause;
    return s;
}

} // namespace pkcs11

Pkcs11Session::~Pkcs11Session()
{
    // An operation cut short (an exception out of the module) leaves no
    // session open and Cryptoki finalized; a destructor reports nothing.
    if (functions_ == nullptr)
        return;
    // closeSession resets the handle and clears initialized_, so after a normal cycle neither
    // branch runs again.
    if (session_ != CK_INVALID_HANDLE) {
        (void)functions_->C_Logout(session_);
        (void)functions_->C_CloseSession(session_);
        session_ = CK_INVALID_HANDLE;
    }
    if (initialized_)
        (void)functions_->C_Finalize(nullptr);
}

// Writes the code's name to the sink and returns the failure as a Status as well, so a caller
// passes the result on without printing it again.
Status Pkcs11Session::failedCall(const char *call, CK_RV rv)
{
    const QString name = ckrName(rv);
    sink().errorLine(name);
    return Status::failedCall(pkcs11::kindOf(rv), QStringLiteral("%1 failed").arg(QLatin1String(call)),
                              QString::fromLatin1(call), name);
}

// For a fault found by this code and not answered by a Cryptoki call: the Status has a sentence
// but neither call nor cause.
Status Pkcs11Session::refusal(const QString &sentence)
{
    sink().errorLine(sentence);
    return Status::fail(FailureKind::Token, sentence);
}

// Differs from refusal in form: the line goes out as plain transcript, and the Status asks the
// console to show it without the error prefix.
Status Pkcs11Session::bareRefusal(const QString &line)
{
    printLine(sink(), line);
    return Status::fail(FailureKind::Token, line).withWording(imagelib::Wording::Bare);
}

// Resolves the two entry points and calls neither of them: Cryptoki stays uninitialized until an
// operation starts.
Status Pkcs11Session::loadModule()
{
    Sink &out = sink();
    const QByteArray path = QFile::encodeName(options_.modulePath);
    void *library = dlopen(path.constData(), RTLD_LAZY);
    if (library == nullptr) {
        printLine(out, std::string("Error loading pkcs#11 module : ") + path.constData());
        // Kept in a variable because dlerror clears its message when read: a second call for the
        // Status would return null.
        const char *reason = dlerror();
        printLine(out, std::string("Error : ") + (reason ? reason : ""));
        return Status::fail(FailureKind::Token,
                            QStringLiteral("cannot load the module %1: %2")
                                .arg(options_.modulePath, QString::fromLocal8Bit(reason ? reason : "")),
                            options_.modulePath);
    }
    auto initialize = reinterpret_cast<CK_C_Initialize>(dlsym(library, "C_Initialize"));
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (initialize == nullptr || getFunctionList == nullptr) {
        const Status refused = bareRefusal(QStringLiteral("Error loading pkcs#11 module functions : ") + options_.modulePath);
        dlclose(library);
        return refused.withSubject(options_.modulePath);
    }
    // Stored once both are found, so a failed load leaves earlier entry points in place. The
    // library's handle is not kept and the module stays loaded, which these pointers depend on.
    initialize_ = initialize;
    getFunctionList_ = getFunctionList;
    return Status::success();
}

// Takes the place of loadModule when the caller already has the entry points. One of the two must
// have run before initialize().
void Pkcs11Session::useEntryPoints(CK_C_Initialize initialize, CK_C_GetFunctionList getFunctionList)
{
    initialize_ = initialize;
    getFunctionList_ = getFunctionList;
}

Status Pkcs11Session::initialize()
{
    Sink &out = sink();
    // Without entry points nothing is called; the failure is reported as if C_Initialize had
    // answered it, so callers handle one form of failure.
    if (initialize_ == nullptr || getFunctionList_ == nullptr) {
        printLine(out, "Initialize PKCS#11 library failed");
        return failedCall("C_Initialize", CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    // A null argument tells the module that the application will not call it from several threads
    // at once.
    CK_RV rv = initialize_(nullptr);
    // A module that is already initialized in this process is as good as one initialized here, so
    // that code counts as success.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        printLine(out, "Initialize PKCS#11 library failed");
        return failedCall("C_Initialize", rv);
    }
    initialized_ = true;
    CK_FUNCTION_LIST_PTR list = nullptr;
    rv = getFunctionList_(&list);
    // A module can answer CKR_OK and still give no list. CKR_GENERAL_ERROR then stands in for the
    // code, because CKR_OK has no row in the name table and would be shown as "unknown error".
    if (rv != CKR_OK || list == nullptr) {
        printLine(out, "Get functions from PKCS#11 library failed");
        return failedCall("C_GetFunctionList", rv != CKR_OK ? rv : CKR_GENERAL_ERROR);
    }
    functions_ = list;
    return Status::success();
}

Status Pkcs11Session::finalize()
{
    // Cleared before the call, so the destructor does not finalize a second time even when this
    // attempt fails.
    initialized_ = false;
    const CK_RV rv = functions_->C_Finalize(nullptr);
    return rv == CKR_OK ? Status::success() : failedCall("C_Finalize", rv);
}

Status Pkcs11Session::listSlots(std::vector<CK_SLOT_ID> &slotIds)
{
    slotIds.clear();
    // Starts at 0, so a first call that fails without setting it ends in the same refusal as a
    // module without slots.
    CK_ULONG count = 0;
    // Only the count of this first call matters.
    (void)functions_->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (count == 0)
        return bareRefusal(QStringLiteral("No available slots"));
    // A module that claims more slots than any machine has is broken (or
    // hostile): its figure is not turned into an allocation.
    if (count > kMaxSlots)
        return refusal(QString("the module reports %1 slots, more than the %2 this tool accepts")
                           .arg(static_cast<qulonglong>(count))
                           .arg(static_cast<qulonglong>(kMaxSlots)));
    try {
        // The count is already within the limit, but memory can still run out; that becomes a
        // refusal instead of an exception.
        slotIds.resize(count);
    } catch (const std::exception &) {
        return bareRefusal(QStringLiteral("No available slot list"));
    }
    // The second call overwrites count, so the size of the buffer is remembered here.
    const CK_ULONG room = count;
    // CK_FALSE lists the slots without a token too, so a slot index means the same position here,
    // in listTokens and in openSession.
    const CK_RV rv = functions_->C_GetSlotList(CK_FALSE, slotIds.data(), &count);
    if (rv != CKR_OK) {
        slotIds.clear();
        const Status failed = failedCall("C_GetSlotList", rv);
        // The listing's own code is named once more by the step it fails.
        sink().errorLine(failed.cause);
        return failed;
    }
    // The number of slots may change between the calls: after room for 3, an answer of 2 shortens
    // the list, and an answer above 3 leaves it at 3, since no more were given room.
    slotIds.resize(count < room ? count : room);
    if (slotIds.empty())
        return bareRefusal(QStringLiteral("No available slot list"));
    return Status::success();
}

// Ties later sessions to one physical token: openSession compares the slot ID, serial number and
// label kept here with what it finds, instead of trusting the position in the list.
void Pkcs11Session::keepToken(const TokenSlot &chosen)
{
    options_.slotIndex = chosen.slotIndex;
    options_.hasSlotIndex = true;
    keepsToken_ = true;
    keptSlotId_ = chosen.slotId;
    // Copied at full width with the padding, since the comparison in openSession is byte for byte.
    keptSerial_ = QByteArray(reinterpret_cast<const char *>(chosen.token.serialNumber), sizeof chosen.token.serialNumber);
    keptLabel_ = QByteArray(reinterpret_cast<const char *>(chosen.token.label), sizeof chosen.token.label);
}

// Leaves an open, logged-in read-write session in session_ on success. Before the session exists a
// failure just finalizes; after that it goes through closeSession, which also logs out and closes.
Status Pkcs11Session::openSession()
{
    const Status initialized = initialize();
    if (!initialized)
        return initialized;

    // Cryptoki is initialized from here on: every failure finalizes it again.
    const auto failing = [&](const Status &why) {
        (void)finalize();
        return why;
    };
    std::vector<CK_SLOT_ID> slotIds;
    const Status listed = listSlots(slotIds);
    if (!listed)
        return failing(listed);
    if (slotIds.empty())
        return failing(bareRefusal(QStringLiteral("Slots List is empty")));
    const Status inRange = slotIndexInRange(*this, options_.slotIndex, slotIds.size());
    if (!inRange)
        return failing(inRange);

    CK_SLOT_ID slot = slotIds[options_.slotIndex];
    if (keepsToken_) {
        CK_TOKEN_INFO now{};
        // The kept slot ID must still be listed before the token is queried; otherwise
        // CKR_SLOT_ID_INVALID takes the place of an answer and leads to the same refusal.
        const bool listedStill = std::find(slotIds.begin(), slotIds.end(), keptSlotId_) != slotIds.end();
        const CK_RV got = listedStill ? functions_->C_GetTokenInfo(keptSlotId_, &now) : CKR_SLOT_ID_INVALID;
        // A different token put into the same slot has the same slot ID, so serial number and
        // label must match too. This comes before the login, so the PIN is not sent to another
        // token.
        if (got != CKR_OK ||
            QByteArray(reinterpret_cast<const char *>(now.serialNumber), sizeof now.serialNumber) != keptSerial_ ||
            QByteArray(reinterpret_cast<const char *>(now.label), sizeof now.label) != keptLabel_)
            return failing(refusal(QStringLiteral("the token chosen (serial %1) is no longer in slot %2")
                                       .arg(QString::fromLatin1(keptSerial_).trimmed())
                                       .arg(keptSlotId_)));
        // The session opens by the kept ID, as the token's position in the list may have shifted
        // since it was chosen.
        slot = keptSlotId_;
    }
    CK_RV rv = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
    if (rv != CKR_OK) {
        // Whatever the failed call left in the handle is discarded, so the destructor does not try
        // to close it.
        session_ = CK_INVALID_HANDLE;
        return failing(failedCall("C_OpenSession", rv));
    }
    CK_SESSION_INFO info;
    // The record itself is not used: the call shows that the session answers before the PIN is
    // sent.
    rv = functions_->C_GetSessionInfo(session_, &info);
    if (rv != CKR_OK) {
        // Taken before closing, so the caller gets this failure and not one from the clean-up; the
        // same order is kept in the login branches below.
        const Status failed = failedCall("C_GetSessionInfo", rv);
        (void)closeSession();
        return failed;
    }

    try {
        // The held bytes themselves: a module only reads the PIN it is given.
        const QByteArray &utf8 = pin_.bytes();
        rv = functions_->C_Login(session_, CKU_USER,
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(utf8.constData())),
                                 static_cast<CK_ULONG>(utf8.size()));
    } catch (...) {
        const Status failed = bareRefusal(QStringLiteral("Unable to login : Internal error in PKCS11 C_Login function !"));
        (void)closeSession();
        return failed;
    }
    // Login state belongs to the application's sessions on a token together, so an earlier login
    // still in force is accepted.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        const Status failed = failedCall("C_Login", rv);
        (void)closeSession();
        return failed;
    }
    return Status::success();
}

// Needs an open session and a loaded function list. Runs all three steps whatever each answers,
// reports every failure on the sink and returns the first.
Status Pkcs11Session::closeSession()
{
    Status first;
    // A braced list is evaluated from left to right, which fixes the order: log out, close the
    // session, finalize. None of them is skipped when the one before it fails.
    const CK_RV codes[] = {functions_->C_Logout(session_), functions_->C_CloseSession(session_),
                           functions_->C_Finalize(nullptr)};
    initialized_ = false;
    const char *const calls[] = {"C_Logout", "C_CloseSession", "C_Finalize"};
    for (size_t i = 0; i < 3; ++i) {
        if (codes[i] != CKR_OK) {
            const Status failed = failedCall(calls[i], codes[i]);
            // A default Status is a success, so this test holds until the first failure has been
            // stored.
            if (first)
                first = failed;
        }
    }
    session_ = CK_INVALID_HANDLE;
    return first;
}

// Works without a session or a PIN, but does not initialize or finalize Cryptoki itself:
// initialize() must have succeeded before, and the caller ends the cycle.
Status Pkcs11Session::displayInfo()
{
    Sink &out = sink();
    CK_INFO info;
    CK_RV rv = functions_->C_GetInfo(&info);
    if (rv != CKR_OK)
        return failedCall("C_GetInfo", rv);
    printLine(out, "+++ PKCS#11 interface +++\n");
    printLine(out, "Library Info: ");
    printLine(out, "   Manufacturer ID    : " + field(info.manufacturerID));
    printLine(out, "   Library Description: " + field(info.libraryDescription));
    printLine(out, "   Library Version    : " + version(info.libraryVersion));
    printLine(out, "   CryptoKi Version   : " + version(info.cryptokiVersion));

    std::vector<CK_SLOT_ID> slotIds;
    const Status listed = listSlots(slotIds);
    if (!listed)
        return listed;
    printLine(out, "   Slots number       : " + std::to_string(slotIds.size()));
    const unsigned long slotIndex = options_.slotIndex;
    // The library lines and the slot count are already out when the index is refused, so the user
    // can see which indexes exist.
    const Status inRange = slotIndexInRange(*this, slotIndex, slotIds.size());
    if (!inRange)
        return inRange;

    CK_SLOT_INFO slot;
    rv = functions_->C_GetSlotInfo(slotIds[slotIndex], &slot);
    if (rv != CKR_OK)
        return failedCall("C_GetSlotInfo", rv);
    printLine(out, "\nSlot Info:");
    printLine(out, "   Slot index       : " + std::to_string(slotIndex));
    printLine(out, "   Manufacturer ID  : " + field(slot.manufacturerID));
    printLine(out, "   Description      : " + field(slot.slotDescription));
    printLine(out, "   Hardware version : " + version(slot.hardwareVersion));
    printLine(out, "   Firmware version : " + version(slot.firmwareVersion));

    CK_TOKEN_INFO token;
    // A slot without a token fails here, after its slot lines have been shown.
    rv = functions_->C_GetTokenInfo(slotIds[slotIndex], &token);
    if (rv != CKR_OK)
        return failedCall("C_GetTokenInfo", rv);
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
    return Status::success();
}

// Looks up the public key of a key index, checks it against the curve and delivers it as X || Y.
// The public key is searched for after a full login, in a cycle of its own.
Status Pkcs11Session::extractPublicKey(unsigned long index, int curveNid, QByteArray *publicKey,
                                       const std::function<void(const QByteArray &)> &found)
{
    Sink &out = sink();
    printLine(out, "\nPublic key search object : ");
    if (curveGroupName(curveNid) == nullptr)
        return unsupportedCurve(*this, curveNid);
    SessionCycle cycle(*this);
    if (!cycle.opened())
        return cycle.opened();

    const QString idText = keyIndexHex(index);
    printLine(out, "   ID      : 0x" + idText);
    KeyTemplate tmpl(CKO_PUBLIC_KEY, keyIdentifier(index));
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    Status step = findObject(*this, tmpl, handle);
    if (!step)
        return step;
    if (handle == CK_INVALID_HANDLE)
        return refusal("no public key object with ID 0x" + idText + " found");
    std::vector<QByteArray> values;
    // The order of this list fixes the indexes used below: 0 is the point, 1 the curve parameters,
    // 2 the label, 3 the subject.
    step = readAttributes(*this, handle, {CKA_EC_POINT, CKA_EC_PARAMS, CKA_LABEL, CKA_SUBJECT}, values);
    if (!step)
        return step;
    printValueLine(out, "   Label   : ", values[2]);
    printValueLine(out, "   Subject : ", values[3]);

    // A local buffer, so the caller's publicKey stays untouched unless everything, closing
    // included, succeeds.
    QByteArray xy;
    step = tokenPublicKey(*this, values[0], values[1], curveNid, idText, xy);
    if (!step)
        return step;

    // Called while the session is still open: found gets the key even if closing then fails,
    // whereas publicKey is set after a successful close. An empty function is skipped.
    if (found)
        found(xy);

    // closeSession has named the failing step.
    step = cycle.close();
    if (!step)
        return step;
    printLine(out, "   State   : OK");
    *publicKey = xy;
    return Status::success();
}

namespace {

// The key object of tmpl, its label and subject shown: refused when the
// token holds none.
Status findShownKey(Pkcs11Session &token, KeyTemplate &tmpl, const char *which, const QString &idText,
                    CK_OBJECT_HANDLE *handle)
{
    // A search with several matches yields the last one here, as no list is asked for.
    Status step = findObject(token, tmpl, *handle);
    if (!step)
        return step;
    if (*handle == CK_INVALID_HANDLE)
        return token.refusal(QStringLiteral("no %1 key object with ID 0x%2 found").arg(QLatin1String(which), idText));
    std::vector<QByteArray> values;
    // Label and subject are just shown, but a key on which either cannot be read is not used.
    step = readAttributes(token, *handle, {CKA_LABEL, CKA_SUBJECT}, values);
    if (!step)
        return step;
    Sink &out = token.sink();
    printValueLine(out, "   Label   : ", values[0]);
    printValueLine(out, "   Subject : ", values[1]);
    printLine(out, "   State   : OK");
    return Status::success();
}

// The check of a signature inside the caller's session with the public key
// of publicKey.
Status verifyWith(Pkcs11Session &token, KeyTemplate &publicKey, const QString &idText, const QByteArray &digest,
                  const QByteArray &signature)
{
    // Opens no cycle of its own: signWith calls it while its session is open and logged in, and
    // closes that session afterwards.
    Sink &out = token.sink();
    printLine(out, "\nVerifying...");
    printLine(out, "Public key search object : ");
    printLine(out, "   ID      : 0x" + idText);

    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    const Status found = findShownKey(token, publicKey, "public", idText, &handle);
    if (!found)
        return found;

    // Plain CKM_ECDSA takes no parameter and does not hash: it works on the digest exactly as
    // given, so signing and checking must receive the same bytes.
    CK_MECHANISM mechanism = {CKM_ECDSA, nullptr, 0};
    CK_RV rv = token.functions()->C_VerifyInit(token.session(), &mechanism, handle);
    if (rv != CKR_OK)
        return token.failedCall("C_VerifyInit", rv);
    QByteArray data = digest, sig = signature; // Cryptoki takes writable buffers
    rv = token.functions()->C_Verify(token.session(), reinterpret_cast<CK_BYTE_PTR>(data.data()),
                                     static_cast<CK_ULONG>(data.size()), reinterpret_cast<CK_BYTE_PTR>(sig.data()),
                                     static_cast<CK_ULONG>(sig.size()));
    if (rv != CKR_OK)
        return token.failedCall("C_Verify", rv);
    return Status::success();
}

// A signing call the module refused, in the words the signer has always
// shown for it ("SignInit - CKR_...").
Status signingRefused(Pkcs11Session &token, const char *call, const char *shown, CK_RV rv)
{
    const QString name = ckrName(rv);
    // The transcript gets the short name, as in "Sign - CKR_DEVICE_ERROR", while the Status keeps
    // the real one, "C_Sign", for callers that inspect it.
    token.sink().errorLine(QStringLiteral("%1 - %2").arg(QLatin1String(shown), name));
    return Status::failedCall(pkcs11::kindOf(rv), QStringLiteral("%1 failed").arg(QLatin1String(call)),
                              QLatin1String(call), name);
}

// The signing of generateSignature and signNamed: finds the private key of
// privateKey in a session cycle of its own, signs the digest in the token
// and checks the signature with the public key of publicKey.
Status signWith(Pkcs11Session &token, KeyTemplate &privateKey, KeyTemplate &publicKey, const QString &idText,
                const QByteArray &digest, QByteArray *signature)
{
    // The signature reaches the caller after three conditions: it has 64 bytes, the token's public
    // key verifies it, and the cycle closed without a failure. On any other path the output is
    // left as it was.
    Sink &out = token.sink();
    printLine(out, "Signing...");
    printLine(out, "Private key search object : ");
    printLine(out, "   ID      : 0x" + idText);
    SessionCycle cycle(token);
    if (!cycle.opened())
        return cycle.opened();

    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    Status step = findShownKey(token, privateKey, "private", idText, &handle);
    if (!step)
        return step;

    CK_FUNCTION_LIST_PTR f = token.functions();
    CK_MECHANISM mechanism = {CKM_ECDSA, nullptr, 0};
    CK_RV rv = f->C_SignInit(token.session(), &mechanism, handle);
    if (rv != CKR_OK)
        return signingRefused(token, "C_SignInit", "SignInit", rv);
    // CKM_ECDSA would not itself insist on 32 bytes, so the length is checked here. The signing
    // operation already started ends with the session.
    if (digest.size() != static_cast<int>(layout::kHashSize))
        return token.refusal(QString("the digest to sign has %1 bytes, expected 32").arg(digest.size()));
    QByteArray tbs(digest.constData(), digest.size()); // Cryptoki takes a writable buffer
    auto *digestBytes = reinterpret_cast<CK_BYTE_PTR>(tbs.data());
    const auto digestLength = static_cast<CK_ULONG>(digest.size());

    CK_ULONG signatureLength = 0;
    // A null buffer asks for the length alone; Cryptoki keeps the signing operation active for the
    // second call.
    rv = f->C_Sign(token.session(), digestBytes, digestLength, nullptr, &signatureLength);
    if (rv != CKR_OK)
        return signingRefused(token, "C_Sign", "Sign", rv);
    if (signatureLength == 0)
        return token.refusal(QStringLiteral("Signature is empty"));
    // Checked before the allocation and the cast to int, both of which rely on a small figure.
    if (signatureLength > kMaxValueLength)
        return token.refusal(
            QString("token signature is %1 bytes, expected 64").arg(static_cast<qulonglong>(signatureLength)));
    QByteArray produced(static_cast<int>(signatureLength), '\0');
    rv = f->C_Sign(token.session(), digestBytes, digestLength, reinterpret_cast<CK_BYTE_PTR>(produced.data()),
                   &signatureLength);
    if (rv != CKR_OK)
        return token.failedCall("C_Sign", rv);
    // The first call may announce an upper bound, so the size that counts is the one reported with
    // the signature itself.
    produced.truncate(static_cast<int>(signatureLength));
    // A token returns an ECDSA signature as r || s, 32 bytes each on a 256-bit curve, not as DER;
    // another size means another curve or form.
    if (produced.size() != static_cast<int>(layout::kSignatureSize))
        return token.refusal(QString("token signature is %1 bytes, expected 64").arg(produced.size()));

    // Catches a public and a private key that share an identifier but do not belong together, as
    // well as a faulty signature, before anything is handed out.
    const Status verified = verifyWith(token, publicKey, idText, digest, produced);
    if (!verified) {
        printLine(out, "Signature verification failed");
        return verified;
    }
    // Closed explicitly because the destructor would hide a failure.
    step = cycle.close();
    if (!step)
        return step;
    *signature = produced;
    return Status::success();
}

} // namespace

Status Pkcs11Session::generateSignature(const QByteArray &digest, unsigned long index, QByteArray *signature)
{
    // Both halves are searched by the same identifier. signWith takes the templates by reference,
    // as they cannot be copied, and they live until it returns.
    KeyTemplate privateKey(CKO_PRIVATE_KEY, keyIdentifier(index));
    KeyTemplate publicKey(CKO_PUBLIC_KEY, keyIdentifier(index));
    return signWith(*this, privateKey, publicKey, keyIndexHex(index), digest, signature);
}

// Needs no PIN, since it opens no session. It initializes and finalizes by itself, so it must not
// run inside another operation's cycle. After a failure, tokens may hold the entries collected so
// far.
Status Pkcs11Session::listTokens(CK_INFO &library, std::vector<TokenSlot> &tokens)
{
    tokens.clear();
    const Status initialized = initialize();
    if (!initialized)
        return initialized;
    // Finalizes on every path after a successful initialize. A failure of the work is returned
    // ahead of one from finalizing, which is still printed.
    const auto finish = [&](const Status &result) {
        const Status finalized = finalize();
        return result ? finalized : result;
    };
    CK_RV rv = functions_->C_GetInfo(&library);
    if (rv != CKR_OK)
        return finish(failedCall("C_GetInfo", rv));
    std::vector<CK_SLOT_ID> slotIds;
    const Status listed = listSlots(slotIds);
    if (!listed)
        return finish(listed);
    for (size_t i = 0; i < slotIds.size(); ++i) {
        TokenSlot entry;
        // Counts the skipped slots too: with an empty slot first and a token in the second, the
        // one entry has slotIndex 1, the value openSession expects.
        entry.slotIndex = static_cast<unsigned long>(i);
        entry.slotId = slotIds[i];
        rv = functions_->C_GetSlotInfo(slotIds[i], &entry.slot);
        if (rv != CKR_OK)
            return finish(failedCall("C_GetSlotInfo", rv));
        if ((entry.slot.flags & CKF_TOKEN_PRESENT) == 0)
            continue;
        rv = functions_->C_GetTokenInfo(slotIds[i], &entry.token);
        // The token may have been pulled out since its slot was queried, or be one the module
        // cannot read; neither spoils the list of the others.
        if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED)
            continue;
        if (rv != CKR_OK)
            return finish(failedCall("C_GetTokenInfo", rv));
        tokens.push_back(entry);
    }
    return finish(Status::success());
}

// Finds the one private key that a name matches, then its public half, and returns a complete name
// for signNamed. Success alone does not mean a key was found: the caller must check that count is
// 1 before it uses found or xy.
Status Pkcs11Session::findNamedKey(const KeyName &name, int curveNid, int *count, KeyName *found, QByteArray *xy)
{
    *count = 0;
    if (curveGroupName(curveNid) == nullptr)
        return unsupportedCurve(*this, curveNid);
    SessionCycle cycle(*this);
    if (!cycle.opened())
        return cycle.opened();
    KeyTemplate privateKeys(CKO_PRIVATE_KEY, name);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::vector<CK_OBJECT_HANDLE> matches;
    Status step = findObject(*this, privateKeys, handle, &matches);
    if (!step)
        return step;
    *count = static_cast<int>(matches.size());
    // No match or several is an answer, not a failure: count tells which, and found and xy stay
    // untouched.
    if (matches.size() != 1)
        return cycle.close();

    std::vector<QByteArray> values;
    step = readAttributes(*this, matches.front(), {CKA_ID, CKA_LABEL}, values);
    if (!step)
        return step;
    // Completes the name from the key itself, so a key given by label alone is tied to its ID from
    // here on, and one given by ID alone to its label.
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
    step = findObject(*this, labelled, handle, &publics);
    if (!step)
        return step;
    // For example, a private key labelled "a" whose public key carries another label is matched by
    // ID alone. If two public keys then share that ID, the search is refused below.
    if (publics.empty()) {
        // Also records how the key was found: the error text and publicByLabel both read this flag
        // later.
        publicName.hasLabel = false;
        KeyTemplate byId(CKO_PUBLIC_KEY, publicName);
        step = findObject(*this, byId, handle, &publics);
        if (!step)
            return step;
    }
    if (publics.empty())
        return refusal("no public key object with ID 0x" + idText + " found");
    if (publics.size() > 1)
        return refusal(QStringLiteral("%1 public key objects with ID 0x%2%3 found: the key's public half is not "
                                      "told apart")
                           .arg(publics.size())
                           .arg(idText, publicName.hasLabel
                                            ? QStringLiteral(" and label \"%1\"").arg(QString::fromUtf8(key.label))
                                            : QString()));
    handle = publics.front();
    // Kept so that signNamed repeats the search that succeeded; asking for a label that the public
    // key does not have would find nothing.
    key.publicByLabel = publicName.hasLabel;
    step = readAttributes(*this, handle, {CKA_EC_POINT, CKA_EC_PARAMS}, values);
    if (!step)
        return step;
    QByteArray publicXY;
    // Checks the curve now, so a key that cannot serve is refused before anything is to be signed
    // with it.
    step = tokenPublicKey(*this, values[0], values[1], curveNid, idText, publicXY);
    if (!step)
        return step;
    step = cycle.close();
    if (!step)
        return step;
    *found = key;
    *xy = publicXY;
    return Status::success();
}

// Expects a name filled by findNamedKey. Handles are not carried over: the keys are searched again
// by ID and label in a new session.
Status Pkcs11Session::signNamed(const QByteArray &digest, const KeyName &found, QByteArray *signature)
{
    KeyTemplate privateKey(CKO_PRIVATE_KEY, found);
    KeyName publicName = found; // the public half as findNamedKey found it
    // The private key is searched with its label in any case, the public key with it just when
    // findNamedKey matched it that way.
    publicName.hasLabel = found.publicByLabel;
    KeyTemplate publicKey(CKO_PUBLIC_KEY, publicName);
    return signWith(*this, privateKey, publicKey, QString::fromLatin1(found.id.toHex()), digest, signature);
}
