// image_release's signing log step: once every image of the release has
// passed, one record per image is appended to the log under one lock, and
// each image's proof bundle is put beside its output before the images are
// renamed into place.
#pragma once

#include "filewriter.h"
#include "release_plan.h"
#include "release_run.h"

#include <memory>
#include <vector>

namespace release {

// The logging tail of a run of plan (whose logDir is given); the proof
// bundles it writes are held in proofs until the run ends, the log's repairs
// are added to warnings (and printed on standard error).
LoggedTail logRelease(const ReleasePlan &plan, std::vector<std::unique_ptr<fileio::StagedFile>> &proofs,
                      QStringList &warnings);

} // namespace release
