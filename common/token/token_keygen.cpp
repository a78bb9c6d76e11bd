/*
 * Makes EC key pairs inside a PKCS#11 token and keeps them as a whole set or not at all.
 * TokenKeySet does the work on one logged-in session: open() logs in and reads the token label,
 * checkFree() refuses IDs and labels already in use, make() generates and checks the pairs, and
 * then keep() or discard() ends the session. Object handles gather in made_ as soon as they exist,
 * which is what lets a failure or the destructor remove them. TokenKeyPairs puts these steps
 * behind the KeyPairMaker interface and hands out the public halves, with a pkcs11 URI standing
 * for each private key.
 */
#include "token_keygen.h"

#include "token_session.h"

#include "crypto.h"
#include "ec_crypto.h"
#include "image_layout.h"

#include <QStringList>

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstring>
#include <exception>

using imagelib::Status;

namespace tokenkeys {

namespace {

using OctetString = ossl::Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// An attribute length larger than this is a broken module, not a key.
constexpr CK_ULONG kMaxValueLength = 1 << 16;

// Characters a pk11-path attribute value of RFC 7512 holds as they are:
// unreserved, pk11-res-avail and "&".
bool pathAvailable(unsigned char c)
{
    // Plain ASCII ranges, so the answer does not change with the locale as isalnum could. Bytes of
    // 0x80 and above, such as those of a UTF-8 umlaut, match nothing here and get escaped.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // The zero byte is ruled out first because strchr also finds the terminator of its string and
    // would report it as available.
    return c != '\0' && std::strchr("-._~:[]@!$'()*+,=&", c) != nullptr;
}

// With everyByte set, even letters and digits are escaped, which suits binary values. Without it
// "key 04" gives "key%2004"; with it the single byte 0x04 gives "%04".
QString percentEncoded(const QByteArray &bytes, bool everyByte)
{
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (!everyByte && pathAvailable(c)) {
            // Only ASCII reaches this branch, so Latin-1 conversion keeps the character as it is.
            out += QLatin1Char(static_cast<char>(c));
        } else {
            out += QLatin1Char('%');
            // High nibble first: 0x2F gives "2" and then "F".
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 0x0F]);
        }
    }
    return out;
}

QString idText(unsigned long keyIndex)
{
    return QStringLiteral("0x") + keyIndexHex(keyIndex);
}

// "key 5 of 8 (ID 0x4, label "key04")"
QString keyNamed(const KeyRequest &request, size_t position, size_t count)
{
    // The label goes in with the last arg call, together with the ID, so a "%1" inside a label is
    // not taken for a place marker.
    return QStringLiteral("key %1 of %2 (ID %3, label \"%4\")")
        .arg(position + 1)
        .arg(count)
        .arg(idText(request.keyIndex), request.label);
}

// More objects than any token holds for one ID or label.
constexpr CK_ULONG kMaxObjectsCounted = 1024;

