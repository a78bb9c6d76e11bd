// libFuzzer target: the signing log's readers of a checkpoint (a signed
// note), a verifier key and a proof bundle. Beyond the sanitizers' own checks
// it traps when a checkpoint that was read does not sign the body it was
// read with, when a verifier key does not read back from its own text, when
// a bundle that was read does not come back unchanged from its own JSON
// form, and when a bundle passes its checks under a key that did not sign it.
#include "signing_log.h"

#include <QByteArray>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A key no input can have signed with: its private half is not known.
const signlog::VerifierKey &strangerKey()
{
    static const signlog::VerifierKey key = [] {
        signlog::VerifierKey k;
        k.name = QStringLiteral("example.com/fuzz");
        k.publicKey = QByteArray(32, '\x5a');
        k.keyHash = signlog::keyHashOf(k.name, k.publicKey);
        return k;
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    QString why;

    signlog::Checkpoint checkpoint;
    if (signlog::parseCheckpoint(input, &checkpoint, &why)) {
        require(checkpoint.root.size() == signlog::kHashSize && !checkpoint.signatures.empty());
        require(input.startsWith(checkpoint.body) && checkpoint.size >= 0);
        require(!signlog::checkCheckpointSignature(checkpoint, strangerKey(), &why));
    }

    signlog::VerifierKey key;
    if (signlog::parseVerifierKey(input, &key, &why)) {
        // The key's own text (its hash in lower case) reads back as the same key.
        signlog::VerifierKey again;
        require(signlog::parseVerifierKey(signlog::verifierKeyText(key.name, key.publicKey), &again, &why));
        require(again.name == key.name && again.keyHash == key.keyHash && again.publicKey == key.publicKey);
    }

    signlog::ProofBundle bundle;
    if (signlog::parseProofBundle(input, &bundle, &why)) {
        signlog::ProofBundle again;
        require(signlog::parseProofBundle(signlog::proofBundleJson(bundle), &again, &why));
        require(again.record == bundle.record && again.checkpoint == bundle.checkpoint &&
                again.index == bundle.index && again.inclusionProof == bundle.inclusionProof);
        const signlog::ProofVerdict verdict =
            signlog::checkProofBundle(bundle, QByteArray(64, '0'), strangerKey());
        require(!verdict.checkpoint.ok && !verdict.ok());
    }
    return 0;
}
