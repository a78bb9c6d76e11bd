// A key set's source opened once for the whole release, through its row of
// the key-source table: a key file's private key decrypted and matched to its
// position, a token logged in to and asked for its keys.
#pragma once

#include "key_source.h"
#include "release_plan.h"
#include "secret.h"

#include <QString>
#include <QVector>

#include <vector>

namespace release {

// The set opens in every run, two-phase ones too: its source names its own
// keys. Others open only for a build, and only when their row opens at all.
inline bool opensInEveryRun(const KeySetPlan &set)
{
    return set.source != nullptr && set.source->openForRun != nullptr && set.source->namesOwnKeys;
}

// Opens the set's source with its secret. The set's publicKeyXY must be
// loaded (checkFiles). On success the set's position is the signer's; on
// failure where and error say what to fix, without the secret.
bool openKeySet(KeySetPlan &set, Secret secret, keysource::RunSigner *out, SourcePos *where, QString *error);

// Opens, before anything is asked on the terminal, every set opened only for
// a build whose secret comes from the environment or a file. Sets whose
// secret is asked are left for the caller, and sets no image uses are not
// touched. Returns one entry per key set (empty for the others).
std::vector<keysource::RunSigner> openWithoutAsking(ReleasePlan &plan, const QString &displayPath,
                                                    QVector<Problem> &problems);

} // namespace release
