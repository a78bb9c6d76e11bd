// Running a checked plan, all or nothing: every image is built, signed,
// checked and staged beside its output by the image library; only when all
// of them have passed are they committed (renamed into place), otherwise
// every staged file is discarded. Images whose key set is a token are staged
// one at a time; the others side by side.
#pragma once

#include "digest_signer.h"
#include "release_plan.h"
#include "release_report.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace release {

// One image, complete and checked, in a staged file beside its output.
class StagedImage {
public:
    virtual ~StagedImage() = default;
    // Of the staged file's bytes, hashed before the rename: what this run
    // wrote, whatever another process puts at the output afterwards.
    virtual QByteArray sha256() const = 0;
    virtual qint64 size() const = 0;
    // The position of the key that signed it (unsigned images: unused).
    virtual int keyIndex() const = 0;
    // Renames the staged file into place (it is on disk already).
    virtual imagelib::Status commit() = 0;
    // Removes the staged file (nothing once committed); also what the
    // destructor does when not committed.
    virtual void discard() = 0;
    // Reads length bytes at offset of the staged file, before the commit;
    // false when they cannot be read.
    virtual bool readAt(qint64 offset, char *data, qint64 length) const
    {
        (void)offset;
        (void)data;
        (void)length;
        return false;
    }
};

// The image library's one call: build, sign (through signer; null for an
// unsigned image), check and stage this image. May be called from several
// threads at once for images of different key sets, and for images of one
// key set that is not a token.
class ImageStager {
public:
    virtual ~ImageStager() = default;
    virtual imagelib::Status stage(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                                   std::unique_ptr<StagedImage> *staged) = 0;
};

// The signer of a key set (index into the plan's keySets), owned by the caller.
using SignerOf = std::function<imagelib::DigestSigner *(int keySet)>;

// What completes a release once every image is in place (a two-phase
// export's digests.json); a failure fails the run, with its message as the error.
using CommitTail = std::function<imagelib::Status()>;
// What is staged once every image has passed, before the first rename, with
// the SHA-256 of each staged image in the plan's order (an attestation); a
// failure fails the run and discards every image.
using StagedTail = std::function<imagelib::Status(const QVector<QByteArray> &imageSha256)>;

// What is done with the staged images once every one has passed and the
// staged tail is done, before the first rename (the signing log's records);
// a failure fails the run and discards every image.
using LoggedTail = std::function<imagelib::Status(const std::vector<const StagedImage *> &images)>;

// Stages every image of the plan with at most `workers` images at a time,
// then commits them all in the manifest's order, or discards them all when
// one failed. The result names the first failing image (in the manifest's
// order) and its reason. anchors: one per key set, as reported. The renames
// and tail are one step that no interrupt cuts (program::DeferInterrupts):
// an interrupt that arrived before it discards every image and fails the
// run with the interrupt's message; one that arrives during it waits for
// the run's result.
ReleaseResult runRelease(const ReleasePlan &plan, ImageStager &stager, const SignerOf &signerOf, int workers,
                         const QVector<KeySetResult> &anchors, const CommitTail &tail = {},
                         const StagedTail &staged = {}, const LoggedTail &logged = {});

} // namespace release
