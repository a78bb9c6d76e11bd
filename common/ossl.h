// Owners for OpenSSL handles: every handle the toolkit creates is held by one
// of these, so no error path can leak it.
#pragma once

#include <QByteArray>

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace ossl {

template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};

template <typename T, void (*Free)(T *)>
using Owner = std::unique_ptr<T, Deleter<T, Free>>;

inline void freeBio(BIO *b) { BIO_free_all(b); }

// Memory that OpenSSL allocated for the caller (i2d_* output, for example).
struct OpensslFree {
    void operator()(unsigned char *p) const { OPENSSL_free(p); }
};
using Bytes = std::unique_ptr<unsigned char, OpensslFree>;

// DER encoding by an i2d_* function, as a byte array (empty on failure).
template <typename T, int (*Encode)(const T *, unsigned char **)>
QByteArray encodeDer(const T *object)
{
    unsigned char *raw = nullptr;
    const int length = Encode(object, &raw);
    Bytes owned(raw);
    if (length <= 0 || !owned)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(owned.get()), length);
}

using PKey = Owner<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using Mac = Owner<EVP_MAC, EVP_MAC_free>;
using MacCtx = Owner<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using CipherCtx = Owner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Bio = Owner<BIO, freeBio>;
using Bn = Owner<BIGNUM, BN_free>;

} // namespace ossl
