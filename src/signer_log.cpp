/*
 * Records a staged image in the signing log and later puts its proof bundles in place.
 * logStagedImage builds the record from the staged bytes and has program::logRecords fill the
 * caller's proofs, which the caller hands to commitProofs before committing the image. Both return
 * false with the words in *failure, and leave ending the run to the caller.
 */
#include "signer_log.h"

#include "log_record.h"
#include "signedImage.h"
#include "signer.h"
#include "signer_report.h"

bool logStagedImage(SignerRun &run, const QString &outputPath, const QByteArray &sha256, uint64_t size,
                    const program::ReadStaged &read, const QString &keyKind,
                    std::vector<std::unique_ptr<fileio::StagedFile>> *proofs, QString *failure)
{
    const SignedImage &image = run.settings.image;
    if (image.logDir.isEmpty())
        return true;
    program::ImageRecordFacts facts;
    facts.program = QStringLiteral("image_signer");
    facts.version = signerVersion();
    facts.output = outputPath;
    facts.sha256 = sha256;
    facts.size = size;
    facts.keySource = keyKind;
    // An empty hash means the staged file could not be read, so no record is built and the test
    // below reports it.
    const QByteArray record = sha256.isEmpty() ? QByteArray()
                                               : program::imageRecord(facts, program::stagedHeader(read, size),
                                                                      !keyKind.isEmpty());
    if (record.isEmpty()) {
        *failure = QStringLiteral("the signing log: the staged image cannot be read back");
        return false;
    }
    QStringList warnings;
    QString why;
    const bool logged = program::logRecords(image.logDir, image.logKeyPath, {record},
                                            {outputPath}, proofs, &warnings, &why);
    // Passed on before logged is tested, so the warnings of a failed attempt are printed too.
    for (const QString &w : warnings)
        run.result.record.warn(w);
    if (!logged)
        *failure = QStringLiteral("the signing log %1: %2; nothing was written").arg(image.logDir, why);
    return logged;
}

bool commitProofs(std::vector<std::unique_ptr<fileio::StagedFile>> &proofs, QString *failure)
{
    for (std::unique_ptr<fileio::StagedFile> &p : proofs) {
        QString reason;
        // Entries with nothing staged are skipped; the first failed commit stops the loop.
        if (p->isStaged() && !p->commit(&reason)) {
            *failure = QStringLiteral("cannot write the proof bundle: %1").arg(reason);
            return false;
        }
    }
    return true;
}
