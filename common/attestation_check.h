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

// text: the attestation file (a DSSE envelope, the first line of a JSON
// Lines file). imageSha256: of the whole image file. keyXY / curveNid: the
// key the envelope must be signed with (64-byte X || Y on P-256 or brainpoolP256t1);
// empty when there is none, with noKeyReason saying why. Always three
// checks; a file that is no envelope fails all three.
std::vector<imagecheck::Check> checkAttestation(const QByteArray &text, const QByteArray &imageSha256,
                                                const QByteArray &keyXY, int curveNid,
                                                const std::string &noKeyReason);

} // namespace attestcheck
