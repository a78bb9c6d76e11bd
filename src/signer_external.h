// image_signer's external signing: a signing command (-sc), preparing an
// image for signing elsewhere (-dgst) and completing a prepared image with
// its signature (-sig). The option parsing fills the run's ExternalSigning;
// the run driver chooses the run's signer with the functions below, and the
// image library does the rest.
#pragma once

#include "digest_signer.h"
#include "external_command.h"

#include <QString>

#include <cstdint>
#include <memory>

struct SignerRun;
namespace imagelib {
class StagedImage;
}

struct ExternalSigning {
    bool hasCommand = false;
    QString command;         // -sc: one value, taken as given
    bool hasDigestOut = false;
    QString digestPath;      // -dgst
    bool hasSignature = false;
    QString signaturePath;   // -sig
    uint32_t keyIndex = 0;   // the signing key's position: -aki for header v2, 0 for v1
    bool hasTimeout = false;
    int timeoutSeconds = extcmd::kDefaultSignTimeout; // --sign-timeout; 0: none

    bool signs() const { return hasCommand; }
    bool prepares() const { return hasDigestOut; }
    bool completes() const { return hasSignature; }
    // A -sc or -dgst run: public keys from -pubk, no private key.
    bool usesPublicKeysOnly() const { return hasCommand || hasDigestOut; }
};

// A -sig run, at the start of runSigning: a run of its own (read the
// prepared image, check it, fill in the signature, check and write the
// result, streaming). Returns once the completed image is in place.
void completePreparedImage(SignerRun &run);

// The -pubk keys of a -sc or -dgst run on the run's curve (the first key for
// header version 1, all of them for version 2), the signing position active.
// Refuses the run on an unreadable key.
imagelib::PublicKeySet externalKeySet(SignerRun &run);

// The end of a -dgst run, once the prepared image is staged and checked:
// writes the digest file beside it and commits both; the result then holds
// the digest.
void commitPreparedImage(SignerRun &run, imagelib::StagedImage &staged);
