#include "release_run.h"

#include "interrupt.h"

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace release {

namespace {

struct Slot {
    std::unique_ptr<StagedImage> staged;
    imagelib::Status status;
    bool attempted = false; // false: skipped once another image had failed
};

// Stages every image of the plan, on up to workers threads; once one has
// failed, the images not begun yet are skipped.
std::vector<Slot> stageAll(const ReleasePlan &plan, ImageStager &stager, const SignerOf &signerOf, int workers)
{
    const int count = plan.images.size();
    std::vector<Slot> results(static_cast<size_t>(count));

    // Two queues: images signed through a token go one after the other in a
    // lane of their own; every other image is taken by the next free worker.
    std::vector<int> serial;
    std::vector<int> parallel;
    for (int i = 0; i < count; ++i) {
        const KeySetPlan *set = plan.keySetOf(plan.images[i]);
        (set != nullptr && set->signsOneAtATime() ? serial : parallel).push_back(i);
    }
    std::atomic<bool> failed{false};
    auto build = [&](int i) {
        if (failed.load()) // one image failed: the release is lost, spare the rest
            return;
        const ImagePlan &image = plan.images[i];
        imagelib::DigestSigner *signer = image.isSigned() ? signerOf(image.keySet) : nullptr;
        Slot &slot = results[static_cast<size_t>(i)];
        slot.attempted = true;
        if (image.isSigned() && signer == nullptr)
            slot.status = imagelib::Status::fail(
                imagelib::FailureKind::Key,
                QStringLiteral("key set \"%1\" has no signer").arg(plan.keySets[image.keySet].name));
        else
            slot.status = stager.stage(image, plan.keySetOf(image), signer, &slot.staged);
        if (!slot.status || !slot.staged) {
            if (slot.status.ok)
                slot.status =
                    imagelib::Status::fail(imagelib::FailureKind::Internal, QStringLiteral("nothing was staged"));
            failed.store(true);
        }
    };

    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k = next++; k < parallel.size(); k = next++)
            build(parallel[k]);
    };
    std::vector<std::thread> threads;
    if (!serial.empty())
        threads.emplace_back([&] {
            for (int i : serial)
                build(i);
        });
    const int pool = std::max(1, std::min(workers, static_cast<int>(parallel.size())));
    for (int t = 0; t < pool && !parallel.empty(); ++t)
        threads.emplace_back(worker);
    for (std::thread &t : threads)
        t.join();
    return results;
}

} // namespace

ReleaseResult runRelease(const ReleasePlan &plan, ImageStager &stager, const SignerOf &signerOf, int workers,
                         const QVector<KeySetResult> &anchors, const CommitTail &tail,
                         const StagedTail &stagedTail, const LoggedTail &logged)
{
    const int count = plan.images.size();
    std::vector<Slot> results = stageAll(plan, stager, signerOf, workers);

    ReleaseResult result;
    result.manifest = plan.manifestPath;
    for (const Problem &warning : plan.warnings)
        result.warnings.append(warning.text());

    auto discardAll = [&] {
        for (Slot &slot : results) {
            if (slot.staged)
                slot.staged->discard();
        }
    };
    for (int i = 0; i < count; ++i) {
        const Slot &slot = results[static_cast<size_t>(i)];
        if (slot.attempted && !slot.status) {
            discardAll();
            result.error = QStringLiteral("image \"%1\" failed, nothing was written: %2")
                               .arg(plan.images[i].name, slot.status.oneLine());
            return result;
        }
    }
    if (stagedTail) {
        QVector<QByteArray> sha256s;
        for (const Slot &slot : results)
            sha256s.append(slot.staged->sha256());
        const imagelib::Status staged = stagedTail(sha256s);
        if (!staged) {
            discardAll();
            result.error = staged.oneLine();
            return result;
        }
    }

    if (logged) {
        std::vector<const StagedImage *> images;
        for (const Slot &slot : results)
            images.push_back(slot.staged.get());
        const imagelib::Status recorded = logged(images);
        if (!recorded) {
            discardAll();
            result.error = recorded.oneLine();
            return result;
        }
    }

    // Every image passed. A rename in a folder that was writable a moment ago
    // rarely fails; when one does, the images renamed before it stay, and
    // the error names them.
    {
        // No catchable signal cuts the renames in two: one that arrives
        // meanwhile waits for the run's result, the whole release in place.
        // One that arrived before leaves every image staged, and goes.
        const program::DeferInterrupts defer;
        if (!program::beginCommit()) {
            discardAll();
            result.error = program::interruptMessage(program::interruptReceived(), true);
            return result;
        }
        QStringList written;
        for (int i = 0; i < count; ++i) {
            Slot &slot = results[static_cast<size_t>(i)];
            const imagelib::Status committed = slot.staged->commit();
            if (!committed) {
                discardAll();
                result.error = QStringLiteral("image \"%1\" could not be put in place: %2 (already in place: %3)")
                                   .arg(plan.images[i].name, committed.oneLine(),
                                        written.isEmpty() ? QStringLiteral("none") : written.join(QStringLiteral(", ")));
                return result;
            }
            written << plan.images[i].name;
        }
        if (tail) {
            const imagelib::Status completed = tail();
            if (!completed) {
                result.error = completed.oneLine();
                return result;
            }
        }
    }

    result.ok = true;
    for (int i = 0; i < count; ++i) {
        const ImagePlan &image = plan.images[i];
        const StagedImage &staged = *results[static_cast<size_t>(i)].staged;
        ImageResult r = plannedImageResult(plan, image);
        if (plan.keySetOf(image))
            r.keyIndex = staged.keyIndex();
        r.sha256 = staged.sha256();
        r.size = staged.size();
        result.images.append(r);
    }
    result.keySets = anchors;
    return result;
}

} // namespace release
