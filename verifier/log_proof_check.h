// The signing log's checks of an image: its proof bundle names the image,
// proves its record in the log's tree, and carries a checkpoint the log's
// verifier key signed.
#pragma once

#include "image_check.h"

#include <QByteArray>

#include <vector>

namespace logcheck {

// The check lines "log record", "log inclusion" and "log checkpoint" for an
// image whose SHA-256 (raw; empty when it could not be read) is imageSha256.
std::vector<imagecheck::Check> checkLogProof(const QByteArray &bundleJson, const QByteArray &verifierKey,
                                             const QByteArray &imageSha256);

} // namespace logcheck