// The objects the session sees that carry the attribute value; a failure
// is the Cryptoki call and its code.
CK_RV countObjects(Pkcs11Session &token, CK_ATTRIBUTE_TYPE type, const QByteArray &value, CK_ULONG *count,
                   const char **failedCall)
{
    CK_FUNCTION_LIST_PTR f = token.functions();
    QByteArray bytes = value; // Cryptoki takes a writable buffer
    // The attribute points into bytes, which therefore has to live until the search has been
    // started.
    CK_ATTRIBUTE attribute = {type, bytes.data(), static_cast<CK_ULONG>(bytes.size())};
    *count = 0;
    // The template holds one attribute and no CKA_CLASS, so keys, certificates and data objects
    // are counted alike.
    CK_RV rv = f->C_FindObjectsInit(token.session(), &attribute, 1);
    if (rv != CKR_OK) {
        *failedCall = "C_FindObjectsInit";
        return rv;
    }
    // A search hands out its handles in batches and signals its end with an empty one: 20 matches
    // come as 16, then 4, then 0.
    for (;;) {
        CK_OBJECT_HANDLE found[16];
        CK_ULONG n = 0;
        rv = f->C_FindObjects(token.session(), found, 16, &n);
        if (rv != CKR_OK) {
            *failedCall = "C_FindObjects";
            break;
        }
        if (n == 0)
            break;
        *count += n;
        // More than the buffer, or a search that never ends: a broken module.
        if (n > 16 || *count > kMaxObjectsCounted) {
            // The module returned CKR_OK here, so a code is set by hand to make the count fail.
            // Exactly 1024 objects still pass; one more does not.
            rv = CKR_GENERAL_ERROR;
            *failedCall = "C_FindObjects";
            break;
        }
    }
    // Runs after a failed C_FindObjects too: a search left active would make the next
    // C_FindObjectsInit on this session fail. The earlier error is the one returned, as it is
    // nearer the cause.
    const CK_RV final = f->C_FindObjectsFinal(token.session());
    if (rv != CKR_OK)
        return rv;
    if (final != CKR_OK)
        *failedCall = "C_FindObjectsFinal";
    return final;
}

// One attribute's value, read in two passes (length, then value).
CK_RV readAttribute(Pkcs11Session &token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, QByteArray *value)
{
    // A null pValue asks the module for the length only.
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    CK_RV rv = token.functions()->C_GetAttributeValue(token.session(), handle, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    // Checked before the length is cast to int and used to size the buffer, so neither the
    // "unavailable" marker nor a huge value gets that far.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > kMaxValueLength)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    value->resize(static_cast<int>(attribute.ulValueLen));
    attribute.pValue = value->data();
    rv = token.functions()->C_GetAttributeValue(token.session(), handle, &attribute, 1);
    // The second call may report fewer bytes than the first announced; the surplus of the buffer
    // is cut off.
    if (rv == CKR_OK)
        value->truncate(static_cast<int>(attribute.ulValueLen));
    return rv;
}

} // namespace

// Gives the CKA_EC_PARAMS value: the curve's OID in DER, 10 bytes starting 06 08 for prime256v1.
// Any NID other than the two accepted gives an empty array, which make() reports as an unsupported
// curve.
QByteArray curveParameters(int curveNid)
{
    if (curveNid != kNidPrime256v1 && curveNid != kNidBrainpoolP256t1)
        return QByteArray();
    const ASN1_OBJECT *oid = OBJ_nid2obj(curveNid);
    const int length = oid ? i2d_ASN1_OBJECT(oid, nullptr) : 0;
    if (length <= 0)
        return QByteArray();
    QByteArray der(length, '\0');
    // i2d_ASN1_OBJECT moves the pointer it is given past what it wrote, so it gets a copy and der
    // keeps its own start.
    auto *p = reinterpret_cast<unsigned char *>(der.data());
    return i2d_ASN1_OBJECT(oid, &p) == length ? der : QByteArray();
}

// Token label "tok", ID byte 0x04 and label "key04" give
// "pkcs11:token=tok;id=%04;object=key04;type=private". The three values must go in through one arg
// call: with chained calls the "%04" of the ID would itself be read as a place marker.
QString privateKeyUri(const QString &tokenLabel, const QByteArray &id, const QString &label)
{
    return QStringLiteral("pkcs11:token=%1;id=%2;object=%3;type=private")
        .arg(percentEncoded(tokenLabel.toUtf8(), false), percentEncoded(id, true),
             percentEncoded(label.toUtf8(), false));
}

// A set that was neither kept nor discarded is undone here: its key objects are destroyed and the
// session closed. After keep() or discard() the session counts as closed and nothing happens. An
// exception must not leave a destructor, since that would end the program.
TokenKeySet::~TokenKeySet()
{
    try {
        (void)discard();
    } catch (const std::exception &) {
        // A destructor reports nothing: the caller that wanted the reason
        // called discard() itself.
    }
}

