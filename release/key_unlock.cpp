#include "key_unlock.h"

#include "crypto.h"
#include "ec_crypto.h"
#include "image_layout.h"

#include <QFile>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

namespace release {

namespace {

constexpr qint64 kMaxKeyFile = 64 * 1024;
constexpr int kCoordinateSize = 32;

int passwordCallback(char *buffer, int size, int, void *userdata)
{
    const QByteArray &password = *static_cast<const QByteArray *>(userdata);
    if (password.size() > size)
        return -1;
    std::memcpy(buffer, password.constData(), static_cast<size_t>(password.size()));
    return password.size();
}

QByteArray publicXY(EVP_PKEY *key)
{
    QByteArray xy(static_cast<int>(layout::kPublicKeySize), '\0');
    auto *out = reinterpret_cast<unsigned char *>(xy.data());
    for (const char *param : {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y}) {
        BIGNUM *raw = nullptr;
        if (EVP_PKEY_get_bn_param(key, param, &raw) != 1)
            return QByteArray();
        ossl::Bn value(raw);
        if (BN_bn2binpad(value.get(), out, kCoordinateSize) != kCoordinateSize)
            return QByteArray();
        out += kCoordinateSize;
    }
    return xy;
}

} // namespace

bool unlockPrivateKey(const KeySetPlan &set, const Secret &password, UnlockedKey *out, QString *error)
{
    QFile file(set.privateKey.path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(set.privateKey.path, file.errorString());
        return false;
    }
    QByteArray pem = file.read(kMaxKeyFile + 1);
    if (pem.size() > kMaxKeyFile) {
        wipe(pem);
        *error = QStringLiteral("%1 is too large for a key file").arg(set.privateKey.path);
        return false;
    }
    ossl::Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    ossl::PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passwordCallback,
                                                 const_cast<QByteArray *>(&password.bytes()))
                       : nullptr);
    bio.reset();
    wipe(pem);
    ERR_clear_error();
    if (!key) {
        *error = QStringLiteral("cannot decrypt the private key %1 of key set \"%2\": wrong password or not an "
                                "encrypted PEM private key")
                     .arg(set.privateKey.path, set.name);
        return false;
    }
    const int wanted = set.algorithm == kAlgorithmBrainpoolP256t1 ? kNidBrainpoolP256t1 : kNidPrime256v1;
    if (curveOfKey(key.get()) != wanted) {
        *error = QStringLiteral("the private key %1 of key set \"%2\" is not a key on %3")
                     .arg(set.privateKey.path, set.name, set.curveName());
        return false;
    }
    const QByteArray xy = publicXY(key.get());
    ERR_clear_error();
    int position = -1;
    for (int i = 0; i < set.publicKeyXY.size(); ++i) {
        if (!xy.isEmpty() && set.publicKeyXY[i] == xy)
            position = i;
    }
    if (position < 0) {
        *error = QStringLiteral("the private key %1 of key set \"%2\" matches none of its public keys")
                     .arg(set.privateKey.path, set.name);
        return false;
    }
    out->key = std::move(key);
    out->position = position;
    return true;
}

bool unlockKeySet(KeySetPlan &set, const Secret &password, UnlockedKey *out, QString *error)
{
    UnlockedKey unlocked;
    if (!unlockPrivateKey(set, password, &unlocked, error))
        return false;
    if (set.position && *set.position != unlocked.position) {
        *error = QStringLiteral("the private key of key set \"%1\" matches public key %2, but active_keyindex is %3")
                     .arg(set.name)
                     .arg(unlocked.position)
                     .arg(*set.position);
        return false;
    }
    set.position = unlocked.position;
    *out = std::move(unlocked);
    return true;
}

std::vector<UnlockedKey> unlockKeyFiles(ReleasePlan &plan, const QString &displayPath, QVector<Problem> &problems)
{
    std::vector<UnlockedKey> keys(static_cast<size_t>(plan.keySets.size()));
    int i = -1;
    for (KeySetPlan &set : plan.keySets) {
        ++i;
        if (set.kind != SignerKind::KeyFile || set.secret.kind == SecretSource::Kind::Terminal || !set.usedByImage)
            continue;
        Secret password;
        QString error;
        UnlockedKey unlocked;
        if (!readSecret(set.secret, &password, &error)) {
            problems.append({displayPath, set.secret.pos,
                             QStringLiteral("the password of key set \"%1\": %2").arg(set.name, error)});
            continue;
        }
        if (!unlockKeySet(set, password, &unlocked, &error)) {
            problems.append({displayPath, set.privateKey.pos, error});
            continue;
        }
        keys[static_cast<size_t>(i)] = std::move(unlocked);
    }
    return keys;
}

} // namespace release
