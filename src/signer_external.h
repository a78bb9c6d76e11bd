// image_signer's external signing: a signing command (-sc), preparing an
// image for signing elsewhere (-dgst) and completing a prepared image with
// its signature (-sig). The option parsing fills ExternalSigning; the run
// driver calls the functions below at the points named in each comment.
#pragma once

#include <QString>

#include <cstdint>

class SignedImage;
class EC_Crypto;

struct ExternalSigning {
    bool hasCommand = false;
    QString command;         // -sc: one value, taken as given
    bool hasDigestOut = false;
    QString digestPath;      // -dgst
    bool hasSignature = false;
    QString signaturePath;   // -sig
    uint32_t keyIndex = 0;   // the signing key's position: -aki for header v2, 0 for v1

    bool signs() const { return hasCommand; }
    bool prepares() const { return hasDigestOut; }
    bool completes() const { return hasSignature; }
    // A -sc or -dgst run: public keys from -pubk, no private key.
    bool usesPublicKeysOnly() const { return hasCommand || hasDigestOut; }
};

// The settings of this run (front-end state, like the other option globals;
// reset by parseCommandLine).
extern ExternalSigning externalSigning;

// "fw.bin" -> "fw_Prepared.bin": the default output of a -dgst run.
QString preparedOutputName(const QString &binaryPath);
// "fw_Prepared.bin" -> "fw_Signed.bin", "fw.bin" -> "fw_Signed.bin": the
// default output of a -sig run.
QString completedOutputName(const QString &binaryPath);

// Driver hook, at the start of runSigning: a -sig run is a run of its own
// (read the prepared image, check it, fill in the signature, write). Ends
// the process.
[[noreturn]] void completePreparedImage(const SignedImage &settings);

// Driver hook, in place of the key-file public keys for a -sc or -dgst run:
// reads the -pubk keys into the image and sets the signing position.
void externalPublicKeys(SignedImage &image, EC_Crypto &ec);

// Driver hook, once the header is laid out, for a -dgst run: checks the
// prepared image, writes it and the digest file, prints the digest. Ends
// the process.
[[noreturn]] void writePreparedImage(SignedImage &image);

// Driver hook, as the signing step of a -sc run: runs the command and puts
// the signature that verifies into image.signature. An empty text on
// success, else the "Error: ..." text to print.
QString signWithCommand(SignedImage &image);