// Builds "C_GetAttributeValue: <code name> (CKA_EC_POINT)", leaving out the brackets when there is
// no context. The call is also stored by itself, so that make() can carry it over into the
// sentence it builds.
Status TokenKeySet::tokenFailure(const char *call, CK_RV rv, const QString &context) const
{
    QString text = QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromStdString(Pkcs11Session::displayPKCS11Error(rv)));
    if (!context.isEmpty())
        text += QStringLiteral(" (%1)").arg(context);
    // The sentence carries the code.
    Status failed = Status::fail(pkcs11::kindOf(rv), text);
    failed.call = QLatin1String(call);
    return failed;
}

// Calling it again on an open set changes nothing.
Status TokenKeySet::open()
{
    if (open_)
        return Status::success();
    const Status opened = token_.openSession();
    if (!opened)
        return pkcs11::causedBy(QStringLiteral("cannot log in to the token: %1").arg(pkcs11::reasonOf(opened)), opened)
            .withCause(QString());
    // Set before the two information calls: if one of them fails, the user is already logged in,
    // and discard() or the destructor must still close the session.
    open_ = true;
    CK_SESSION_INFO session;
    CK_RV rv = token_.functions()->C_GetSessionInfo(token_.session(), &session);
    if (rv != CKR_OK)
        return tokenFailure("C_GetSessionInfo", rv);
    CK_TOKEN_INFO info;
    // The slot comes from the session itself, so the label read is that of the token the keys will
    // be made in.
    rv = token_.functions()->C_GetTokenInfo(session.slotID, &info);
    if (rv != CKR_OK)
        return tokenFailure("C_GetTokenInfo", rv);
    // A blank-padded field of 32 bytes.
    QByteArray label(reinterpret_cast<const char *>(info.label), sizeof info.label);
    // The field has no terminator, so its full 32 bytes are taken and the padding is stripped from
    // the end. Blanks inside the label stay; a field of blanks alone gives an empty label.
    while (label.endsWith(' ') || label.endsWith('\0'))
        label.chop(1);
    tokenLabel_ = QString::fromUtf8(label);
    return Status::success();
}

// Only searches, and writes nothing to the token. It needs an open session and belongs before
// make(), which does not look for clashes itself.
Status TokenKeySet::checkFree(const std::vector<KeyRequest> &requests)
{
    if (!open_)
        return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the token session is not open"));
    // Each request is compared with those before it, so every pair of requests is looked at once.
    for (size_t i = 0; i < requests.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            // The ID bytes are compared, not the indexes, because different indexes can share an
            // ID: where unsigned long has 64 bits, 0x105000000 and 0x5000000 both give 05 00 00
            // 00.
            if (keyIdentifier(requests[i].keyIndex) == keyIdentifier(requests[j].keyIndex))
                return Status::fail(imagelib::FailureKind::Token, QStringLiteral("key index %1 is given twice: each key needs an ID of "
                                                      "its own")
                                           .arg(idText(requests[i].keyIndex)));
            if (requests[i].label == requests[j].label)
                return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the label \"%1\" is given to two keys")
                                           .arg(requests[i].label));
        }
    }
    for (const KeyRequest &request : requests) {
        const QByteArray id = keyIdentifier(request.keyIndex);
        CK_ULONG count = 0;
        const char *call = "";
        CK_RV rv = countObjects(token_, CKA_ID, id, &count, &call);
        if (rv != CKR_OK)
            return tokenFailure(call, rv);
        if (count != 0)
            return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the token already holds %1 object%2 with ID %3 (CKA_ID %4): "
                                                  "no key was made; choose other key indexes with -ki")
                                       .arg(count)
                                       .arg(count == 1 ? "" : "s")
                                       .arg(idText(request.keyIndex),
                                            QString::fromLatin1(id.toHex(' '))));
        // The label is searched for separately, so an object that shares only the label with a
        // request blocks it too. countObjects() resets count at its start, so the ID result does
        // not leak into this one.
        rv = countObjects(token_, CKA_LABEL, request.label.toUtf8(), &count, &call);
        if (rv != CKR_OK)
            return tokenFailure(call, rv);
        if (count != 0)
            return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the token already holds %1 object%2 labelled \"%3\": no key "
                                                  "was made; choose another label prefix with --label")
                                       .arg(count)
                                       .arg(count == 1 ? "" : "s")
                                       .arg(request.label));
    }
    return Status::success();
}

