// The checks of a release attestation against one image: the DSSE
// envelope's signature by the attestation key, the in-toto statement's type
// and predicate type, and the image among the statement's subjects by
// SHA-256. Each result is a check of the image report (image_check.h), so it
// is printed, counted and summarised like the image's own.
#pragma once

#include "image_check.h"

#include <QByteArray>

#include <vector>

namespace attestcheck {

// The names of the checks, in the order they are reported.
constexpr char kSignature[] = "attestation signature";
constexpr char kStatement[] = "attestation statement";
constexpr char kSubject[] = "attestation subject";

// text: the attestation file, JSON Lines of DSSE envelopes (every line is
// one, each must be signed with the key and hold a release's statement).
// imageSha256: of the whole image file. keyXY / curveNid: the key the
// envelopes must be signed with (64-byte X || Y on P-256 or brainpoolP256t1); empty when
// there is none, with noKeyReason saying why. Always three checks; a file
// that is no attestation fails all three. Until the signature check passes,
// the statement and subject checks are not judged (n/a, and nothing of the
// statement in their details); until the statement check passes, the
// subject is not judged.
std::vector<imagecheck::Check> checkAttestation(const QByteArray &text, const QByteArray &imageSha256,
                                                const QByteArray &keyXY, int curveNid,
                                                const std::string &noKeyReason);

} // namespace attestcheck
