// Access to a PKCS#11 token through a module library named by the user: module
// loading, slot list, one logged-in session per token operation, public key
// export and ECDSA signing inside the token. Every operation returns a Status
// that names the Cryptoki call that failed and its return code; the lines of
// its transcript (plain lines, no colour) go to the sink it is given; none
// is kept unless one is set.
#pragma once

#include "message_sink.h"
#include "secret_buffer.h"
#include "status.h"
#include "token_options.h"

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A token's session: owns Cryptoki's initialization (finalized again by the
// destructor when an operation left it initialized), the session handle and
// the login. Each token operation runs one complete cycle of its own:
// initialize, open a read-write session, log in, work, log out, close,
// finalize.
class Pkcs11Session {
public:
    explicit Pkcs11Session(imagelib::TokenOptions options = {}) : options_(std::move(options)) {}
    ~Pkcs11Session();
    Pkcs11Session(const Pkcs11Session &) = delete;
    Pkcs11Session &operator=(const Pkcs11Session &) = delete;

    const imagelib::TokenOptions &options() const { return options_; }
    // The user PIN, UTF-8, as C_Login takes it.
    imagelib::Secret &pin() { return pin_; }

    // Where the transcript goes; the sink must outlive the session.
    void setSink(imagelib::MessageSink &sink) { sink_ = &sink; }
    imagelib::MessageSink &sink() const { return sink_ ? *sink_ : imagelib::silentSink(); }

    // Loads the module library of options().modulePath. The module is never unloaded.
    imagelib::Status loadModule();
    // Takes entry points that are already in the process (a statically linked
    // module, or a stand-in) in place of a loaded module library.
    void useEntryPoints(CK_C_Initialize initialize, CK_C_GetFunctionList getFunctionList);
    // C_Initialize (an already initialized library counts as success) and the function list.
    imagelib::Status initialize();
    // A read-write session on the slot, the user logged in with pin().
    imagelib::Status openSession();
    // Logout, close, finalize: each is attempted, whatever the one before it
    // returned, and each failure is named; the first is returned.
    imagelib::Status closeSession();
    bool sessionOpen() const { return session_ != CK_INVALID_HANDLE; }

    // Name of a Cryptoki return code, "unknown error" for codes not in the table.
    static std::string displayPKCS11Error(CK_RV rv);
    static constexpr CK_ULONG kMaxSlots = 4096;

    // Library, slot and token information, said on the sink (Cryptoki initialized).
    imagelib::Status displayInfo();

    // The 64-byte public key binary form of a key index (on either curve of
    // curves.h). found, when given, is called with the key while the session
    // is still open, before the closing "State" line (the front end announces
    // its export files there).
    imagelib::Status extractPublicKey(unsigned long keyIndex, int curveNid, QByteArray *publicKey,
                                      const std::function<void(const QByteArray &)> &found = {});
    // ECDSA (CKM_ECDSA) over a 32-byte SHA-256 digest in the token, checked
    // by the token with the key's public half: the 64-byte r || s signature.
    imagelib::Status generateSignature(const QByteArray &digest, unsigned long keyIndex, QByteArray *signature);

    // A token as the module lists it: its position in the slot list (the
    // slot index that selects it), the slot's ID and both records.
    struct TokenSlot {
        unsigned long slotIndex = 0;
        CK_SLOT_ID slotId = 0;
        CK_SLOT_INFO slot{};
        CK_TOKEN_INFO token{};
    };
    // Initializes Cryptoki, reads the library's record and those of every
    // slot that holds a token, and finalizes again.
    imagelib::Status listTokens(CK_INFO &library, std::vector<TokenSlot> &tokens);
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
    // In one session cycle: how many private keys match name, and when
    // exactly one does, its CKA_ID and CKA_LABEL (found) and the 64-byte
    // public half on curveNid of the one public key object with its CKA_ID
    // and CKA_LABEL, else with its CKA_ID (xy); several are refused. Success
    // when the search ran, whatever count it gave.
    imagelib::Status findNamedKey(const KeyName &name, int curveNid, int *count, KeyName *found, QByteArray *xy);
    // ECDSA in the token with the private key of found (as findNamedKey
    // gives it), checked with the public key object of its CKA_ID.
    imagelib::Status signNamed(const QByteArray &digest, const KeyName &found, QByteArray *signature);

    // For the operations of the token layer that work inside an open session
    // (a key set being made).
    CK_FUNCTION_LIST_PTR functions() const { return functions_; }
    CK_SESSION_HANDLE session() const { return session_; }

    // A failed call: its line in the transcript, and its Status (kind Pin
    // for a refused PIN, else Token).
    imagelib::Status failedCall(const char *call, CK_RV rv);
    // A refusal of the token layer's own: its error line in the transcript.
    imagelib::Status refusal(const QString &sentence);
    // A failure told by a line of its own words, with no error prefix.
    imagelib::Status bareRefusal(const QString &line);

private:
    imagelib::Status listSlots(std::vector<CK_SLOT_ID> &slots);
    imagelib::Status finalize();

    imagelib::TokenOptions options_;
    imagelib::Secret pin_;
    imagelib::MessageSink *sink_ = nullptr;
    CK_C_Initialize initialize_ = nullptr;
    CK_C_GetFunctionList getFunctionList_ = nullptr;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    bool initialized_ = false;
    // Set by keepToken: the one token sessions go to.
    bool keepsToken_ = false;
    CK_SLOT_ID keptSlotId_ = 0;
    QByteArray keptSerial_;
    QByteArray keptLabel_;
};

namespace pkcs11 {

// The kind of failure a Cryptoki return code is: a refused PIN, or another
// failure of the token.
imagelib::FailureKind kindOf(CK_RV rv);

// A token failure as a reason names it: "C_Login: CKR_PIN_INCORRECT" for a
// failed call, else the token layer's own words (the cause of a failure it
// caused, else the sentence).
QString reasonOf(const imagelib::Status &status);

// A failure of a step that a token failure caused: its own sentence, the
// token's call and code (or words, as the cause), and its kind.
imagelib::Status causedBy(const QString &sentence, const imagelib::Status &token);

} // namespace pkcs11

// CKA_ID bytes of a key index: big-endian, 1 byte for 1-254, 2 for 255-65534,
// 3 for 65535-16777214, else 4 bytes of the low 32 bits.
QByteArray keyIdentifier(unsigned long keyIndex);
