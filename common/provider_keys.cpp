#include "provider_keys.h"

#include "crypto.h"
#include "ec_crypto.h"
#include "interrupt.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <sys/stat.h>

namespace imagelib {

namespace {

void closeStore(OSSL_STORE_CTX *store)
{
    OSSL_STORE_close(store);
}

using StoreCtx = ossl::Owner<OSSL_STORE_CTX, closeStore>;
using StoreInfo = ossl::Owner<OSSL_STORE_INFO, OSSL_STORE_INFO_free>;
using UiMethod = ossl::Owner<UI_METHOD, UI_destroy_method>;

// OpenSSL's queue of errors in one line, each entry once; fallback when it
// is empty.
QString openSslReason(const QString &fallback = QStringLiteral("OpenSSL gives no reason"))
{
    QStringList entries;
    for (const QString &entry : takeOpenSslErrors().split(QStringLiteral("; "), Qt::SkipEmptyParts)) {
        if (!entries.contains(entry))
            entries << entry;
    }
    return entries.isEmpty() ? fallback : entries.join(QStringLiteral("; "));
}

// Whether the file at name is a TSS2 private key: a key only the TPM whose
// keys wrapped it can load.
bool isTss2File(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) && file.read(64).startsWith("-----BEGIN TSS2 PRIVATE KEY-----");
}

// A store that would ask for a pass phrase is told there is none: nothing
// here ever prompts. The request is noted (userdata: a bool) so that the
// refusal can say what the key wanted.
int noPassphrase(char *, int, int, void *userdata)
{
    if (userdata != nullptr)
        *static_cast<bool *>(userdata) = true;
    return -1;
}

// The property query that fetches from the named provider only. The name is
// quoted: unquoted, a name OpenSSL cannot read as a value (a provider loaded
// by its path) would make the query fail, and the fetch would fall back to
// any implementation, a software key in the default provider among them.
QByteArray providerQuery(const QString &provider)
{
    return QStringLiteral("provider=\"%1\"").arg(provider).toUtf8();
}

// What a key name is on disk, when it is there: the stores try a file of
// that name before any scheme, so a name is checked as a file first.
enum class OnDisk { Absent, RegularFile, Other };

OnDisk onDisk(const QString &name, qint64 *size)
{
    const QByteArray path = QFile::encodeName(name);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return OnDisk::Absent;
    if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return OnDisk::Other;
    *size = static_cast<qint64>(st.st_size);
    return OnDisk::RegularFile;
}

// The public half of key as a key of OpenSSL's default context, and its
// curve and point when it is a 256-bit named-curve EC key.
void describePublicHalf(EVP_PKEY *key, ProviderKey *out)
{
    const QByteArray der = ossl::encodeDer<EVP_PKEY, i2d_PUBKEY>(key);
    if (der.isEmpty()) {
        ERR_clear_error();
        return;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    ossl::PKey pub(d2i_PUBKEY(nullptr, &p, der.size()));
    if (!pub) {
        ERR_clear_error();
        return;
    }
    out->curveNid = curveOfKey(pub.get());
    BIGNUM *x = nullptr;
    BIGNUM *y = nullptr;
    const bool got = EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                     EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    ossl::Bn ownX(x);
    ossl::Bn ownY(y);
    unsigned char xy[64];
    if (got && EVP_PKEY_get_bits(pub.get()) == 256 && BN_bn2binpad(x, xy, 32) == 32 && BN_bn2binpad(y, xy + 32, 32) == 32)
        out->xy = QByteArray(reinterpret_cast<const char *>(xy), sizeof xy);
    ERR_clear_error();
}

// Why OpenSSL could not load the provider name. tpm2-openssl connects to
// its TPM while it starts: an error of the provider's own (not of one of
// OpenSSL's libraries) then means that no TPM answered where the TCTI points.
QString loadFailureReason(const QString &name)
{
    const unsigned long first = ERR_peek_error();
    const QString reason = openSslReason();
    if (name != QLatin1String("tpm2") || first == 0 || ERR_GET_LIB(first) < ERR_LIB_USER)
        return reason;
    return QStringLiteral("no TPM reachable: set TPM2OPENSSL_TCTI, for a simulator swtpm:host=127.0.0.1,port=N (%1)")
        .arg(reason);
}

void freeKey(void *key)
{
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key));
}

// Inside a ResourceUse: the key is freed by the cleanup if the run is
// interrupted while it lives.
void hold(EVP_PKEY *key)
{
    if (key != nullptr)
        program::holdResource(key, freeKey);
}

QString listOf(const ProviderSet &set)
{
    return set.names().isEmpty() ? QStringLiteral("default") : set.names().join(QStringLiteral(", "));
}

} // namespace

void freeProviderKey(EVP_PKEY *key)
{
    if (key != nullptr)
        program::releaseResource(key, freeKey);
}

