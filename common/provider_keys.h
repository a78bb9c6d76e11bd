// Keys that an OpenSSL provider holds: a TPM's keys through tpm2-openssl,
// named by a store URI ("handle:0x81000001") or by a file only that provider
// reads (a TSS2 PEM private key). The providers are loaded into a library
// context of the caller's own, never into OpenSSL's default one, with the
// default provider beside them; a key is used only while its context lives.
// Nothing is printed: every failure is a Status with OpenSSL's reason in it.
#pragma once

#include "digest_signer.h"
#include "ossl.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include <openssl/provider.h>

namespace imagelib {

// A library context with the named providers and the default provider
// loaded; everything is unloaded and freed with it.
class ProviderSet {
public:
    // Loads every name in order ("default" is always loaded, first). A name
    // OpenSSL cannot load refuses the whole set:
    // "cannot load the OpenSSL provider NAME: reason"; for a tpm2
    // provider that reached no TPM the reason says where to point it. A
    // provider named by its file (a path) is refused.
    static std::unique_ptr<ProviderSet> load(const QStringList &names, Status *why);
    ~ProviderSet();
    ProviderSet(const ProviderSet &) = delete;
    ProviderSet &operator=(const ProviderSet &) = delete;

    OSSL_LIB_CTX *context() const { return context_; }
    // The names asked for, without the default provider.
    const QStringList &names() const { return names_; }

private:
    ProviderSet() = default;
    OSSL_LIB_CTX *context_ = nullptr;
    std::vector<OSSL_PROVIDER *> loaded_;
    QStringList names_;
};

// The URI scheme a key name begins with ("handle" of "handle:0x81000001",
// "pkcs11"), or an empty text for a plain path ("keys/k.pem", "C:\\k.pem":
// a scheme has two letters at least).
QString uriScheme(const QString &name);

// The name of the provider that holds the key ("tpm2", "default").
QString providerOf(const EVP_PKEY *key);

// Frees a key that a provider holds. Such a key is registered for the
// interrupt cleanup (interrupt.h) while it lives: a key loaded into a TPM
// takes one of its few object slots until it is freed, so an interrupted run
// frees it before the process ends. Every call below that uses a provider
// runs as one program::ResourceUse.
void freeProviderKey(EVP_PKEY *key);
using ProviderPKey = ossl::Owner<EVP_PKEY, freeProviderKey>;

// A provider key opened by its name: the key (usable only while the set
// lives), the provider that holds it, and its public half.
struct ProviderKey {
    ProviderPKey key;
    QString provider;
    int curveNid = 0;  // the curve of a named-curve EC key, 0 for any other key
    QByteArray xy;     // the public point X || Y of a 256-bit EC key; empty for any other key
};

// Opens the key of name through the set's stores (OSSL_STORE_open_ex): a
// store URI, or a file that one of the loaded decoders reads. With
// wantPrivate, only a private key is taken; otherwise a public key or the
// public half of a private one. A name that no store opens, or that holds
// no such key: "no loaded provider (LIST) opens the (private) key
// NAME: reason".
ProviderKey openProviderKey(const ProviderSet &set, const QString &name, bool wantPrivate, Status *why);

// Signs the 32-byte digest with the key, inside the provider that holds it;
// signature receives the DER ECDSA-Sig-Value the provider made.
Status signWithProviderKey(const ProviderSet &set, EVP_PKEY *key, const QByteArray &digest, QByteArray *der);

// Generates a P-256 key inside the named provider of the set.
Status generateProviderEcKey(const ProviderSet &set, const QString &provider, ProviderKey *out);

// The private key in the PEM form its provider writes (a TSS2 PRIVATE KEY
// for a TPM key: the TPM's own wrapping, no password); empty on failure.
QByteArray providerPrivateKeyPem(const ProviderSet &set, EVP_PKEY *key);

// Whether path is a PEM file whose private key is under a password
// ("ENCRYPTED PRIVATE KEY", or a traditional key with Proc-Type ENCRYPTED):
// such a file is a key file, whatever providers are loaded.
bool isPasswordPemFile(const QString &path);

} // namespace imagelib
