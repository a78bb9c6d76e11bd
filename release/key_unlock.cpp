#include "key_unlock.h"

#include "crypto.h"
#include "release_signers.h"

namespace release {

bool unlockPrivateKey(const KeySetPlan &set, const Secret &password, UnlockedKey *out, QString *error)
{
    using Problem = imagelib::UnlockedKeyFile::Problem;
    imagelib::UnlockedKeyFile key =
        imagelib::unlockKeyFile(set.privateKey.path, password.bytes(), set.curveNid(), set.publicKeyXY);
    switch (key.problem) {
    case Problem::None:
        break;
    case Problem::Unreadable:
        *error = QStringLiteral("cannot read %1: %2").arg(set.privateKey.path, key.why);
        return false;
    case Problem::TooLarge:
        *error = QStringLiteral("%1 is too large for a key file").arg(set.privateKey.path);
        return false;
    case Problem::NotDecrypted:
        *error = QStringLiteral("cannot decrypt the private key %1 of key set \"%2\": wrong password or not an "
                                "encrypted PEM private key")
                     .arg(set.privateKey.path, set.name);
        return false;
    case Problem::WrongCurve:
        *error = QStringLiteral("the private key %1 of key set \"%2\" is not a key on %3")
                     .arg(set.privateKey.path, set.name, set.curveName());
        return false;
    case Problem::NoMatch:
        *error = QStringLiteral("the private key %1 of key set \"%2\" matches none of its public keys")
                     .arg(set.privateKey.path, set.name);
        return false;
    }
    out->signer = std::move(key.signer);
    out->position = key.position;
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
