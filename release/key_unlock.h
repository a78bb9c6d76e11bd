// A key file set's private key, decrypted once for the whole release into
// the library's key-file signer, and the position of its public key in the
// set, found by matching as image_signer does (the last public key that
// matches wins).
#pragma once

#include "key_file_signer.h"
#include "release_plan.h"
#include "secret.h"

#include <QString>
#include <QVector>

#include <memory>
#include <vector>

namespace release {

struct UnlockedKey {
    std::unique_ptr<imagelib::KeyFileSigner> signer;
    int position = -1;
};

// The set's publicKeyXY must be loaded (checkFiles). On failure error says
// why, without the password.
bool unlockPrivateKey(const KeySetPlan &set, const Secret &password, UnlockedKey *out, QString *error);

// Decrypts the set's private key and settles its position: the matching
// public key, which must be active_keyindex when the manifest gives it. On
// failure error says why and the set is left as it was.
bool unlockKeySet(KeySetPlan &set, const Secret &password, UnlockedKey *out, QString *error);

// Decrypts the private key of every key file set whose password comes from
// the environment or a file, and settles the set's position: the matching
// one, which must be active_keyindex when the manifest gives it. Sets whose
// password is asked on the terminal are left for the caller, and sets no
// image uses are not touched. Returns one entry per key set (empty for the
// others); problems point at the private key.
std::vector<UnlockedKey> unlockKeyFiles(ReleasePlan &plan, const QString &displayPath, QVector<Problem> &problems);

} // namespace release
