// The key file source: an encrypted PEM private key and the public key files
// it is matched against (imagelib::KeyFileSigner).
#include "crypto.h"
#include "ec_crypto.h"
#include "key_file_signer.h"
#include "key_source.h"

namespace keysource {

namespace {

// Only hands the paths, password and checks over to the signer. A null sink is refused here
// because the constructor call below dereferences it, and the caller then gets a null pointer with
// the reason in *why.
std::unique_ptr<imagelib::DigestSigner> makeKeyFileSigner(const Values &v, imagelib::Status *why)
{
    if (v.sink == nullptr) {
        *why = imagelib::Status::fail(imagelib::FailureKind::Internal,
                                      QStringLiteral("a key file signer needs a sink for its messages"));
        return nullptr;
    }
    return std::make_unique<imagelib::KeyFileSigner>(v.privateKeyFile, v.password, v.publicKeyFiles, *v.sink,
                                                     v.checkKeyFile);
}

// Decrypts the private key once and settles its position: the public key it
// matches, which must be the given one when there is one.
RunSigner openKeyFile(const Values &v)
{
    using Problem = imagelib::UnlockedKeyFile::Problem;
    RunSigner run;
    run.at = RunSigner::At::File;
    // The unlocking also matches the key against the set's public keys, so key.position below is
    // an index into v.publicKeys.keys.
    imagelib::UnlockedKeyFile key =
        imagelib::unlockKeyFile(v.privateKeyFile, v.password, v.curveNid, v.publicKeys.keys);
    QString error;
    // Each problem sets its own message, and error stays empty only when the key was unlocked and
    // matched. The switch has no default, so a new Problem value needs a case here or it would
    // pass as success.
    switch (key.problem) {
    case Problem::None:
        break;
    case Problem::Unreadable:
        error = QStringLiteral("cannot read %1: %2").arg(v.privateKeyFile, key.why);
        break;
    case Problem::TooLarge:
        error = QStringLiteral("%1 is too large for a key file").arg(v.privateKeyFile);
        break;
    case Problem::NotDecrypted:
        error = QStringLiteral("cannot decrypt the private key %1 of key set \"%2\": wrong password or not an "
                               "encrypted PEM private key")
                    .arg(v.privateKeyFile, v.keySetName);
        break;
    case Problem::WrongCurve:
        error = QStringLiteral("the private key %1 of key set \"%2\" is not a key on %3")
                    .arg(v.privateKeyFile, v.keySetName, QLatin1String(curveGroupName(v.curveNid)));
        break;
    case Problem::NoMatch:
        error = QStringLiteral("the private key %1 of key set \"%2\" matches none of its public keys")
                    .arg(v.privateKeyFile, v.keySetName);
        break;
    }
    // A negative v.position means no index was given, and whichever key matched is accepted. With
    // v.position 2 and a match at 0, the run fails with "matches public key 0, but active_keyindex
    // is 2". An error already set is kept, as key.position has meaning only after a match.
    if (error.isEmpty() && v.position >= 0 && v.position != key.position)
        error = QStringLiteral("the private key of key set \"%1\" matches public key %2, but active_keyindex is %3")
                    .arg(v.keySetName)
                    .arg(key.position)
                    .arg(v.position);
    // A failed run goes back with its status set but without signer or keys, so the status must be
    // looked at first.
    if (!error.isEmpty()) {
        run.status = imagelib::Status::fail(imagelib::FailureKind::Key, error, v.keySetName);
        return run;
    }
    // The active index is the position found by matching, not v.position, which may be negative.
    // answerFor has to come before the move, which leaves key.signer empty.
    run.keys.keys = v.publicKeys.keys;
    run.keys.active = key.position;
    key.signer->answerFor(v.curveNid, run.keys);
    run.signer = std::move(key.signer);
    return run;
}

} // namespace

// A constexpr object at namespace scope has internal linkage by default. This declaration gives
// the row external linkage, so that the table in key_sources.cpp can refer to it.
extern const KeySource kKeyFile;
constexpr KeySource kKeyFile = [] {
    KeySource row;
    row.name = "key file";
    row.id = "key_file";
    // The provider row has this manifest key too. This row sets no ownsKeyName, which is how
    // byManifestKey tells the two apart.
    row.manifestKey = "private_key";
    row.choosingOptions = {"-prvk", "--private-key"};
    row.secretName = "password";
    row.takesOptions = {"-pwd"};
    row.optionChecks = {{
        {OptionCheck::Needs, "-bin", "Image file path is mandatory\n"},
        {OptionCheck::Needs, "-pubk", "Public key file path input is mandatory\n"},
        {OptionCheck::Needs, "-prvk", "Private key file path input is mandatory\n"},
        {OptionCheck::Needs, "-pwd", "Password is mandatory\n"},
        {OptionCheck::HeaderFields, nullptr, nullptr},
    }};
    row.headsMissingOptions = true;
    row.needsEightKeys = true;
    // openKeyFile finds the position by matching the private key with the public ones, so a key
    // set may leave out its index.
    row.findsOwnPosition = true;
    row.attestedKind = "key_file";
    row.setKeys = {"public_key", "password_env", "password_file"};
    row.secretKeys = {"password_env", "password_file"};
    row.takenBy = "a key set with a private_key";
    row.fileWhat = "private key of key set \"%1\"";
    row.fileEndings = {".pem", ".PEM"};
    row.fileOnlyForBuild = true;
    row.make = makeKeyFileSigner;
    row.openForRun = openKeyFile;
    return row;
}();

} // namespace keysource
