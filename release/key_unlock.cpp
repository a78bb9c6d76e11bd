/*
 * Turns planned key sets into ready signers by handing each set's stored values and its secret to
 * the source's openForRun. openWithoutAsking walks the plan, reads the secrets that need no prompt
 * and passes each to openKeySet, which maps a failure to a manifest position and on success stores
 * the active key index in the set. A set that fails adds a problem and the walk goes on to the
 * next one.
 */
#include "key_unlock.h"

#include "crypto.h"
#include "release_signers.h"

namespace release {

bool openKeySet(KeySetPlan &set, Secret secret, keysource::RunSigner *out, SourcePos *where, QString *error)
{
    keysource::Values values = setValues(set);
    values.password = QByteArray(secret.bytes().constData(), secret.bytes().size());
    secret.clear();
    keysource::RunSigner run = set.source->openForRun(values);
    // This copy is wiped before the result is looked at, so the failure return and the success
    // return both come after it.
    wipe(values.password);
    if (!run.signer) {
        switch (run.at) {
        case keysource::RunSigner::At::KeySet:
            *where = set.pos;
            break;
        case keysource::RunSigner::At::Secret:
            *where = set.secret.pos.line ? set.secret.pos : set.pos;
            break;
        case keysource::RunSigner::At::File:
            // A file given as a value of the source's own has no place of its own.
            *where = set.file.pos.line ? set.file.pos : set.pos;
            break;
        }
        *error = run.status.oneLine();
        return false;
    }
    set.position = run.keys.active;
    *out = std::move(run);
    return true;
}

std::vector<keysource::RunSigner> openWithoutAsking(ReleasePlan &plan, const QString &displayPath,
                                                    QVector<Problem> &problems)
{
    // One slot per key set in plan order; i advances before any continue, so skipped sets keep an
    // empty slot.
    std::vector<keysource::RunSigner> opened(static_cast<size_t>(plan.keySets.size()));
    int i = -1;
    for (KeySetPlan &set : plan.keySets) {
        ++i;
        // A source without a secret opens as it stands.
        const bool hasSecret = set.source != nullptr && set.source->secretName != nullptr;
        if (set.source == nullptr || set.source->openForRun == nullptr || opensInEveryRun(set) ||
            (hasSecret && (set.secret.kind == SecretSource::Kind::Terminal || environmentUnset(set.secret))) ||
            !set.usedByImage)
            continue;
        Secret secret;
        QString error;
        if (hasSecret && !readSecret(set.secret, &secret, &error)) {
            problems.append({displayPath, set.secret.pos,
                             QStringLiteral("the %1 of key set \"%2\": %3")
                                 .arg(QLatin1String(set.source->secretName), set.name, error)});
            continue;
        }
        SourcePos where;
        if (!openKeySet(set, std::move(secret), &opened[static_cast<size_t>(i)], &where, &error))
            problems.append({displayPath, where, error});
    }
    return opened;
}

} // namespace release
