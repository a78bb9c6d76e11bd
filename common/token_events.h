// What a token run finds and does, as values: the module library, the slot
// and the token it is told about, each key object it looks up and every
// failure on the way. The token layer hands them, as they happen, to the
// observer the front end gives it; the front end words them (image_signer's
// transcript: common/cli/source_text.h). A run with no observer tells nobody.
#pragma once

#include "status.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>

namespace imagelib {

// A version of a Cryptoki record: major.minor.
struct TokenVersion {
    unsigned major = 0;
    unsigned minor = 0;
};

// The module library's record. The text fields are the record's bytes over
// their full width, blank padding included.
struct TokenLibraryInfo {
    QByteArray manufacturerId;
    QByteArray description;
    TokenVersion libraryVersion;
    TokenVersion cryptokiVersion;
};

// The chosen slot's record, and its position in the module's slot list.
struct TokenSlotInfo {
    unsigned long slotIndex = 0;
    QByteArray manufacturerId;
    QByteArray description;
    TokenVersion hardwareVersion;
    TokenVersion firmwareVersion;
};

// The record of the token in the chosen slot.
struct TokenInfo {
    QByteArray manufacturerId;
    QByteArray label;
    QByteArray model;
    QByteArray serialNumber;
    unsigned long minPinLength = 0;
    unsigned long maxPinLength = 0;
    TokenVersion hardwareVersion;
    TokenVersion firmwareVersion;
};

// What a token says about itself: the library, how many slots the module
// lists, the chosen slot and its token.
struct TokenDescription {
    TokenLibraryInfo library;
    std::size_t slotCount = 0;
    TokenSlotInfo slot;
    TokenInfo token;
};

// A key object a search found: its CKA_LABEL and CKA_SUBJECT bytes (empty
// when the object has none).
struct FoundKeyObject {
    QByteArray label;
    QByteArray subject;
};

struct TokenEvent {
    enum class Kind {
        ModuleNotLoaded,       // modulePath, and the loader's reason
        InitializeFailed,      // C_Initialize failed (status follows in a Failed event)
        FunctionListFailed,    // C_GetFunctionList failed (status follows in a Failed event)
        Failed,                // status: a failed call (its cause told) or a refusal of the layer's own
        SigningCallFailed,     // status: the signing call and its cause; step: the step's short name
        LibraryFound,          // description.library
        SlotsCounted,          // description.slotCount
        SlotFound,             // description.slot
        TokenFound,            // description.token
        PublicKeySearch,       // the public key of a key index is looked up
        KeySearched,           // keyId: the CKA_ID searched for, in hexadecimal
        KeyObjectFound,        // object
        KeyObjectUsable,       // the object found is the one the operation goes on with
        Signing,               // the private key of keyId signs
        Verifying,             // the public key of keyId checks the signature
        VerificationFailed,    // the token did not confirm its signature
        NamedKeyChosen,        // keyName: the key a PKCS#11 URI named, at position of keyCount keys
    };

    Kind kind = Kind::Failed;
    Status status;                // Failed, SigningCallFailed
    QByteArray modulePath;        // ModuleNotLoaded: the path as the loader was given it
    QByteArray loaderReason;      // ModuleNotLoaded: the loader's words
    QString step;                 // SigningCallFailed: "SignInit", "Sign"
    QString keyId;                // KeySearched, Signing, Verifying
    TokenDescription description; // LibraryFound, SlotsCounted, SlotFound, TokenFound
    FoundKeyObject object;        // KeyObjectFound
    QString keyName;              // NamedKeyChosen: the key as a reason names it
    int position = 0;             // NamedKeyChosen: its position in the key set
    int keyCount = 0;             // NamedKeyChosen: the keys of the set
};

// Where a token run hands its events; empty: nowhere.
using TokenObserver = std::function<void(const TokenEvent &)>;

} // namespace imagelib
