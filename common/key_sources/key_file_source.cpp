// The key file source: an encrypted PEM private key and the public key files
// it is matched against (imagelib::KeyFileSigner).
#include "key_file_signer.h"
#include "key_source.h"

namespace keysource {

namespace {

std::unique_ptr<imagelib::DigestSigner> makeKeyFileSigner(const Values &v, imagelib::Status *why)
{
    if (v.sink == nullptr) {
        *why = imagelib::Status::failure(QStringLiteral("Error: a key file signer needs a sink for its messages\n"));
        return nullptr;
    }
    return std::make_unique<imagelib::KeyFileSigner>(v.privateKeyFile, v.password, v.publicKeyFiles, *v.sink,
                                                     v.checkKeyFile);
}

} // namespace

extern const KeySource kKeyFile;
const KeySource kKeyFile = {
    "key file", "key_file", "private_key", {"-prvk", "--private-key"}, "password",
    /*namesOwnKeys*/ false,
    /*needsEightKeys*/ true,
    /*signsOneAtATime*/ false,
    /*signerPerImage*/ false,
    /*findsOwnPosition*/ true,
    /*choosesOwnNonce*/ false,
    /*nonceReason*/ nullptr,
    /*attestedKind*/ "key_file",
    makeKeyFileSigner,
};

} // namespace keysource
