// image_signer's signing log step: the record of the image that is staged,
// appended before the image is committed, and its proof bundle staged to be
// committed with it.
#pragma once

#include "filewriter.h"
#include "log_record.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

struct SignerRun;

// Logs the staged image (read back through read, sha256 of the staged file)
// when the run names a log; on failure the run must write nothing. Warnings
// of the log's repairs are printed on standard error. keyKind is empty for
// an unsigned image.
bool logStagedImage(SignerRun &run, const QString &outputPath, const QByteArray &sha256, uint64_t size,
                    const program::ReadStaged &read, const QString &keyKind,
                    std::vector<std::unique_ptr<fileio::StagedFile>> *proofs, QString *failure);

// Commits the staged proof bundles; the failure's words otherwise.
bool commitProofs(std::vector<std::unique_ptr<fileio::StagedFile>> &proofs, QString *failure);
