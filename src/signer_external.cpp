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

namespace {

// Returns null when the report holds no check of that name; chooseSignature treats this like a
// signature that failed. The pointer leads into the report, so it is valid only as long as the
// report is.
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

} // namespace

imagelib::PublicKeySet externalKeySet(SignerRun &run)
{
    const SignedImage &image = run.settings.image;
    // The curve follows the algorithm of the options, since a -sc or -dgst run makes a new header.
    EC_Crypto ec(run.result.record.sink(), curveNidOf(image.ecdsaAlgorithm));
    imagelib::PublicKeySet keys;
    // Version 1 takes the first path at most: three paths give min(1, 3) = 1, none gives 0 and the
    // loop is skipped. Version 2 takes the whole list, in the order given, so a key's place in the
    // list is the position that keyIndex counts.
    const int count = image.headerVersion == 2 ? image.publicKeyPaths.size() : std::min(1, int(image.publicKeyPaths.size()));
    for (int i = 0; i < count; ++i) {
        const QString &path = image.publicKeyPaths[i];
        QByteArray key;
        if (!checkOpenKey(run, path) || ec.GetPubKeyBin(path, key) != 1)
            exitSign(1);
        keys.keys.append(key);
    }
    // The option checks hold keyIndex to 0 for version 1 and below layout::auth::kMaxKeys for
    // version 2, so the cast to int keeps its value.
    keys.active = static_cast<int>(run.settings.external.keyIndex);
    return keys;
}

void commitPreparedImage(SignerRun &run, imagelib::StagedImage &staged)
{
    const QString digestPath = run.settings.external.digestPath;
    // The output path may have changed at the replace question since the
    // option guard compared the two.
    if (fileio::sameFile(digestPath, staged.outputPath))
        refuse(run, QStringLiteral("the digest file and the prepared image are the same file: %1")
                        .arg(digestPath));
    // The digest is staged before anything is committed, so a digest path that cannot be written
    // refuses the run while the prepared image is still only staged.
    fileio::StagedFile stagedDigest;
    QString reason;
    if (!stagedDigest.stage(digestPath, staged.digest, fileio::kPublicFileMode, &reason))
        refuse(run, QStringLiteral("cannot write digest file %1: %2").arg(digestPath, reason));
    // Has to stand after the last staging step and before the first commit: from here on the files
    // are put in place one after the other.
    program::beginCommitOrEndInterrupted();
    // The image goes first, so no digest file is put in place for an image whose commit failed.
    const imagelib::Status committed = staged.commit();
    if (!committed)
        refuse(run, committed);
    if (!stagedDigest.commit(&reason))
        refuse(run, QStringLiteral("cannot write digest file %1: %2").arg(digestPath, reason));

    // Filled only after both commits, so a run refused above leaves no digest in the result.
    run.result.digest = staged.digest;
    run.result.digestPath = digestPath;
}