// Generates one pair, then checks what the token really made. Nothing is cleaned up here on
// failure: the handles are in made_ by then, and make() destroys them.
Status TokenKeySet::makeOne(int curveNid, const QByteArray &params, const KeyRequest &request)
{
    CK_FUNCTION_LIST_PTR f = token_.functions();
    // The templates below hold pointers into these locals, and Cryptoki wants writable memory,
    // hence copies that last until C_GenerateKeyPair returns.
    QByteArray ecParams = params;
    QByteArray id = keyIdentifier(request.keyIndex);
    QByteArray label = request.label.toUtf8();
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // The usage the signer's token search asks of each half: public CKA_VERIFY,
    // CKA_WRAP, CKA_ENCRYPT; private CKA_PRIVATE, CKA_SIGN, CKA_UNWRAP.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_CLASS, &publicClass, sizeof publicClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_EC_PARAMS, ecParams.data(), static_cast<CK_ULONG>(ecParams.size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
        {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_WRAP, &yes, sizeof yes},
        {CKA_ENCRYPT, &yes, sizeof yes},
    };
    // Same ID and label as the public half, which is how the two are found as a pair. The curve is
    // given in the public template only, as this mechanism expects.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
        {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_UNWRAP, &yes, sizeof yes},
    };
    CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_RV rv = f->C_GenerateKeyPair(token_.session(), &mechanism, publicTemplate,
                                    sizeof publicTemplate / sizeof publicTemplate[0], privateTemplate,
                                    sizeof privateTemplate / sizeof privateTemplate[0], &publicKey, &privateKey);
    if (rv != CKR_OK)
        return tokenFailure("C_GenerateKeyPair", rv);
    // Recorded before any check, so that a pair refused further down is still destroyed.
    made_.push_back(publicKey);
    made_.push_back(privateKey);

    // A token that ignored the template would hand out a key that can leave it.
    CK_BBOOL sensitive = CK_FALSE;
    // Both flags start at the value that gets the pair refused, so a module that reports success
    // without writing them does not pass.
    CK_BBOOL extractable = CK_TRUE;
    CK_ATTRIBUTE flags[] = {{CKA_SENSITIVE, &sensitive, sizeof sensitive},
                            {CKA_EXTRACTABLE, &extractable, sizeof extractable}};
    rv = f->C_GetAttributeValue(token_.session(), privateKey, flags, 2);
    if (rv != CKR_OK)
        return tokenFailure("C_GetAttributeValue", rv, QStringLiteral("CKA_SENSITIVE, CKA_EXTRACTABLE"));
    if (sensitive != CK_TRUE || extractable != CK_FALSE)
        return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the token made its private key %1, so the pair is not kept")
                                   .arg(sensitive != CK_TRUE ? QStringLiteral("not sensitive")
                                                             : QStringLiteral("extractable")));

    QByteArray point;
    rv = readAttribute(token_, publicKey, CKA_EC_POINT, &point);
    if (rv != CKR_OK)
        return tokenFailure("C_GetAttributeValue", rv, QStringLiteral("CKA_EC_POINT"));
    // CKA_EC_POINT is the DER OCTET STRING of the uncompressed point.
    const auto *p = reinterpret_cast<const unsigned char *>(point.constData());
    // The parser moves p past what it read, and p must land exactly at the end, so trailing bytes
    // are refused. For these 256-bit curves the value is 67 bytes: 04 41, then the 65-byte point
    // 04 || X || Y.
    OctetString octets(d2i_ASN1_OCTET_STRING(nullptr, &p, point.size()));
    if (!octets || p != reinterpret_cast<const unsigned char *>(point.constData()) + point.size())
        return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the token's new public key has no DER-encoded EC point"));
    const QByteArray raw(reinterpret_cast<const char *>(ASN1_STRING_get0_data(octets.get())),
                         ASN1_STRING_length(octets.get()));
    QString reason;
    MadeKey key;
    key.publicKey = publicKeyFromPoint(params, raw, reason);
    if (!key.publicKey)
        return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the token's new public key: %1").arg(reason));
    // Takes the lines of EC_Crypto so that they do not reach the user; the returned Status states
    // the failure.
    imagelib::CollectingSink quiet;
    EC_Crypto curve(quiet, curveNid);
    if (curve.GetPubKeyBin(key.publicKey.get(), key.xy) != 1 || key.xy.size() != static_cast<int>(layout::kPublicKeySize))
        return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the token's new public key does not give a 64-byte public key"));
    key.keyIndex = request.keyIndex;
    key.id = keyIdentifier(request.keyIndex);
    key.label = request.label;
    key.uri = privateKeyUri(tokenLabel_, key.id, key.label);
    // Reached only when every check passed, so keys_ holds finished pairs, while made_ can also
    // hold the two handles of a pair that was refused.
    keys_.push_back(std::move(key));
    return Status::success();
}

