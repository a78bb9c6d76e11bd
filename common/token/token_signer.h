// The PKCS#11 token signing backend: the token's keys named by their key
// indexes, signing inside the token through its session. Every token operation
// runs its own session cycle; an allocation failure anywhere in the token
// code becomes an error value.
#pragma once

#include "digest_signer.h"
#include "pkcs11_session.h"
#include "token_session.h"

#include <QByteArray>

#include <functional>
#include <vector>

class TokenSigner : public imagelib::DigestSigner {
public:
    // keyIndexes in header order; active is the position of the signing key.
    // keyFound is called for each key the token hands out, before its
    // session closes (the front end announces its export files there).
    TokenSigner(Pkcs11Session &token, std::vector<unsigned long> keyIndexes, int active,
                std::function<void(unsigned long keyIndex, const QByteArray &xy)> keyFound = {});

    imagelib::Status publicKeys(int curveNid, imagelib::PublicKeySet *keys) override;
    imagelib::Status signDigest(const QByteArray &digest, QByteArray *signature) override;
    bool signDeterministically(QString *why) override
    {
        *why = QStringLiteral("a token chooses its own nonce");
        return false;
    }

private:
    Pkcs11Session &token_;
    std::vector<unsigned long> keyIndexes_;
    int active_;
    std::function<void(unsigned long, const QByteArray &)> keyFound_;
};

// The keys of a token signer: for header version 2 every key index in order,
// the signing key at position; for version 1 only the key index at position.
struct TokenKeyChoice {
    std::vector<unsigned long> keyIndexes;
    int active = 0;
};
TokenKeyChoice chooseTokenKeys(int headerVersion, const std::vector<unsigned long> &keyIndexes, int position);
