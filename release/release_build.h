// The image library under a release run: the ImageStager that builds, signs,
// checks and stages each image of a plan, for the three kinds of run.
//   Build:            the image, signed by its key set's signer, at its output;
//   ExportDigests:    the image with a zero signature at DIR/<name>.prepared.bin
//                     and, for a signed image, its 32-byte digest at
//                     DIR/<name>.digest (as image_signer -dgst);
//   ImportSignatures: DIR/<name>.prepared.bin completed with the signature of
//                     DIR/<name>.sig (as image_signer -sig) at its output.
// Every file is staged and checked (the checks of image_verifier) before
// anything is renamed; runRelease commits all of them or none.
#pragma once

#include "image_plan.h"
#include "policy.h"
#include "release_plan.h"
#include "release_run.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <mutex>

namespace release {

// The settings image_signer derives from the same values on its command line.
imagelib::ImageSettings settingsOf(const ImagePlan &image, const KeySetPlan *set);

class LibraryStager : public ImageStager {
public:
    // folder: the two-phase folder (unused for a build).
    LibraryStager(RunKind kind, QString folder) : kind_(kind), folder_(std::move(folder)) {}
    imagelib::Status stage(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                           std::unique_ptr<StagedImage> *staged) override;
    // An export: the digest staged for each signed image, by image name.
    QHash<QString, QByteArray> exportedDigests() const;
    // Every staged image is checked against rules (null: none) before it is
    // reported staged; a refused image fails the release.
    void checkWith(const policy::Policy *rules) { policy_ = rules; }
    // Whether the policy refused an image of this run.
    bool policyRefused() const;

private:
    imagelib::Status build(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                           std::unique_ptr<StagedImage> *staged);
    imagelib::Status complete(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                              std::unique_ptr<StagedImage> *staged);
    // The policy's checks of a staged image, its refusal noted.
    imagelib::Status judge(const ImagePlan &image, const imagecheck::Report &report);

    RunKind kind_;
    QString folder_;
    const policy::Policy *policy_ = nullptr;
    bool policyRefused_ = false;
    mutable std::mutex mutex_;
    QHash<QString, QByteArray> digests_;
};

// image_release --check-reproducible: stages each reproducible image twice
// through another stager (the second time from a fresh read of every input)
// and compares the two staged files byte for byte. A difference fails the
// image, naming its first offset; an image that cannot be reproduced
// (ImagePlan::notReproducible) is staged once and reported as such.
class ReproducibilityCheck : public ImageStager {
public:
    explicit ReproducibilityCheck(ImageStager &builds) : builds_(builds) {}
    imagelib::Status stage(const ImagePlan &image, const KeySetPlan *keySet, imagelib::DigestSigner *signer,
                           std::unique_ptr<StagedImage> *staged) override;
    // What the check found for the image of this name: "reproducible", or
    // "not reproducible: <reason>"; empty when it was not staged.
    QString verdict(const QString &imageName) const;

private:
    ImageStager &builds_;
    mutable std::mutex mutex_;
    QHash<QString, QString> verdicts_;
};

// The first offset at which two staged files differ (the shorter one's
// size when one is a prefix of the other); -1 when they are equal, -2 when
// they cannot be read.
qint64 firstDifferingOffset(const StagedImage &a, const StagedImage &b);

// The files of the two-phase folder.
QString preparedPath(const QString &folder, const QString &name);
QString digestPath(const QString &folder, const QString &name);
QString signaturePath(const QString &folder, const QString &name);
QString digestsJsonPath(const QString &folder);

// DIR/digests.json of an exported release: {"manifest", "images": [{"name",
// "keyset", "key_index", "signed", "digest", "prepared"}]}; digests in the
// plan's order, as lower-case hex, null for an unsigned image; the digests
// are the ones this run staged (LibraryStager::exportedDigests). Empty, with
// error, when a signed image has none.
QByteArray digestsJson(const ReleasePlan &plan, const QString &folder, const QHash<QString, QByteArray> &digests,
                       QString *error);

} // namespace release