namespace {

// Refuses an input that is no prepared image: one that -sig could not
// complete, or that was changed since it was prepared.
void refuseUnlessPrepared(SignerRun &run, const QString &inputPath, const imagecheck::Report &before)
{
    const imagecheck::Prepared prepared = imagecheck::checkPrepared(before);
    using Problem = imagecheck::Prepared::Problem;
    // Only None comes back to the caller. refuse ends the run, which is why the other cases need
    // no break.
    switch (prepared.problem) {
    case Problem::None:
        break;
    // Here the reason is in the report's error and not in one of its checks.
    case Problem::NotAnImage:
        refuse(run, QStringLiteral("%1 is not a prepared image: %2")
                        .arg(inputPath, QString::fromStdString(before.error)));
    case Problem::Unsigned:
        refuse(run, QStringLiteral("%1 is an unsigned image: it has no signing key, so there is no "
                                   "signature to fill in")
                        .arg(inputPath));
    case Problem::NoAuthentication:
        refuse(run, QStringLiteral("%1 has no authentication header: there is no signature to fill in")
                        .arg(inputPath));
    case Problem::SignedAlready:
        refuse(run, QStringLiteral("%1 is signed already: -sig completes a prepared image, whose signature "
                                   "field is empty")
                        .arg(inputPath));
    case Problem::CarriesSignature:
        refuse(run, QStringLiteral("%1 carries a signature already: -sig completes a prepared image, whose "
                                   "signature field is empty")
                        .arg(inputPath));
    // The one case that reads prepared.failure, so checkPrepared has to set it whenever it gives
    // this problem.
    case Problem::DoesNotVerify:
        refuse(run, QStringLiteral("the prepared image %1 does not verify: %2")
                        .arg(inputPath, describe(*prepared.failure)));
    }
}

// The prepared image of a -sig run, open, its payload read once.
struct PreparedInput {
    // read works on this file's handle, so the file must stay open for as long as read is used.
    // Keeping both in one struct gives them the same lifetime.
    QFile file;
    uint64_t size = 0;
    imagecheck::ReadAt read;
    imagecheck::PayloadScan scan;
    imagecheck::Report report;
};

// Opens the prepared image and checks it: a signed kind of image, every
// check but the empty signature field passing, the policy keeping it.
void readPrepared(SignerRun &run, PreparedInput &in)
{
    const QString &inputPath = run.settings.image.binaryPath;
    in.file.setFileName(inputPath);
    // QFile gives the size of a file that is not open yet by its name, and 0 for one that does not
    // exist, so a missing file passes here and is refused by openInput with its reason. A size of
    // 2147483647 bytes is accepted, one byte more is not.
    if (in.file.size() > std::numeric_limits<int32_t>::max())
        refuse(run, QStringLiteral("binary file is too large: %1").arg(inputPath));
    QString openReason;
    if (!fileio::openInput(in.file, &openReason))
        refuse(run, QStringLiteral("cannot read prepared image %1: %2").arg(inputPath, openReason));
    // Taken again from the open file, the one that all later reads go through.
    in.size = static_cast<uint64_t>(in.file.size());
    in.read = imagecheck::fileReader(in.file.handle());
    // The candidate signatures are checked over the header alone against
    // this one pass over the payload.
    in.scan = imagecheck::scanPayload(in.size, in.read, imagecheck::Anchors());
    // No outside key is asked for yet: the anchors are empty here, and a key given with -pubk
    // comes in only in chooseSignature.
    in.report = imagecheck::verifySource(in.size, in.read, imagecheck::Anchors(), {}, &in.scan);
    // Comes before the policy, so that the policy judges only a report of an image known to be
    // prepared.
    refuseUnlessPrepared(run, inputPath, in.report);
    checkPreparedAgainstPolicy(run, run.settings.image.policyPath, in.report);
}

// The signature of -sig, in any form a signer prints.
sigforms::Reading readSignature(SignerRun &run)
{
    const QString &path = run.settings.external.signaturePath;
    const imagelib::SignatureFile signatureFile = imagelib::readSignatureFile(path);
    if (signatureFile.problem == imagelib::SignatureFile::Problem::CannotOpen)
        refuse(run, QStringLiteral("cannot read signature file %1: %2").arg(path, signatureFile.reason));
    // The file was opened but its content gave no signature; the words are then in reading.error,
    // not in reason. A good reading may hold several candidates, and chooseSignature picks among
    // them.
    if (!signatureFile.reading.ok())
        refuse(run, QStringLiteral("the signature file %1 holds no signature: %2")
                        .arg(path, QString::fromStdString(signatureFile.reading.error)));
    return signatureFile.reading;
}

// The image's own signing key, when -pubk names it.
imagecheck::Anchors signingKeyAnchor(SignerRun &run, uint32_t algorithm)
{
    imagecheck::Anchors anchors;
    const QStringList &keys = run.settings.image.publicKeyPaths;
    // Without -pubk the anchors stay as empty as those readPrepared used.
    if (keys.isEmpty())
        return anchors;
    // The curve comes from the prepared image's own header: -sig refuses the option that would set
    // the algorithm.
    EC_Crypto ec(run.result.record.sink(), curveNidOf(algorithm));
    if (ec.GetPubKeyBin(keys.first(), anchors.publicKey) != 1)
        exitSign(1);
    // Set only once the key has been read, as publicKey means nothing before that.
    anchors.hasPublicKey = true;
    anchors.publicKeyNid = ec.curve();
    return anchors;
}

// The reading of the signature that verifies in the image's Signature
// field, read over the input's bytes; refused when none does, or when the
// completed image fails another check.
sigforms::RawSignature chooseSignature(SignerRun &run, const PreparedInput &in, const sigforms::Reading &reading,
                                       const imagecheck::Anchors &anchors)
{
    const image::ParsedImage &parsed = in.report.parsed;
    // Needed only for the words of the last refusal. Following the version 2 pointers relies on
    // readPrepared having refused an image with no authentication header.
    const uint32_t keyIndex =
        parsed.version == image::HeaderVersion::V2 ? parsed.v2->authentication->keyIndex.value : 0;
    for (const sigforms::RawSignature &candidate : reading.candidates) {
        // Shows the image as if the candidate were already written in, without touching the file:
        // each read takes the input's bytes, then lays over them the part of the candidate that
        // falls in the range read. With the field at S and a 64-byte candidate, a read of 20 bytes
        // at S - 4 gives from = S and to = S + 16, so the candidate's first 16 bytes go to buffer
        // + 4.
        const imagecheck::ReadAt readCompleted = [&](uint64_t offset, uint8_t *buffer, size_t length) {
            if (!in.read(offset, buffer, length))
                return false;
            const uint64_t from = std::max<uint64_t>(offset, layout::base::Signature);
            const uint64_t to = std::min<uint64_t>(offset + length, layout::base::Signature + candidate.size());
            // A read that misses the field has from at or past to; without this test the unsigned
            // to - from would wrap to a huge length.
            if (from < to)
                std::memcpy(buffer + (from - offset), candidate.data() + (from - layout::base::Signature), to - from);
            return true;
        };
        const imagecheck::Report after = imagecheck::verifySource(in.size, readCompleted, anchors, {}, &in.scan);
        const imagecheck::Check *check = signatureCheck(after);
        // Not an error yet: the same file may read as a signature in more than one form, so the
        // next candidate is tried.
        if (check == nullptr || check->verdict != imagecheck::Verdict::Pass)
            continue;
        // The signature is right, so another candidate could not mend what still fails, and the
        // run ends here.
        if (!after.passed()) {
            const imagecheck::Check *failed = after.firstFailure();
            // The name must match the library's check letter for letter, or the general refusal
            // below is given instead. Taking the first path relies on the anchor being set only
            // when -pubk gave one.
            if (failed != nullptr && failed->name == "public key anchor")
                refuse(run, QStringLiteral("the image's signing key is not the public key in %1 (%2)")
                                .arg(run.settings.image.publicKeyPaths.first(),
                                     QString::fromStdString(failed->detail)));
            refuse(run, QStringLiteral("the completed image does not verify, it was not written: %1")
                            .arg(QString::fromStdString(after.summary())));
        }
        return candidate;
    }
    // Reached when no candidate passed, or there was none. refuse does not return, so no value is
    // missing here.
    refuse(run, QStringLiteral("the signature in %1 does not verify with the image's signing key (public key "
                               "%2) over bytes 0x48 to the end of %3")
                    .arg(run.settings.external.signaturePath)
                    .arg(keyIndex)
                    .arg(run.settings.image.binaryPath));
}

// The completed image: the input copied into a staged file, the signature
// written in, and the staged bytes read back and checked whole before the
// rename.
imagelib::CompletedImage stageCompleted(SignerRun &run, PreparedInput &in, const sigforms::RawSignature &chosen,
                                        const imagecheck::Anchors &anchors)
{
    // The output path is settled only now, after a signature has verified, so a wrong signature is
    // refused before this step.
    const QString outputPath = settleOutputPath(run, imagelib::completedOutputName(run.settings.image.binaryPath));
    imagelib::Completion completion;
    completion.inputFd = in.file.handle();
    completion.size = in.size;
    completion.outputPath = outputPath;
    // Only the candidate that already verified is handed on.
    completion.candidates.append(chosen);
    completion.anchors = anchors;
    // The hash is asked for only when the run prints JSON; the signing log works out its own from
    // the staged file.
    completion.hashStaged = run.settings.json;
    imagelib::CompletedImage completed = imagelib::completeImage(completion);
    switch (completed.problem) {
    case imagelib::CompletedImage::Problem::None:
        break;
    // chooseSignature checked the input's bytes with the signature laid over them; this result is
    // about the bytes in the staged file.
    case imagelib::CompletedImage::Problem::DoesNotVerify:
        refuse(run, QStringLiteral("the completed image does not verify, it was not written: %1")
                        .arg(QString::fromStdString(completed.report.summary())));
    case imagelib::CompletedImage::Problem::Refused:
        refuse(run, completed.refusal);
    case imagelib::CompletedImage::Problem::CannotWrite:
    case imagelib::CompletedImage::Problem::CannotReadBack:
        refuse(run, QStringLiteral("cannot write output image %1: %2").arg(outputPath, completed.reason));
    }
    // Recorded while the file is still staged; completePreparedImage commits it later.
    run.result.written = WrittenImage{completed.report, in.size, completed.fileSha256};
    return completed;
}

} // namespace

