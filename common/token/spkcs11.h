// Access to a PKCS#11 token through a module library named by the user: module
// loading, slot list, one logged-in session per token operation, public key
// export and ECDSA signing inside the token. All output of this class is plain
// lines (no colour) handed to its message sink; none is kept unless one is set.
#pragma once

#include "message_sink.h"
#include "secret_buffer.h"

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class sPKCS11 {
public:
    sPKCS11() = default;
    ~sPKCS11() = default;
    sPKCS11(const sPKCS11 &) = delete;
    sPKCS11 &operator=(const sPKCS11 &) = delete;

    // Settings, written directly by the front end.
    QString modulePath;
    imagelib::Secret pin;            // UTF-8, as C_Login takes it
    bool hasModule = false;
    bool hasKeyIndex = false;
    unsigned long keyIndex = 0;      // key index of the signing key (source of CKA_ID)
    bool hasSlotIndex = false;
    unsigned long slotIndex = 0;     // position in the module's slot list
    // Set by keepToken: the one token sessions go to.
    bool keepsToken = false;
    CK_SLOT_ID keptSlotId = 0;
    QByteArray keptSerial;
    QByteArray keptLabel;
    CK_FUNCTION_LIST_PTR functionList = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    uint32_t keyIndexes[8] = {};
    uint32_t activeKeyIndex = 0;     // position in keyIndexes of the signing key
    uint32_t numberOfKeys = 0;       // 1 or 8
    bool hasActiveKeyIndex = false;

    // Where the lines of this object go; the sink must outlive it.
    void setSink(imagelib::MessageSink &sink) { sink_ = &sink; }
    imagelib::MessageSink &sink() const { return sink_ ? *sink_ : imagelib::silentSink(); }

    // 0 loaded, -1 failed. The module is never unloaded.
    int loadPkcs11Module(const char *path);
    // Takes entry points that are already in the process (a statically linked
    // module, or a stand-in) in place of a loaded module library.
    void useEntryPoints(CK_C_Initialize initialize, CK_C_GetFunctionList getFunctionList);
    // Initializes Cryptoki and fetches the function list; 0 or 1.
    int getModuleFunctionList(CK_FUNCTION_LIST_PTR *list);
    // 0; the Cryptoki code when the module's listing failed; 1 for no slots,
    // more slots than kMaxSlots, or no memory for the list.
    int getSlotList(std::vector<CK_SLOT_ID> &slots);
    static constexpr CK_ULONG kMaxSlots = 4096;
    // 0 when a read-write session is open and the user logged in; 1 otherwise.
    int openSession();
    // Logout, close, finalize: each is attempted, whatever the one before it
    // returned, and each failure is named; 0, or 1 when any step failed.
    int closeSession();
    // Name of a Cryptoki return code, "unknown error" for codes not in the table.
    static std::string displayPKCS11Error(CK_RV rv);

    // Library, slot and token information; 0, or 1 at the first failure.
    int displayInfo();

    // The 64-byte public key binary form of a key index (on either curve of curves.h);
    // 0 on success. found, when given, is called with the key while the
    // session is still open, before the closing "State" line (the front end
    // announces its export files there).
    int extractPublicKey(unsigned long keyIndex, QByteArray &publicKey, int curveNid,
                         const std::function<void(const QByteArray &)> &found = {});
    // ECDSA (CKM_ECDSA) over a 32-byte SHA-256 digest in the token; 1 on
    // success with the 64-byte r || s signature.
    int GenerateSignature(const QByteArray &digest, unsigned long keyIndex, QByteArray &signature);
    // Token verification inside the caller's session; 0 and verified true on success.
    int verifySignature(unsigned long keyIndex, const uint8_t *data, unsigned int length, const uint8_t *signature,
                        unsigned int signatureLength, bool *verified);

    // A token as the module lists it: its position in the slot list (the
    // slotIndex that selects it), the slot's ID and both records.
    struct TokenSlot {
        unsigned long slotIndex = 0;
        CK_SLOT_ID slotId = 0;
        CK_SLOT_INFO slot{};
        CK_TOKEN_INFO token{};
    };
    // Initializes Cryptoki, reads the library's record and those of every
    // slot that holds a token, and finalizes again; 0, or 1 at the first
    // failure (named).
    int listTokens(CK_INFO &library, std::vector<TokenSlot> &tokens);
    // Every later session goes to this token: its slot by ID, checked to
    // hold the same token (serial number and label) before the PIN is sent.
    // A module numbers its slots anew at each initialization, so a position
    // chosen once may name another token by the next session.
    void keepToken(const TokenSlot &chosen);

    // A key named by its attributes rather than by a key index: CKA_ID and
    // CKA_LABEL, each matched only when given.
    struct KeyName {
        bool hasId = false;
        QByteArray id;
        bool hasLabel = false;
        QByteArray label;
        // Set by findNamedKey: the public half was told apart by the label too.
        bool publicByLabel = false;
    };
    // In one session cycle on slotIndex: how many private keys match name,
    // and when exactly one does, its CKA_ID and CKA_LABEL (found) and the
    // 64-byte public half on curveNid of the one public key object with its
    // CKA_ID and CKA_LABEL, else with its CKA_ID (xy); several are refused. 0 when the search ran (whatever count it gave), else 1.
    int findNamedKey(const KeyName &name, int curveNid, int *count, KeyName *found, QByteArray *xy);
    // ECDSA (CKM_ECDSA) in the token with the private key of found (as
    // findNamedKey gives it), checked with the public key object of its
    // CKA_ID; 1 on success, as GenerateSignature.
    int signNamed(const QByteArray &digest, const KeyName &found, QByteArray &signature);

    // Why the first operation to fail since clearFailure() failed, whole: the
    // Cryptoki call and the name of its return code ("C_Login:
    // CKR_PIN_INCORRECT", as pkcs11-tool reports them), or the token layer's
    // own words ("no private key object with ID 0x3 found"). The lines on
    // the sink are the run's transcript; this is the reason a caller returns.
    QString failure() const { return failureCall_.isEmpty() ? failureWhat_ : failureCall_ + ": " + failureWhat_; }
    // The same without the call: the CKR name, or the words.
    const QString &failedCode() const { return failureWhat_; }
    void clearFailure()
    {
        failureCall_.clear();
        failureWhat_.clear();
    }
    // A failure: its line on the sink, and its reason noted when it is the first.
    void fail(const char *call, CK_RV rv);
    void failLine(const QString &line, const char *call = "");  // the line's words are the reason
    void note(const QString &reason, const QString &call = QString());

private:
    imagelib::MessageSink *sink_ = nullptr;
    QString failureCall_;
    QString failureWhat_;
    CK_C_Initialize initialize_ = nullptr;
    CK_C_GetFunctionList getFunctionList_ = nullptr;
};

// CKA_ID bytes of a key index: big-endian, 1 byte for 1-254, 2 for 255-65534,
// 3 for 65535-16777214, else 4 bytes of the low 32 bits.
QByteArray keyIdentifier(unsigned long keyIndex);
// The key index as printed in the ID line and the export file names: lower-case
// hexadecimal without leading zeros (0x1A gives "1a").
QString keyIndexHex(unsigned long keyIndex);
