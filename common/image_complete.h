// Completing a prepared image: the bytes of an image laid out with a zero
// signature field (image_signer -dgst, image_release --export-digests) with
// a signature made elsewhere filled in. image_signer -sig and image_release
// --import-signatures both read the signature file and stage the completed
// image here; each checks the prepared image before (imagecheck::
// checkPrepared) and words the failures itself.
#pragma once

#include "digest_signer.h"
#include "filewriter.h"
#include "image_check.h"
#include "signature_forms.h"

#include <QString>
#include <QVector>

#include <functional>
#include <memory>

namespace imagelib {

// A signature file, in any form a signer prints.
struct SignatureFile {
    enum class Problem {
        None,
        CannotOpen, // reason says why
        TooLong,    // more than sigforms::kMaxInput bytes
        NoSignature // reading.error says why
    };
    Problem problem = Problem::None;
    QString reason;
    sigforms::Reading reading; // TooLong: the reading of its first kMaxInput + 1 bytes
};
SignatureFile readSignatureFile(const QString &path);

struct Completion {
    int inputFd = -1;   // the prepared image, open for reading
    uint64_t size = 0;  // its size
    QString outputPath;
    // Tried in order: the first with which the staged image passes every
    // check of anchors is kept. Empty: an image with nothing to fill in,
    // which must pass as it is.
    QVector<sigforms::RawSignature> candidates;
    imagecheck::Anchors anchors;
    // Called once the prepared bytes are in the staged file, before any
    // signature goes in: the caller's checks of what was staged.
    std::function<Status(fileio::StagedFile &file)> checkCopy;
    bool hashStaged = false; // also hash the staged file once it is complete
};

struct CompletedImage {
    enum class Problem {
        None,
        CannotWrite,   // reason: the system's
        DoesNotVerify, // report: the last check of the staged image
        Refused,       // checkCopy's status
        CannotReadBack, // the completed staged file could not be hashed
    };
    Problem problem = Problem::None;
    QString reason;
    Status refusal;
    imagecheck::Report report;
    int chosen = -1;            // the candidate kept
    QByteArray fileSha256;      // Completion::hashStaged
    std::unique_ptr<fileio::StagedFile> file; // finished, to be committed by the caller
};

// Copies the prepared image into a staged file next to outputPath, writes in
// each candidate until the staged bytes, flushed and read back, pass every
// check, and finishes the file (public mode). Nothing is at outputPath until
// the caller commits; a failure leaves nothing behind.
CompletedImage completeImage(const Completion &completion);

} // namespace imagelib