// All or nothing: the first request that fails ends the loop and destroys the pairs made before
// it. The session stays open in either case, until keep() or discard().
Status TokenKeySet::make(int curveNid, const std::vector<KeyRequest> &requests)
{
    if (!open_)
        return Status::fail(imagelib::FailureKind::Token, QStringLiteral("the token session is not open"));
    const QByteArray params = curveParameters(curveNid);
    if (params.isEmpty())
        return Status::fail(imagelib::FailureKind::Token, QStringLiteral("curve NID %1 is not supported").arg(curveNid));
    for (size_t i = 0; i < requests.size(); ++i) {
        const Status made = makeOne(curveNid, params, requests[i]);
        if (made)
            continue;
        // Read before destroyMade(), which empties keys_. If the third of eight fails, before is 2
        // and the text ends with "the 2 key pairs made before it were destroyed".
        const size_t before = keys_.size();
        const Status destroyed = destroyMade();
        QString text = QStringLiteral("%1 was not made: %2").arg(keyNamed(requests[i], i, requests.size()), made.sentence);
        if (!destroyed)
            text += QStringLiteral("; the key objects made could not all be destroyed: ") + destroyed.sentence;
        else if (before > 0)
            text += QStringLiteral("; the %1 key pair%2 made before it %3 destroyed")
                        .arg(before)
                        .arg(before == 1 ? "" : "s")
                        .arg(before == 1 ? "was" : "were");
        // Kind and call are those of the original failure, even when the cleanup failed as well;
        // the cleanup adds only to the sentence.
        Status failed = Status::fail(made.kind, text);
        failed.call = made.call;
        return failed;
    }
    return Status::success();
}

Status TokenKeySet::destroyMade()
{
    QStringList failures;
    // The newest first; every object is attempted whatever the one before it did.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        const CK_RV rv = token_.functions()->C_DestroyObject(token_.session(), *it);
        if (rv != CKR_OK)
            failures << QStringLiteral("C_DestroyObject: %1 (object handle %2)")
                            .arg(QString::fromStdString(Pkcs11Session::displayPKCS11Error(rv)))
                            .arg(static_cast<qulonglong>(*it));
    }
    // Emptied even when some objects could not be destroyed, so a later discard() does not try
    // them again; the returned sentence names their handles.
    made_.clear();
    keys_.clear();
    if (failures.isEmpty())
        return Status::success();
    return Status::fail(imagelib::FailureKind::Token, failures.join(QStringLiteral("; ")));
}

