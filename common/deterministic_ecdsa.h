// Deterministic ECDSA (RFC 6979): the nonce is derived from the private key
// and the message hash by an HMAC-SHA-256 DRBG, so the same key and digest
// give the same signature on every run and every machine. Works for every
// named curve whose order is 256 bits (P-256, brainpoolP256t1).
#pragma once

#include "digest_signer.h"

#include <QByteArray>

#include <openssl/evp.h>

namespace imagelib {

// Signs the 32-byte SHA-256 digest with key (a named-curve EC private key)
// and an RFC 6979 nonce; on success rs holds the 64-byte r || s form. The
// signature is checked against the key's public half before it is returned.
Status signDigestDeterministically(EVP_PKEY *key, const QByteArray &digest, QByteArray *rs);

} // namespace imagelib
