// image_signer --policy: an image the policy refuses is never written. The
// settings are checked before anything is written, the signing key as soon
// as it is known, and the staged image in full before it is committed, with
// the checks image_verifier prints.
#pragma once

#include "image_job.h"
#include "policy.h"

#include <QString>

struct SignerRun;

struct SignerPolicy {
    bool active = false;
    policy::Policy rules;
    policy::ImageFacts known; // the settings' facts, once checked
};

// The policy of --policy (path empty: none), or the refusal of one that
// cannot be used (its problems as error lines; the run ends with 1).
SignerPolicy loadSignerPolicy(SignerRun &run, const QString &path);

// Refuses (each failed check as an error line; the run ends with 1) settings
// the policy refuses.
void checkSettingsAgainstPolicy(SignerRun &run, SignerPolicy &policy, const imagelib::ImageSettings &settings,
                                const imagelib::ImagePlan &plan);

// Has the staging of request check the signing key and the staged image
// against the policy; a refusal is the staging's failure.
void addPolicyChecks(const SignerPolicy &policy, imagelib::ImageRequest &request);

// Refuses a prepared image (read before it is completed: every fact but its
// signature is final) that the policy of path refuses.
void checkPreparedAgainstPolicy(SignerRun &run, const QString &path, const imagecheck::Report &prepared);