Status TokenKeySet::close()
{
    if (!open_)
        return Status::success();
    // Cleared before the attempt, so a close that fails is not repeated by discard() or the
    // destructor.
    open_ = false;
    const Status closed = token_.closeSession();
    if (!closed)
        return pkcs11::causedBy(QStringLiteral("closing the token session: %1").arg(pkcs11::reasonOf(closed)), closed)
            .withCause(QString());
    return Status::success();
}

Status TokenKeySet::keep()
{
    // Forgetting the handles is what makes the pairs permanent, and it comes before closing so
    // that no later step can destroy them, whatever close() returns. keys_ stays filled.
    made_.clear();
    return close();
}

Status TokenKeySet::discard()
{
    if (!open_)
        return Status::success();
    // Destroying needs the logged-in session, so it comes before closing. The close is attempted
    // even if it failed, and when both fail the reason given is that of the destruction, since it
    // means keys may remain in the token.
    const Status destroyed = destroyMade();
    const Status closed = close();
    return destroyed ? closed : destroyed;
}

namespace {

// Runs a TokenKeySet for one request and owns the session it works on. make() leaves the session
// open on success, and the caller then settles the result with keep() or discard(); destroying the
// object without either discards the pairs through set_.
class TokenKeyPairs : public keysource::KeyPairMaker {
public:
    TokenKeyPairs(std::unique_ptr<Pkcs11Session> token, const keysource::KeyPairRequest &request)
        : token_(std::move(token)), set_(*token_), curveNid_(request.curveNid)
    {
        token_->setSink(transcript_); // the reasons come back whole in each Status
        // Index and label belong together by position: request i takes entry i of both lists.
        for (int i = 0; i < request.count; ++i)
            requests_.push_back({request.token.keyIndexes.at(static_cast<size_t>(i)), request.labels.value(i)});
    }
    ~TokenKeyPairs() override = default;

    Status make(const std::function<void()> &ready) override
    {
        Status step = guardToken([&] { return set_.open(); });
        // Comes before step is looked at, so the PIN is wiped after a failed login too.
        token_->pin().clear(); // logged in: the PIN is not needed any more
        if (!step)
            return step;
        step = guardToken([&] { return set_.checkFree(requests_); });
        if (!step)
            return step;
        // Called once the login has worked and the IDs and labels are known to be free, but before
        // the token holds anything new.
        if (ready)
            ready();
        step = guardToken([&] { return set_.make(curveNid_, requests_); });
        if (!step)
            return step;
        for (const MadeKey &key : set_.keys()) {
            keysource::MadeKeyPair pair;
            pair.xy = key.xy;
            // A copy of its own, because discarding the set frees the keys it holds.
            pair.publicKey = ossl::PKey(EVP_PKEY_dup(key.publicKey.get()));
            // The private key stays in the token, so the caller gets the URI that names it.
            pair.privateName = key.uri;
            pairs_.push_back(std::move(pair));
        }
        return Status::success();
    }
    Status keep() override
    {
        return guardToken([&] { return set_.keep(); });
    }
    Status discard() override
    {
        // Dropped first, so that no pair is offered whose private key is about to be destroyed.
        pairs_.clear();
        return guardToken([&] { return set_.discard(); });
    }

private:
    // The order of these members matters. set_ is built from *token_, so token_ must come first;
    // on destruction set_ goes first and may still use the session to discard, and the sink the
    // session writes to goes after both.
    imagelib::CollectingSink transcript_;
    std::unique_ptr<Pkcs11Session> token_;
    TokenKeySet set_;
    int curveNid_;
    std::vector<KeyRequest> requests_;
};

} // namespace

// Takes over the session, which must not be null as the constructor uses it at once. The login
// waits until make() is called.
std::unique_ptr<keysource::KeyPairMaker> keyPairMaker(std::unique_ptr<Pkcs11Session> token,
                                                      const keysource::KeyPairRequest &request)
{
    return std::make_unique<TokenKeyPairs>(std::move(token), request);
}

} // namespace tokenkeys