void completePreparedImage(SignerRun &run)
{
    // Lives through all the steps below, since choosing the signature and copying the image both
    // read through its open file.
    PreparedInput in;
    readPrepared(run, in);
    const sigforms::Reading reading = readSignature(run);
    const imagecheck::Anchors anchors = signingKeyAnchor(run, in.report.algorithm);
    const sigforms::RawSignature chosen = chooseSignature(run, in, reading, anchors);
    imagelib::CompletedImage completed = stageCompleted(run, in, chosen, anchors);

    const QString &outputPath = run.result.output;
    // Stays empty when the run names no log; commitProofs then has nothing to do and returns true.
    std::vector<std::unique_ptr<fileio::StagedFile>> proofs;
    QString failure;
    if (!run.settings.image.logDir.isEmpty()) {
        const program::ReadStaged readStaged = [&](uint64_t offset, char *data, size_t length) {
            return completed.file->readAt(offset, data, length);
        };
        // Hash and header are both read back from the staged file, so the record describes the
        // bytes about to be committed. The key kind must not be empty, as that would mark the
        // image as unsigned.
        if (!logStagedImage(run, outputPath, imagelib::stagedSha256(*completed.file, 0, in.size), in.size,
                            readStaged, QStringLiteral("signature_file"), &proofs, &failure))
            refuse(run, failure);
    }
    program::beginCommitOrEndInterrupted();
    // The proofs go before the image, so a proof that cannot be written refuses the run with the
    // output image not yet in place.
    if (!commitProofs(proofs, &failure))
        refuse(run, failure);
    QString reason;
    if (!completed.file->commit(&reason))
        refuse(run, QStringLiteral("cannot write output image %1: %2").arg(outputPath, reason));
}
