// Key pairs made inside a PKCS#11 token: each one by C_GenerateKeyPair, its
// private half sensitive and never extractable, its CKA_ID formed from a key
// index exactly as the token search of the signer forms it, so that the
// signer's -ki finds it. A set is made whole or not at all: the key objects
// a set made are destroyed unless the caller keeps them.
#pragma once

#include "digest_signer.h"
#include "key_source.h"
#include "ossl.h"
#include "pkcs11_session.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace tokenkeys {

// One key pair to make: its key index (the source of CKA_ID) and CKA_LABEL.
struct KeyRequest {
    unsigned long keyIndex = 0;
    QString label;
};

// One key pair made: its identity on the token and its public half.
struct MadeKey {
    unsigned long keyIndex = 0;
    QByteArray id;       // CKA_ID, keyIdentifier(keyIndex)
    QString label;       // CKA_LABEL
    QString uri;         // pkcs11: URI of the private key (RFC 7512)
    QByteArray xy;       // the 64-byte X || Y form of the public key
    ossl::PKey publicKey;
};

// CKA_EC_PARAMS of a curve (the DER of its named-curve OID), for
// kNidPrime256v1 and kNidBrainpoolP256t1; empty for any other NID.
QByteArray curveParameters(int curveNid);

// The pkcs11: URI (RFC 7512) of a private key object on the token labelled
// tokenLabel: "pkcs11:token=...;id=%..;object=...;type=private". Every byte
// of the ID is percent-encoded; in the labels every byte that is not an
// unreserved or a path-available character of RFC 7512 is.
QString privateKeyUri(const QString &tokenLabel, const QByteArray &id, const QString &label);

// A key set being made in one logged-in read-write session of a token whose
// module is loaded (loadTokenModule). Every failure is returned whole: its
// sentence names the Cryptoki call and the CKR name, or is the refusal's words. The session is
// closed and every key object made and not kept is destroyed at the latest
// by the destructor.
class TokenKeySet {
public:
    explicit TokenKeySet(Pkcs11Session &token) : token_(token) {}
    ~TokenKeySet();
    TokenKeySet(const TokenKeySet &) = delete;
    TokenKeySet &operator=(const TokenKeySet &) = delete;

    // Initializes Cryptoki, opens the session on the token's slot and logs in
    // with its PIN; reads the token label for the URIs.
    imagelib::Status open();

    // Refuses, before anything is made, requests that clash with each other
    // or with an object the token holds already: the same CKA_ID or the same
    // CKA_LABEL, whatever the object's class.
    imagelib::Status checkFree(const std::vector<KeyRequest> &requests);

    // Makes the key pairs in order. At the first failure every key object
    // this call made is destroyed again and the failure names the key.
    imagelib::Status make(int curveNid, const std::vector<KeyRequest> &requests);

    const std::vector<MadeKey> &keys() const { return keys_; }

    // The keys stay on the token; the session is closed.
    imagelib::Status keep();
    // Every key object made is destroyed; the session is closed. The reason
    // names any object that could not be destroyed.
    imagelib::Status discard();

private:
    imagelib::Status destroyMade();
    imagelib::Status close();
    imagelib::Status tokenFailure(const char *call, CK_RV rv, const QString &context = QString()) const;
    imagelib::Status makeOne(int curveNid, const QByteArray &params, const KeyRequest &request);

    Pkcs11Session &token_;
    bool open_ = false;
    QString tokenLabel_;
    std::vector<MadeKey> keys_;
    std::vector<CK_OBJECT_HANDLE> made_; // every object made, public and private
};

// key_generator's maker of the request's key pairs in the token of a loaded
// session whose PIN is set: one per key index, labelled as the request says,
// the token's key objects destroyed again unless kept.
std::unique_ptr<keysource::KeyPairMaker> keyPairMaker(std::unique_ptr<Pkcs11Session> token,
                                                      const keysource::KeyPairRequest &request);

} // namespace tokenkeys
