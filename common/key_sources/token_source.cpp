// The PKCS#11 token source: keys named by their key indexes, signing in the
// token (TokenSigner). The caller opens the token (token_signer.h's steps).
#include "key_source.h"
#include "token_signer.h"

namespace keysource {

namespace {

std::unique_ptr<imagelib::DigestSigner> makeTokenSigner(const Values &v, imagelib::Status *why)
{
    if (v.token == nullptr) {
        *why = imagelib::Status::failure(QStringLiteral("Error: no token is open for the PKCS#11 key source\n"));
        return nullptr;
    }
    const TokenKeyChoice keys = chooseTokenKeys(v.headerVersion, v.keyIndexes, v.position);
    if (keys.keyIndexes.empty()) {
        *why = imagelib::Status::failure(QStringLiteral("Error: Active key index value is out of range ! \n"));
        return nullptr;
    }
    return std::make_unique<TokenSigner>(*v.token, keys.keyIndexes, keys.active, v.keyFound);
}

} // namespace

extern const KeySource kToken;
const KeySource kToken = {
    "PKCS#11 token", "token", "module", {"-m", "--module", "-ki", "--key-index"}, "PIN",
    /*namesOwnKeys*/ true,
    /*needsEightKeys*/ false,
    /*signsOneAtATime*/ true,
    /*signerPerImage*/ false,
    /*findsOwnPosition*/ false,
    /*choosesOwnNonce*/ true,
    /*nonceReason*/ "a token chooses its own nonce",
    /*attestedKind*/ "token",
    makeTokenSigner,
};

} // namespace keysource
