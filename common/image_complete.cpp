#include "image_complete.h"

#include "image_job.h"
#include "image_layout.h"
#include "input_file.h"

#include <QFile>

namespace imagelib {

SignatureFile readSignatureFile(const QString &path)
{
    SignatureFile result;
    QFile file(path);
    if (!fileio::openInput(file, &result.reason)) {
        result.problem = SignatureFile::Problem::CannotOpen;
        return result;
    }
    const QByteArray text = file.read(static_cast<qint64>(sigforms::kMaxInput) + 1);
    result.reading =
        sigforms::readSignature(reinterpret_cast<const uint8_t *>(text.constData()), static_cast<size_t>(text.size()));
    if (text.size() > static_cast<int>(sigforms::kMaxInput))
        result.problem = SignatureFile::Problem::TooLong;
    else if (!result.reading.ok())
        result.problem = SignatureFile::Problem::NoSignature;
    return result;
}

CompletedImage completeImage(const Completion &c)
{
    CompletedImage done;
    const auto cannotWrite = [&](const QString &reason) {
        done.problem = CompletedImage::Problem::CannotWrite;
        done.reason = reason;
        done.file.reset();
        return std::move(done);
    };
    auto file = std::make_unique<fileio::StagedFile>();
    QString reason;
    if (!file->begin(c.outputPath, &reason) || !file->copyFrom(c.inputFd, 0, c.size, 0, &reason))
        return cannotWrite(reason);
    if (c.checkCopy) {
        const Status checked = c.checkCopy(*file);
        if (!checked) {
            done.problem = CompletedImage::Problem::Refused;
            done.refusal = checked;
            return done;
        }
    }
    const imagecheck::ReadAt readBack = [&](uint64_t offset, uint8_t *buffer, size_t length) {
        return file->readAt(offset, reinterpret_cast<char *>(buffer), length);
    };
    bool passed = false;
    if (c.candidates.isEmpty()) {
        if (!file->sync(&reason))
            return cannotWrite(reason);
        done.report = imagecheck::verifySource(c.size, readBack, c.anchors);
        passed = done.report.passed();
    }
    for (int i = 0; i < c.candidates.size() && !passed; ++i) {
        const sigforms::RawSignature &s = c.candidates[i];
        if (!file->writeAt(layout::base::Signature, reinterpret_cast<const char *>(s.data()), s.size(), &reason) ||
            !file->sync(&reason))
            return cannotWrite(reason);
        done.report = imagecheck::verifySource(c.size, readBack, c.anchors);
        passed = done.report.passed();
        if (passed)
            done.chosen = i;
    }
    if (!passed) {
        done.problem = CompletedImage::Problem::DoesNotVerify;
        return done;
    }
    if (c.hashStaged) {
        done.fileSha256 = stagedSha256(*file, 0, c.size);
        if (done.fileSha256.isEmpty()) {
            done.problem = CompletedImage::Problem::CannotReadBack;
            return done;
        }
    }
    if (!file->finish(fileio::kPublicFileMode, &reason))
        return cannotWrite(reason);
    done.file = std::move(file);
    return done;
}

} // namespace imagelib
