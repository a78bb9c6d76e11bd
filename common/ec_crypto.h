// Elliptic-curve work of the toolkit on NIST P-256 and brainpoolP256t1.
#pragma once

#include "crypto.h"

class EC_Crypto : public Crypto {
public:
    explicit EC_Crypto(imagelib::MessageSink &sink, int nid = 0) : Crypto(sink), curveNID(nid) {}

    // Stores the NID and announces the curve; 1 for the NIDs of curves.h, -1 otherwise.
    int SetCurveNID(int nid);
    int curve() const { return curveNID; }

    // Generates a key pair on the object's curve that passes the key check.
    // Prints nothing; a failure carries the reason, OpenSSL's text included.
    imagelib::Status KeyGen(ossl::PKey &key) override;

    // Public key binary form (X || Y, 64 bytes) taken from the key's point. A key
    // that is not a 256-bit named-curve EC key on the object's curve is refused
    // with an error sentence on the sink; 1 or -1.
    int GetPubKeyBin(EVP_PKEY *key, QByteArray &bin) override;
    // The same for the key in a public-key PEM file.
    int GetPubKeyBin(const QString &path, QByteArray &bin);

    // ECDSA over the digest as given; signature receives r || s (64 bytes).
    // 1 when the signature verifies, 0 when it does not, -1 on error.
    int sign(const QByteArray &digest, QByteArray &signature, EVP_PKEY *key) override;

private:
    int curveNID = 0;
};

// Curve NID of a named-curve EC key, 0 (NID_undef) for any other key.
int curveOfKey(EVP_PKEY *key);

// Name of a supported curve NID ("prime256v1", "brainpoolP256t1"), else nullptr.
const char *curveGroupName(int nid);

// Builds a public key object from a named-curve OID (DER, as in CKA_EC_PARAMS)
// and an uncompressed point 04 || X || Y. Returns an empty owner and sets
// error to the reason when the curve is not supported or the point is not on it.
ossl::PKey publicKeyFromPoint(const QByteArray &ecParamsDer, const QByteArray &uncompressedPoint, QString &error);

// The same from the NID of a curve of curves.h and the 64-byte X || Y form.
ossl::PKey publicKeyFromXY(int nid, const QByteArray &xy, QString &error);

// Whether the 64-byte r || s signature is a valid ECDSA signature by key over
// a SHA-256 digest computed by the caller. 1 valid, 0 invalid, -1 when it
// cannot be checked.
int verifyDigestSignature(EVP_PKEY *key, const QByteArray &digest, const QByteArray &rs);
