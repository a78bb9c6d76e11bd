/*
 * Turns the staged images of a release into signing log records and puts their proof bundles in
 * place. The work sits in a returned callable, so nothing is read or logged until the run invokes
 * it with the staged images. It hashes the manifest, gathers a record per image, hands them over
 * in a single logRecords call, then commits the proofs that call staged. A failed status at any
 * step ends it there.
 */
#include "release_log.h"

#include "crypto.h"
#include "log_record.h"

#include <QFile>
#include <QJsonObject>

#include <cstdio>


namespace release {

LoggedTail logRelease(const ReleasePlan &plan, std::vector<std::unique_ptr<fileio::StagedFile>> &proofs,
                      QStringList &repairs)
{
    // The captures are references: plan, proofs and repairs must outlive the returned callable.
    return [&plan, &proofs, &repairs](const std::vector<const StagedImage *> &images) {
        QFile manifest(plan.manifestPath);
        QByteArray manifestSha256;
        if (manifest.open(QIODevice::ReadOnly))
            manifestSha256 = sha256(manifest.readAll());
        // A manifest that could not be opened leaves the hash empty.
        if (manifestSha256.isEmpty())
            return imagelib::Status::fail(imagelib::FailureKind::Log,
                QStringLiteral("the signing log: cannot read the manifest %1").arg(plan.manifestPath));
        std::vector<QByteArray> records;
        QStringList outputs;
        // Images are matched to the plan by position alone, so images[2] must be the staged form
        // of plan.images[2].
        for (size_t i = 0; i < images.size(); ++i) {
            const ImagePlan &image = plan.images[static_cast<int>(i)];
            const StagedImage &staged = *images[i];
            const program::ReadStaged read = [&](uint64_t offset, char *data, size_t length) {
                return staged.readAt(static_cast<qint64>(offset), data, static_cast<qint64>(length));
            };
            program::ImageRecordFacts facts;
            facts.program = QStringLiteral("image_release");
            facts.version = QStringLiteral(FST_VERSION_TEXT);
            // The record prefers the path as written, while outputs below takes the resolved path.
            facts.output = image.output.written.isEmpty() ? image.output.path : image.output.written;
            facts.sha256 = staged.sha256();
            facts.size = static_cast<uint64_t>(staged.size());
            const KeySetPlan *set = plan.keySetOf(image);
            facts.keySource = set && set->source ? QString::fromLatin1(set->source->id) : QString();
            facts.release = QJsonObject{{QStringLiteral("manifest_sha256"), QString::fromLatin1(manifestSha256.toHex())},
                                        {QStringLiteral("name"), image.name}};
            const QByteArray record = program::imageRecord(
                facts, program::stagedHeader(read, static_cast<uint64_t>(staged.size())), image.isSigned());
            // Returning here, before logRecords is called, keeps one unreadable image from leaving
            // records for the others.
            if (record.isEmpty())
                return imagelib::Status::fail(imagelib::FailureKind::Log,
                    QStringLiteral("the signing log: image \"%1\" cannot be read back").arg(image.name));
            records.push_back(record);
            outputs << image.output.path;
        }
        QStringList warnings;
        QString why;
        const bool logged =
            program::logRecords(plan.logDir.path, plan.logKey.path, records, outputs, &proofs, &warnings, &why);
        // Warnings are passed on before the result is tested, so a failed run reports them too.
        for (const QString &w : warnings)
            std::fprintf(stderr, "Warning: %s\n", w.toLocal8Bit().constData());
        repairs << warnings;
        if (!logged)
            return imagelib::Status::fail(imagelib::FailureKind::Log,
                QStringLiteral("the signing log %1: %2; nothing was written").arg(plan.logDir.path, why));
        for (std::unique_ptr<fileio::StagedFile> &proof : proofs) {
            QString reason;
            // Entries with nothing staged are skipped, not treated as failures.
            if (proof->isStaged() && !proof->commit(&reason))
                return imagelib::Status::fail(imagelib::FailureKind::Output,
                                              QStringLiteral("cannot write a proof bundle: %1").arg(reason));
        }
        return imagelib::Status::success();
    };
}

} // namespace release