std::unique_ptr<ProviderSet> ProviderSet::load(const QStringList &names, Status *why)
{
    const program::ResourceUse use;
    std::unique_ptr<ProviderSet> set(new ProviderSet);
    set->context_ = OSSL_LIB_CTX_new();
    if (set->context_ == nullptr) {
        *why = Status::fail(FailureKind::Internal,
                            QStringLiteral("cannot make an OpenSSL library context: %1").arg(openSslReason()))
                   .withCall(QStringLiteral("OSSL_LIB_CTX_new"));
        return nullptr;
    }
    QStringList order = {QStringLiteral("default")};
    for (const QString &name : names) {
        if (!order.contains(name))
            order << name;
        if (name != QLatin1String("default") && !set->names_.contains(name))
            set->names_ << name;
    }
    for (const QString &name : order) {
        if (name.contains(QLatin1Char('"')) || name.contains(QLatin1Char('\''))) {
            *why = Status::fail(FailureKind::Provider,
                                QStringLiteral("cannot load the OpenSSL provider %1: a provider's name holds "
                                               "no quote")
                                    .arg(name));
            return nullptr;
        }
        // Its algorithms would answer to the path OpenSSL loads it by, not
        // to the provider's own name: its keys would open but not sign.
        if (name.contains(QLatin1Char('/'))) {
            *why = Status::fail(FailureKind::Provider,
                                QStringLiteral("cannot load the OpenSSL provider %1: name the provider "
                                               "(tpm2), not its file: loaded by its path, it opens keys but "
                                               "cannot sign with them; set OPENSSL_MODULES to its folder instead")
                                    .arg(name));
            return nullptr;
        }
        OSSL_PROVIDER *provider = OSSL_PROVIDER_load(set->context_, name.toUtf8().constData());
        if (provider == nullptr) {
            *why = Status::fail(
                       FailureKind::Provider,
                       QStringLiteral("cannot load the OpenSSL provider %1: %2").arg(name, loadFailureReason(name)))
                       .withCall(QStringLiteral("OSSL_PROVIDER_load"));
            return nullptr;
        }
        set->loaded_.push_back(provider);
    }
    return set;
}

ProviderSet::~ProviderSet()
{
    const program::ResourceUse use;
    for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it)
        OSSL_PROVIDER_unload(*it);
    OSSL_LIB_CTX_free(context_);
}

