// Signing through an external command: the runner of one command line, and
// the DigestSigner that hands an image digest to such a command and takes
// back the signature it prints.
//
// The command line is the user's, taken exactly as given: it runs through
// /bin/sh -c once, so quotes, pipes and variables mean what they mean in a
// shell. Nothing here prints, exits or keeps state between calls; every
// failure comes back as a Status with its kind and sentence.
#pragma once

#include "digest_signer.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace extcmd {

struct Request {
    QString command;  // run as /bin/sh -c command
    QByteArray input; // the command's standard input, then end of file
    // Added to the caller's environment; a name the caller has already is
    // replaced.
    std::vector<std::pair<QByteArray, QByteArray>> environment;
    // Names taken out of the caller's environment (the variables that hold
    // passwords and PINs of other signers).
    std::vector<QByteArray> withheld;
    // Where the command runs; empty: the caller's folder.
    QString workingFolder;
    // The command's time limit in seconds; 0: none.
    int timeoutSeconds = 0;
    // Standard output beyond this many bytes is refused (the command is
    // ended).
    size_t maxOutput = 4096;
    QString what = QStringLiteral("the signing command"); // for the messages
};

// The time limit of a signing command unless the caller sets one.
constexpr int kDefaultSignTimeout = 300;

// Runs the command once and waits for it. Its standard error is the
// caller's; no other descriptor of the caller reaches it. It runs under a
// keeper process of its own (a child subreaper), in the keeper's process
// group, which gets the terminal's foreground while it runs when the caller
// has it. When the command exits, prints too much or reaches the time limit,
// and when the caller ends in any way, the keeper ends (SIGKILL) everything
// the command started, in any process group or session; run returns only
// once all of it has gone. An interrupt typed on the terminal while the
// group holds it ends the command and is raised in the caller (so its
// handler acts on it) before run fails; SIGINT, SIGTERM or SIGHUP sent by
// the command's own processes to their parent (the keeper) end the command:
// a failure. Its output is read while it runs. Succeeds only when the command
// exited with status 0 and printed between 1 and maxOutput bytes, which land
// in output.
//
// For the tests: when the variable IMAGE_SIGNER_TEST_HANDBACK_GATE names a
// FIFO, run reads it to its end after the command's end, just before it takes
// the terminal back.
imagelib::Status run(const Request &request, QByteArray *output);

} // namespace extcmd

namespace imagelib {

struct CommandSignerSettings {
    QString command;
    int curveNid = 0;      // kNidPrime256v1 or kNidBrainpoolP256t1
    uint32_t keyIndex = 0; // position of the signing key in the key set (0 for header v1)
    QByteArray publicKey;  // X || Y of the key at keyIndex: the signature must verify with it
    // The staged image, complete with a zero signature field, for commands
    // that hash the bytes from offset 0x48 themselves.
    QString imageFile;
    // Folder of the digest file; empty: the system's temporary folder.
    QString scratchFolder;
    // As in extcmd::Request.
    QString workingFolder;
    std::vector<QByteArray> withheld;
    int timeoutSeconds = extcmd::kDefaultSignTimeout;
    // The whole key set the image names, when the signer is to name it
    // (publicKeys); empty when the caller lays out the keys itself. publicKey
    // may stay empty then: it is the key at keyIndex.
    PublicKeySet keySet;
};

// Runs the command with the digest on its standard input and in its
// environment:
//   IMAGE_SIGNER_DIGEST_HEX   64 lower-case hex digits
//   IMAGE_SIGNER_DIGEST_FILE  a file (0600) holding the 32 digest bytes,
//                             removed when signDigest returns (and by the
//                             interrupt cleanup)
//   IMAGE_SIGNER_IMAGE_FILE   a read-only copy of settings.imageFile, or of
//                             the staged image the library names in
//                             imageStaged: a sealed memory file, reached as
//                             /proc/<pid>/fd/<n>, that lives while the
//                             command runs; the staged file itself is never
//                             shown to the command
//   IMAGE_SIGNER_CURVE        prime256v1 or brainpoolP256t1
//   IMAGE_SIGNER_KEY_INDEX    settings.keyIndex
// reads its standard output with sigforms::readSignature and keeps the
// reading that verifies with settings.publicKey. Errors: the command's exit
// status or signal, empty output, output that is no signature (with the
// reason), and "the external signature does not verify with public key N".
class CommandSigner : public DigestSigner {
public:
    explicit CommandSigner(CommandSignerSettings settings) : settings_(std::move(settings)) {}
    Status signDigest(const QByteArray &digest, QByteArray *signature) override;
    // settings.keySet, with keyIndex as the active key.
    Status publicKeys(int curveNid, PublicKeySet *keys) override;
    // The command gets a copy: the staged file is not handed on.
    bool imageStaged(const QString &stagedPath) override
    {
        settings_.imageFile = stagedPath;
        return false;
    }
    bool signDeterministically(QString *why) override
    {
        *why = QStringLiteral("a signing command chooses its own nonce");
        return false;
    }

private:
    CommandSignerSettings settings_;
};

} // namespace imagelib
