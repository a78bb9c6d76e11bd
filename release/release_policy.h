// A release under a policy of what may be flashed: the manifest's
// policy = "..." or --policy. The plan's values are checked before anything
// is built, each refusal at the manifest's line and column of the value the
// policy refuses; every built image is checked again, in full, before the
// release is committed.
#pragma once

#include "policy.h"
#include "release_plan.h"

#include <QString>
#include <QVector>

namespace release {

// The policy file of the run: commandLine when given (it wins), else the
// manifest's; empty: none.
QString policyPathOf(const ReleasePlan &plan, const QString &commandLine);

// Reads the policy at path; false with its problems appended: at the
// policy's own lines and columns, or, for a file that cannot be read, at the
// manifest's policy value when the path is the manifest's (display).
bool loadReleasePolicy(const QString &path, const ReleasePlan &plan, const QString &display, policy::Policy *out,
                       QVector<Problem> &problems);

// The planned values of every image against the policy: its settings, and
// its key set's keys where they are known (the signing position settled).
// Appends one problem per broken rule, at the manifest's value.
void checkPlanAgainstPolicy(const ReleasePlan &plan, const policy::Policy &rules, const QString &display,
                            QVector<Problem> &problems);

// The checks of one built image (its report read back from the staged file)
// against the policy: the refusal names the image and every broken rule.
imagelib::Status checkBuiltImage(const policy::Policy &rules, const ImagePlan &image,
                                 const imagecheck::Report &report);

} // namespace release
