// The tests' own check of a signature: OpenSSL's DER verification, not the
// project's r || s code path.
#pragma once

#include "ossl.h"

#include <QByteArray>

#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

// Verifies a 64-byte r || s signature over SHA-256(data) by re-encoding it as DER.
inline bool verifiesRawSignature(EVP_PKEY *key, const QByteArray &data, const QByteArray &rs)
{
    if (rs.size() != 64)
        return false;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char *>(rs.constData()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char *>(rs.constData()) + 32, 32, nullptr));
    unsigned char *der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    ossl::MdCtx md(EVP_MD_CTX_new());
    const bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLength),
                                     reinterpret_cast<const unsigned char *>(data.constData()),
                                     static_cast<size_t>(data.size())) == 1;
    OPENSSL_free(der);
    return ok;
}
