// External signing in the image_signer front end: the -sc, -dgst and -sig
// runs. The signing itself is the library's CommandSigner, the staging
// stageImage's; the checks are image_verifier's (imagecheck).

#include "signer_external.h"
#include "status_text.h"
#include "signer_policy.h"
#include "signer_log.h"

#include "crypto.h"
#include "ec_crypto.h"
#include "external_command.h"
#include "file_identity.h"
#include "filewriter.h"
#include "header_dump.h"
#include "image_check.h"
#include "image_complete.h"
#include "image_job.h"
#include "image_layout.h"
#include "input_file.h"
#include "interrupt_cleanup.h"
#include "messages.h"
#include "signature_forms.h"
#include "signedImage.h"
#include "signer.h"
#include "signer_report.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

ExternalSigning externalSigning;

namespace {

[[noreturn]] void refuse(const QString &message)
{
    signerreport::record().sayError(message);
    exitSign(1);
}

const imagecheck::Check *signatureCheck(const imagecheck::Report &report)
{
    for (const imagecheck::Check &c : report.checks) {
        if (c.name == "signature")
            return &c;
    }
    return nullptr;
}

QString describe(const imagecheck::Check &c)
{
    return QString::fromStdString(c.name + ": " + c.detail);
}

QString outputPathFor(const QString &defaultName)
{
    QString path = defaultName;
    if (!outputFileName.isEmpty()) {
        path = outputFileName;
        Status = CreateDirectoryPath(path);
        if (!Status)
            refuse(QStringLiteral("Error: enable to create output file path\n"));
    }
    if (!doNotPrompt && !answerYes && QFileInfo::exists(path))
        askReplaceOutput(path);
    signerreport::noteOutput(path);
    return path;
}

void dumpIfAsked()
{
    if (!isDumpFile)
        return;
    if (!checkOpenImage(dumpFileName)) {
        ShowHelp();
        exitSign(1);
    }
    decode_file(dumpFileName);
}

} // namespace

imagelib::PublicKeySet externalKeySet(const SignedImage &image)
{
    EC_Crypto ec(signerreport::record().sink(), curveNidOf(image.ecdsaAlgorithm));
    imagelib::PublicKeySet keys;
    const int count = image.headerVersion == 2 ? image.publicKeyPaths.size() : std::min(1, int(image.publicKeyPaths.size()));
    for (int i = 0; i < count; ++i) {
        const QString &path = image.publicKeyPaths[i];
        QByteArray key;
        if (!checkOpenKey(path) || ec.GetPubKeyBin(path, key) != 1)
            exitSign(1);
        keys.keys.append(key);
    }
    keys.active = static_cast<int>(externalSigning.keyIndex);
    return keys;
}

void commitPreparedImage(imagelib::StagedImage &staged)
{
    const QString digestPath = externalSigning.digestPath;
    // The output path may have changed at the replace question since the
    // option guard compared the two.
    if (fileio::sameFile(digestPath, staged.outputPath))
        refuse(QStringLiteral("Error: the digest file and the prepared image are the same file: %1\n").arg(digestPath));
    fileio::StagedFile stagedDigest;
    QString reason;
    if (!stagedDigest.stage(digestPath, staged.digest, fileio::kPublicFileMode, &reason))
        refuse(QStringLiteral("Error: cannot write digest file %1: %2\n").arg(digestPath, reason));
    program::beginCommitOrEndInterrupted();
    const imagelib::Status committed = staged.commit();
    if (!committed)
        refuse(cli::errorText(committed));
    if (!stagedDigest.commit(&reason))
        refuse(QStringLiteral("Error: cannot write digest file %1: %2\n").arg(digestPath, reason));

    signerreport::noteDigest(staged.digest);
    MessageOut(QStringLiteral("Digest to sign (SHA-256 of bytes 0x48 to the end): %1\n")
                   .arg(QString::fromLatin1(staged.digest.toHex())),
               MSG_INFO);
    MessageOut("The prepared image file generated successfully: ", MSG_SUCCESS);
    MessageOut(staged.outputPath + QStringLiteral("\n"), MSG_INFO);
    MessageOut("The digest file generated successfully: ", MSG_SUCCESS);
    MessageOut(digestPath + QStringLiteral("\n"), MSG_INFO);
    dumpIfAsked();
    exitSign(0);
}

