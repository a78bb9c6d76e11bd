// Reading a release manifest (TOML) into the checked plan, in two steps: the
// text alone, then every file it names. Nothing is written and nothing
// secret is read; each refusal names the manifest's line and column.
#pragma once

#include "release_plan.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace release {

struct ManifestResult {
    ReleasePlan plan;
    QVector<Problem> problems; // empty: the plan is good

    bool ok() const { return problems.isEmpty(); }
};

// A manifest is a few kilobytes; anything this size is another file.
constexpr qint64 kMaxManifestSize = 1024 * 1024;

// The TOML text to the checked plan. Touches no file: relative paths are
// resolved against the folder of manifestPath, shown as displayPath in the
// problems.
ManifestResult parseManifest(const QByteArray &text, const QString &manifestPath, const QString &displayPath,
                             RunKind kind);

// The files of a parsed plan: inputs, keys, secrets' files and variables (a
// build only), the module; outputs that would replace an input, and (an
// export, folder given) files of the export folder that would. Loads the
// public keys into plan.keySets[i].publicKeyXY. Appends what is wrong. A
// dry run takes a secret's unset environment variable as no problem: the
// secret is not there yet, and the run reports its key set as not checked.
void checkFiles(ReleasePlan &plan, RunKind kind, const QString &displayPath, QVector<Problem> &problems,
                const QString &folder = QString(), bool dryRun = false);

// Every file the release reads: the manifest, keys, secrets' files, the
// module, the inputs and the FSBL secrets, each with where the manifest names it.
QVector<PathRef> releaseInputs(const ReleasePlan &plan);

// Reads the manifest file at path, then both steps above. folder: the
// two-phase folder of the run (an absolute path), or empty.
ManifestResult loadManifest(const QString &path, RunKind kind, const QString &folder = QString(),
                            bool dryRun = false);

} // namespace release