QString uriScheme(const QString &name)
{
    const int colon = name.indexOf(QLatin1Char(':'));
    if (colon < 2 || !name.at(0).isLetter())
        return QString();
    for (int i = 1; i < colon; ++i) {
        const QChar c = name.at(i);
        if (!(c.isLetterOrNumber() || c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.')))
            return QString();
    }
    return name.left(colon);
}

QString providerOf(const EVP_PKEY *key)
{
    const OSSL_PROVIDER *provider = key ? EVP_PKEY_get0_provider(key) : nullptr;
    return provider ? QString::fromUtf8(OSSL_PROVIDER_get0_name(provider)) : QString();
}

ProviderKey openProviderKey(const ProviderSet &set, const QString &name, bool wantPrivate, Status *why)
{
    const program::ResourceUse use;
    ProviderKey out;
    const QString what = wantPrivate ? QStringLiteral("private key") : QStringLiteral("key");
    const auto refuse = [&](const QString &reason) {
        *why = Status::fail(
            FailureKind::Key,
            QStringLiteral("no loaded provider (%1) opens the %2 %3: %4").arg(listOf(set), what, name, reason));
        return ProviderKey();
    };
    ERR_clear_error();
    // A file of the name is looked at before any store reads it: a FIFO or
    // a device would hold the run, and a file named like a store URI
    // ("handle:0x81000001" in the working folder) would be opened in place
    // of the key the URI names.
    qint64 size = 0;
    switch (onDisk(name, &size)) {
    case OnDisk::Absent:
        break;
    case OnDisk::Other:
        return refuse(QStringLiteral("it is not a regular file"));
    case OnDisk::RegularFile:
        const QString scheme = uriScheme(name);
        if (!scheme.isEmpty() && scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
            return refuse(QStringLiteral("a file of that name is in the working folder: give the file as ./%1, or "
                                         "move it away to name the provider's key")
                              .arg(name));
        if (size > kMaxKeyFileSize)
            return refuse(QStringLiteral("the file is too large for a key"));
        break;
    }
    UiMethod ui(UI_UTIL_wrap_read_pem_callback(noPassphrase, 0));
    if (!ui)
        return refuse(openSslReason());
    bool passphraseAsked = false;
    const QByteArray uri = name.toUtf8();
    StoreCtx store(OSSL_STORE_open_ex(uri.constData(), set.context(), nullptr, ui.get(), &passphraseAsked, nullptr,
                                      nullptr, nullptr));
    if (!store)
        return refuse(openSslReason());
    bool publicOnly = false;
    while (!out.key && OSSL_STORE_eof(store.get()) == 0) {
        StoreInfo info(OSSL_STORE_load(store.get()));
        if (!info) {
            if (OSSL_STORE_error(store.get()) == 1)
                break;
            continue;
        }
        const int type = OSSL_STORE_INFO_get_type(info.get());
        if (type == OSSL_STORE_INFO_PKEY)
            out.key.reset(OSSL_STORE_INFO_get1_PKEY(info.get()));
        else if (type == OSSL_STORE_INFO_PUBKEY && !wantPrivate)
            out.key.reset(OSSL_STORE_INFO_get1_PUBKEY(info.get()));
        else if (type == OSSL_STORE_INFO_PUBKEY)
            publicOnly = true;
    }
    hold(out.key.get());
    if (!out.key) {
        if (publicOnly) {
            ERR_clear_error();
            return refuse(QStringLiteral("it holds a public key only"));
        }
        const QString reason = openSslReason(QStringLiteral("it holds no %1").arg(what));
        if (passphraseAsked)
            return refuse(QStringLiteral("the key is under a password (a TPM key's user password), and a provider "
                                         "key is taken without one: %1")
                              .arg(reason));
        if (isTss2File(name))
            return refuse(QStringLiteral("the TPM cannot load this TSS2 key (was it made in another TPM?): %1").arg(reason));
        return refuse(reason);
    }
    ERR_clear_error();
    out.provider = providerOf(out.key.get());
    describePublicHalf(out.key.get(), &out);
    return out;
}

Status signWithProviderKey(const ProviderSet &set, EVP_PKEY *key, const QByteArray &digest, QByteArray *der)
{
    const program::ResourceUse use;
    ERR_clear_error();
    // The operation is fetched from the key's own provider: another one
    // would need the private key exported, which a TPM never does.
    const QByteArray query = providerQuery(providerOf(key));
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(set.context(), key, query.constData()));
    size_t length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(digest.constData());
    const size_t inLength = static_cast<size_t>(digest.size());
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
        return Status::fail(
                   FailureKind::Provider,
                   QStringLiteral("the provider %1 cannot sign with the key: %2").arg(providerOf(key), openSslReason()))
            .withCall(QStringLiteral("EVP_PKEY_sign_init"));
    const OSSL_PROVIDER *signing = EVP_PKEY_CTX_get0_provider(ctx.get());
    if (signing == nullptr || QString::fromUtf8(OSSL_PROVIDER_get0_name(signing)) != providerOf(key))
        return Status::fail(FailureKind::Provider,
                            QStringLiteral("the provider %1 holds the key, but OpenSSL would sign in %2")
                                .arg(providerOf(key), signing ? QString::fromUtf8(OSSL_PROVIDER_get0_name(signing))
                                                              : QStringLiteral("no provider")));
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, in, inLength) != 1)
        return Status::fail(
                   FailureKind::Provider,
                   QStringLiteral("the provider %1 cannot sign with the key: %2").arg(providerOf(key), openSslReason()))
            .withCall(QStringLiteral("EVP_PKEY_sign"));
    QByteArray out(static_cast<int>(length), '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, in, inLength) != 1)
        return Status::fail(FailureKind::Signature, QStringLiteral("the provider %1 failed to sign the digest: %2")
                                                        .arg(providerOf(key), openSslReason()))
            .withCall(QStringLiteral("EVP_PKEY_sign"));
    out.truncate(static_cast<int>(length));
    *der = out;
    return Status::success();
}

Status generateProviderEcKey(const ProviderSet &set, const QString &provider, ProviderKey *out)
{
    const program::ResourceUse use;
    ERR_clear_error();
    const QByteArray query = providerQuery(provider);
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(set.context(), "EC", query.constData()));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), curveNameOf(kAlgorithmP256)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return Status::fail(
            FailureKind::Provider,
            QStringLiteral("the provider %1 cannot generate a P-256 key: %2").arg(provider, openSslReason()));
    out->key.reset(raw);
    hold(raw);
    out->provider = providerOf(raw);
    if (out->provider != provider)
        return Status::fail(FailureKind::Provider,
                            QStringLiteral("the key was generated in the provider %1, not in %2")
                                .arg(out->provider.isEmpty() ? QStringLiteral("(none)") : out->provider, provider));
    describePublicHalf(raw, out);
    if (out->curveNid != kNidPrime256v1 || out->xy.isEmpty())
        return Status::fail(FailureKind::Provider,
                            QStringLiteral("the provider %1 generated a key that is not on P-256").arg(provider));
    return Status::success();
}

QByteArray providerPrivateKeyPem(const ProviderSet &set, EVP_PKEY *key)
{
    const program::ResourceUse use;
    const QByteArray query = providerQuery(providerOf(key));
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey_ex(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr, set.context(),
                                            query.constData()) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    QByteArray pem = size > 0 ? QByteArray(data, static_cast<int>(size)) : QByteArray();
    // A provider that writes the private key itself out (PKCS#8 or a
    // traditional EC key, unencrypted) does not keep it: no such file.
    if (pem.contains("-----BEGIN PRIVATE KEY-----") || pem.contains("-----BEGIN EC PRIVATE KEY-----")) {
        wipe(pem);
        return QByteArray();
    }
    return pem;
}

bool isPasswordPemFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxKeyFileSize)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    return text.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----") ||
           (text.contains("PRIVATE KEY-----") && text.contains("Proc-Type: 4,ENCRYPTED"));
}

} // namespace imagelib