namespace {

// Refuses an input that is no prepared image: one that -sig could not
// complete, or that was changed since it was prepared.
void refuseUnlessPrepared(const QString &inputPath, const imagecheck::Report &before)
{
    const imagecheck::Prepared prepared = imagecheck::checkPrepared(before);
    using Problem = imagecheck::Prepared::Problem;
    switch (prepared.problem) {
    case Problem::None:
        break;
    case Problem::NotAnImage:
        refuse(QStringLiteral("Error: %1 is not a prepared image: %2\n")
                   .arg(inputPath, QString::fromStdString(before.error)));
    case Problem::Unsigned:
        refuse(QStringLiteral("Error: %1 is an unsigned image: it has no signing key, so there is no signature to "
                              "fill in\n")
                   .arg(inputPath));
    case Problem::NoAuthentication:
        refuse(QStringLiteral("Error: %1 has no authentication header: there is no signature to fill in\n")
                   .arg(inputPath));
    case Problem::SignedAlready:
        refuse(QStringLiteral("Error: %1 is signed already: -sig completes a prepared image, whose signature field "
                              "is empty\n")
                   .arg(inputPath));
    case Problem::CarriesSignature:
        refuse(QStringLiteral("Error: %1 carries a signature already: -sig completes a prepared image, whose "
                              "signature field is empty\n")
                   .arg(inputPath));
    case Problem::DoesNotVerify:
        refuse(QStringLiteral("Error: the prepared image %1 does not verify: %2\n")
                   .arg(inputPath, describe(*prepared.failure)));
    }
}

} // namespace

