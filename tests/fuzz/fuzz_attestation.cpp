// libFuzzer target: image_verifier's reader and checks of a release
// attestation (a DSSE envelope holding an in-toto statement). Beyond the
// sanitizers' own checks it traps when the checks are not the three named
// ones, when an envelope that was read does not come back unchanged from its
// own JSON form, and when a check passes for an input that is no envelope.
#include "attestation_check.h"
#include "dsse.h"

#include <QByteArray>

#include <cstring>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A fixed P-256 point (the RFC 6979 A.2.5 key), so that the signature check
// runs its verification for every input that is an envelope.
const QByteArray &key()
{
    static const QByteArray xy = QByteArray::fromHex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                                                     "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    return xy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QByteArray imageSha = QByteArray::fromHex("000deaebf850de4da05cc8957f2a3787a3a3b05208c09aeb61c04bc195fb1a0c");
    const std::vector<imagecheck::Check> checks = attestcheck::checkAttestation(text, imageSha, key(), 415, "no key");
    require(checks.size() == 3);
    require(checks[0].name == attestcheck::kSignature && checks[1].name == attestcheck::kStatement &&
            checks[2].name == attestcheck::kSubject);

    dsse::Envelope envelope;
    QString why;
    const bool read = dsse::readEnvelope(text, &envelope, &why);
    require(read == why.isEmpty());
    if (!read) {
        for (const imagecheck::Check &c : checks)
            require(c.verdict == imagecheck::Verdict::Fail);
        return 0;
    }
    dsse::Envelope again;
    require(dsse::readEnvelope(dsse::envelopeLine(envelope), &again, &why));
    require(again.payloadType == envelope.payloadType && again.payload == envelope.payload &&
            again.signatures.size() == envelope.signatures.size());
    for (int i = 0; i < envelope.signatures.size(); ++i)
        require(again.signatures[i].keyId == envelope.signatures[i].keyId &&
                again.signatures[i].sig == envelope.signatures[i].sig);
    return 0;
}