void completePreparedImage(const SignedImage &settings)
{
    const QString inputPath = settings.binaryPath;
    QFile input(inputPath);
    if (input.size() > std::numeric_limits<int32_t>::max())
        refuse(QStringLiteral("Error: binary file is too large: %1\n").arg(inputPath));
    QString openReason;
    if (!fileio::openInput(input, &openReason))
        refuse(QStringLiteral("Error: cannot read prepared image %1: %2\n").arg(inputPath, openReason));
    const uint64_t size = static_cast<uint64_t>(input.size());
    const imagecheck::ReadAt readInput = imagecheck::fileReader(input.handle());

    // The prepared image: a signed kind of image, every check but the empty
    // signature field passing. Its payload is read once here; the candidate
    // signatures are checked over the header alone against that pass.
    const imagecheck::PayloadScan scan = imagecheck::scanPayload(size, readInput, imagecheck::Anchors());
    const imagecheck::Report before = imagecheck::verifySource(size, readInput, imagecheck::Anchors(), {}, &scan);
    refuseUnlessPrepared(inputPath, before);
    const image::ParsedImage &parsed = before.parsed;
    checkPreparedAgainstPolicy(settings.policyPath, before);
    const uint32_t keyIndex =
        parsed.version == image::HeaderVersion::V2 ? parsed.v2->authentication->keyIndex.value : 0;

    // The signature, in any form a signer prints.
    const imagelib::SignatureFile signatureFile = imagelib::readSignatureFile(externalSigning.signaturePath);
    if (signatureFile.problem == imagelib::SignatureFile::Problem::CannotOpen)
        refuse(QStringLiteral("Error: cannot read signature file %1: %2\n")
                   .arg(externalSigning.signaturePath, signatureFile.reason));
    const sigforms::Reading &reading = signatureFile.reading;
    if (!reading.ok())
        refuse(QStringLiteral("Error: the signature file %1 holds no signature: %2\n")
                   .arg(externalSigning.signaturePath, QString::fromStdString(reading.error)));

    imagecheck::Anchors anchors;
    if (!settings.publicKeyPaths.isEmpty()) {
        EC_Crypto ec(signerreport::record().sink(), curveNidOf(before.algorithm));
        if (ec.GetPubKeyBin(settings.publicKeyPaths.first(), anchors.publicKey) != 1)
            exitSign(1);
        anchors.hasPublicKey = true;
        anchors.publicKeyNid = ec.curve();
    }

    // Each reading of the signature in the image's Signature field, read
    // over the input's bytes.
    const sigforms::RawSignature *chosen = nullptr;
    imagecheck::Report after;
    for (const sigforms::RawSignature &candidate : reading.candidates) {
        const imagecheck::ReadAt readCompleted = [&](uint64_t offset, uint8_t *buffer, size_t length) {
            if (!readInput(offset, buffer, length))
                return false;
            const uint64_t from = std::max<uint64_t>(offset, layout::base::Signature);
            const uint64_t to = std::min<uint64_t>(offset + length, layout::base::Signature + candidate.size());
            if (from < to)
                std::memcpy(buffer + (from - offset), candidate.data() + (from - layout::base::Signature), to - from);
            return true;
        };
        imagecheck::Report report = imagecheck::verifySource(size, readCompleted, anchors, {}, &scan);
        const imagecheck::Check *check = signatureCheck(report);
        if (check != nullptr && check->verdict == imagecheck::Verdict::Pass) {
            chosen = &candidate;
            after = report;
            break;
        }
    }
    if (chosen == nullptr)
        refuse(QStringLiteral("Error: the signature in %1 does not verify with the image's signing key (public key "
                              "%2) over bytes 0x48 to the end of %3\n")
                   .arg(externalSigning.signaturePath)
                   .arg(keyIndex)
                   .arg(inputPath));
    if (!after.passed()) {
        const imagecheck::Check *failed = after.firstFailure();
        if (failed != nullptr && failed->name == "public key anchor")
            refuse(QStringLiteral("Error: the image's signing key is not the public key in %1 (%2)\n")
                       .arg(settings.publicKeyPaths.first(), QString::fromStdString(failed->detail)));
        refuse(QStringLiteral("Error: the completed image does not verify, it was not written: %1\n")
                   .arg(QString::fromStdString(after.summary())));
    }

    // The completed image: the input copied into a staged file, the
    // signature written in, and the staged bytes read back and checked whole
    // before the rename.
    const QString outputPath = outputPathFor(imagelib::completedOutputName(inputPath));
    imagelib::Completion completion;
    completion.inputFd = input.handle();
    completion.size = size;
    completion.outputPath = outputPath;
    completion.candidates.append(*chosen);
    completion.anchors = anchors;
    completion.hashStaged = signerreport::jsonMode();
    imagelib::CompletedImage completed = imagelib::completeImage(completion);
    QString reason = completed.reason;
    switch (completed.problem) {
    case imagelib::CompletedImage::Problem::None:
        break;
    case imagelib::CompletedImage::Problem::DoesNotVerify:
        refuse(QStringLiteral("Error: the completed image does not verify, it was not written: %1\n")
                   .arg(QString::fromStdString(completed.report.summary())));
    case imagelib::CompletedImage::Problem::Refused:
        refuse(cli::errorText(completed.refusal));
    case imagelib::CompletedImage::Problem::CannotWrite:
    case imagelib::CompletedImage::Problem::CannotReadBack:
        refuse(QStringLiteral("Error: cannot write output image %1: %2\n").arg(outputPath, reason));
    }
    signerreport::noteWritten(completed.report, size, completed.fileSha256);
    std::vector<std::unique_ptr<fileio::StagedFile>> proofs;
    QString failure;
    if (!settings.logDir.isEmpty()) {
        const program::ReadStaged readStaged = [&](uint64_t offset, char *data, size_t length) {
            return completed.file->readAt(offset, data, length);
        };
        if (!logStagedImage(settings, outputPath, imagelib::stagedSha256(*completed.file, 0, size), size, readStaged,
                            QStringLiteral("signature_file"), &proofs, &failure))
            refuse(failure);
    }
    program::beginCommitOrEndInterrupted();
    if (!commitProofs(proofs, &failure))
        refuse(failure);
    if (!completed.file->commit(&reason))
        refuse(QStringLiteral("Error: cannot write output image %1: %2\n").arg(outputPath, reason));
    MessageOut("The Signed image file generated successfully: ", MSG_SUCCESS);
    MessageOut(outputPath + QStringLiteral("\n"), MSG_INFO);
    dumpIfAsked();
    exitSign(0);
}
