// The signing run: from the settings of the command line or the prompts to
// one output image file, through the image library. This front end owns the
// console, the refusals that end the process, the token's export files and
// the closing messages; the library builds, signs, checks and stages.

#include "signer.h"
#include "status_text.h"
#include "source_text.h"

#include "crypto.h"
#include "filewriter.h"
#include "hash_table.h"
#include "header_dump.h"
#include "image_job.h"
#include "image_layout.h"
#include "interrupt_cleanup.h"
#include "key_source.h"
#include "message_sink.h"
#include "provider_keys.h"
#include "signedImage.h"
#include "signer_external.h"
#include "signer_policy.h"
#include "signer_log.h"
#include "signer_report.h"

#include <QDir>
#include <QFileInfo>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

const char kTableHashFileName[] = "/pkcsPublicKeysHashHashes.bin";

// A refusal once a signer is made: the signer is freed first, so that what
// it holds (a key loaded into a TPM, a token's session) is given back before
// the process ends.
template <typename Reason>
[[noreturn]] void refuseFreeing(SignerRun &run, std::unique_ptr<imagelib::DigestSigner> &signer, const Reason &reason)
{
    signer.reset();
    refuse(run, reason);
}

std::optional<uint32_t> given(bool has, uint32_t value)
{
    return has ? std::optional<uint32_t>(value) : std::nullopt;
}

imagelib::ImageSettings settingsOf(const SignerSettings &run, const keysource::SourceOptions &token)
{
    const SignedImage &image = run.image;
    const keysource::KeySource *keySource = run.keySource;
    imagelib::ImageSettings s;
    s.headerVersion = image.headerVersion;
    s.optionFlags = image.optionFlags;
    s.ecdsaAlgorithm = image.ecdsaAlgorithm;
    s.entryPoint = given(image.hasEntryPoint, image.entryPoint);
    s.loadAddress = given(image.hasLoadAddress, image.loadAddress);
    s.imageVersion = given(image.hasImageVersion, image.imageVersion);
    s.binaryType = given(image.hasBinaryType, image.binaryType);
    s.derivationConstant = given(image.hasDerivationConstant, image.derivationConstant);
    s.deterministic = image.deterministic;
    if (image.hasEncryptionKey)
        s.fsblSecret = image.encryptionKey;
    // A source that names its own keys has one per key index.
    s.numberOfKeys = !keySource->namesOwnKeys ? image.numberOfKeys
                     : image.headerVersion == 2 ? static_cast<int>(token.keyIndexes.size())
                                                : 1;
    s.requireEightKeys = keySource->needsEightKeys;
    return s;
}

// The token run's checks of its key indexes, before anything else is said.
void checkTokenKeys(SignerRun &run, const keysource::SourceOptions &token)
{
    if (run.settings.image.headerVersion == 2 && !token.hasActiveKeyIndex)
        refuse(run, QStringLiteral("Missing active key option for header v2 ! "));
    if (token.activeKeyIndex >= token.keyIndexes.size())
        refuse(run, QStringLiteral("Active key index value is out of range ! "));
}

// The export files of a token run: for header version 1 the signing key and
// its hash, for a version 2 authentication header the table hash. They are
// announced among the run's lines and written only once the image has
// passed its check, together with it.
struct TokenExports {
    struct File {
        QString path;
        QByteArray data;
    };
    std::vector<File> files;
    std::vector<std::unique_ptr<fileio::StagedFile>> staged;

    bool stage(QString &failure)
    {
        for (const File &f : files) {
            staged.push_back(std::make_unique<fileio::StagedFile>());
            QString reason;
            if (!staged.back()->stage(f.path, f.data, fileio::kPublicFileMode, &reason)) {
                failure = QStringLiteral("cannot write %1: %2").arg(f.path, reason);
                return false;
            }
        }
        return true;
    }
    bool commit(QString &failure)
    {
        for (size_t i = 0; i < staged.size(); ++i) {
            QString reason;
            if (!staged[i]->commit(&reason)) {
                failure = QStringLiteral("cannot write %1: %2").arg(files[i].path, reason);
                return false;
            }
        }
        return true;
    }
};

// A provider that does not load (a TPM that cannot be reached) is said
// before any question about the output; so are the log options that go
// with no run.
void checkBeforeAnyRun(SignerRun &run)
{
    const SignedImage &image = run.settings.image;
    if (!image.providers.isEmpty()) {
        imagelib::Status why;
        if (!imagelib::ProviderSet::load(image.providers, &why))
            refuse(run, why);
    }
    if (!image.logKeyPath.isEmpty() && image.logDir.isEmpty())
        refuse(run, QStringLiteral("--log-key names the key of a signing log: give --log <Log_Folder>"));
    if (!image.logDir.isEmpty() && run.settings.external.prepares())
        refuse(run, QStringLiteral("--log records a finished image: give it to the run that completes this "
                                   "one (-sig)"));
}

// Settings the policy refuses by themselves are refused before anything,
// even the output's folder, is made; so is an input too large for an image.
SignerPolicy checkBeforeOutput(SignerRun &run, const keysource::SourceOptions &token)
{
    const SignedImage &image = run.settings.image;
    SignerPolicy runPolicy = loadSignerPolicy(run, image.policyPath);
    checkSettingsAgainstPolicy(run, runPolicy, settingsOf(run.settings, token),
                               imagelib::flagsPlan(image.headerVersion, image.optionFlags));

    // Input size; the image's sizes are 32-bit once the header and the FSBL
    // padding are added.
    const qint64 inputSize = QFileInfo(image.binaryPath).size();
    constexpr qint64 kMaxInput = std::numeric_limits<int32_t>::max() - static_cast<qint64>(layout::v2::kHeaderSize) -
                                 2 * static_cast<qint64>(imagelib::kFsblBlock);
    if (inputSize > kMaxInput)
        refuse(run, QStringLiteral("binary file is too large: %1").arg(image.binaryPath));
    return runPolicy;
}

// The token's keys of a run whose source names its own: opened by the row,
// which says what it is, announced as the keys are read and exported with
// the image.
void tokenValues(SignerRun &run, keysource::SourceOptions &token, const imagelib::ImagePlan &plan, imagelib::ImageRequest &request,
                 TokenExports &exports, keysource::Values &values)
{
    SignedImage &image = run.settings.image;
    imagelib::MessageSink &sink = run.result.record.sink();
    const QString outputFolder = QFileInfo(image.outputPath).absolutePath();
    checkModuleLibrary(run, token.modulePath);
    // The PIN is the password; the row opens the token with it.
    static_cast<imagelib::TokenOptions &>(values) = token;
    values.password = image.password.bytes(); // shared: wiping it wipes the one buffer
    values.position = static_cast<int>(token.activeKeyIndex);
    if (plan.headerVersion == 1) {
        values.keyFound = [&exports, &sink, outputFolder](unsigned long index, const QByteArray &xy) {
            const QDir folder(outputFolder);
            const QString idText = keyIndexHex(index);
            const QString keyPath = folder.absoluteFilePath("pkcsPublicKey0x" + idText + ".bin");
            const QString hashPath = folder.absoluteFilePath("pkcsHashPublicKey0x" + idText + ".bin");
            exports.files.push_back({keyPath, xy});
            exports.files.push_back({hashPath, sha256(xy)});
            sink.line("Export files : ");
            sink.line("  Public key      : " + keyPath);
            sink.line("  Hash public key : " + hashPath + "\n");
        };
    }
    request.hashTableLaid = [&exports, &sink, outputFolder](const QVector<QByteArray> &hashTable) {
        const QString path = outputFolder + QLatin1String(kTableHashFileName);
        exports.files.push_back({path, hashtable::calculateTableHashValue(hashTable, hashtable::kEntries)});
        sink.write({MSG_INFO, true, QString(),
                    "Public Keys Hash Hashes file generation : \n  Path : " + path.toLocal8Bit() + "\n\n"});
    };
}

// The signer of the run, by its key source; none for an unsigned image or
// a prepared one, which is laid out with the keys and no signer (the
// signature field stays zero).
std::unique_ptr<imagelib::DigestSigner> makeSigner(SignerRun &run, keysource::SourceOptions &token, const imagelib::ImagePlan &plan,
                                                   imagelib::ImageRequest &request, TokenExports &exports)
{
    SignerSettings &s = run.settings;
    SignedImage &image = s.image;
    const keysource::KeySource &source = *s.keySource;
    keysource::Values values;
    values.headerVersion = plan.headerVersion;
    values.curveNid = curveNidOf(image.ecdsaAlgorithm);
    values.sink = &run.result.record.sink();
    values.observer = cli::sourcePrinter(run.result.record.sink());
    if (source.namesOwnKeys) {
        tokenValues(run, token, plan, request, exports, values);
    } else if (s.external.usesPublicKeysOnly() && !plan.isUnsigned) {
        // -sc and -dgst: the keys of -pubk, and no private key.
        values.publicKeys = externalKeySet(run);
        values.position = static_cast<int>(s.external.keyIndex);
    } else {
        values.privateKeyFile = image.privateKeyPath;
        values.providers = image.providers;
        values.password = image.password.bytes(); // shared: wiping it wipes the one buffer
        values.publicKeyFiles = image.publicKeyPaths;
        values.checkKeyFile = keyFileProblem;
    }
    values.modulePath = token.modulePath; // a key name's module when it names none
    values.ownOptions = token.ownOptions;
    values.askSecret = [&s](const QString &prompt, QByteArray *secret) { return askSourceSecret(s, prompt, secret); };
    values.command = s.external.command;
    values.timeoutSeconds = s.external.timeoutSeconds;
    std::unique_ptr<imagelib::DigestSigner> signer;
    if (s.external.prepares() && !plan.isUnsigned) {
        request.publicKeys = values.publicKeys;
    } else if (source.namesOwnKeys || !plan.isUnsigned) {
        imagelib::Status why;
        signer = source.make(values, &why);
        if (!signer) {
            wipe(values.password);
            refuse(run, why);
        }
    }
    // A signer holds what it needs of the secret now, a copy of its own
    // wiped once the key is unlocked; an unsigned image needs none.
    wipe(values.password);
    image.password.clear();

    // The backend says whether it can promise the same signature twice.
    QString whyNot;
    if (image.deterministic && signer && !signer->signDeterministically(&whyNot))
        refuseFreeing(run, signer, QStringLiteral("--deterministic needs a key file: %1").arg(whyNot));
    return signer;
}

// The staged image put in place with its log record's proof and the
// token's export files; the signer is given back before anything is
// committed.
void commitImage(SignerRun &run, imagelib::StagedImage &staged, const imagelib::ImagePlan &plan,
                 TokenExports &exports)
{
    const SignedImage &image = run.settings.image;
    QString failure;
    if (!exports.stage(failure))
        refuse(run, failure);
    // The record is in the log before the commit begins; its proof is put in
    // place with the image.
    std::vector<std::unique_ptr<fileio::StagedFile>> proofs;
    if (!image.logDir.isEmpty()) {
        const program::ReadStaged readStaged = [&](uint64_t offset, char *data, size_t length) {
            return staged.readStaged(offset, data, length);
        };
        if (!logStagedImage(run, image.outputPath, staged.fileSha256, staged.size, readStaged,
                            plan.isUnsigned ? QString() : QString::fromLatin1(run.settings.keySource->id), &proofs,
                            &failure))
            refuse(run, failure);
    }
    program::beginCommitOrEndInterrupted();
    if (!commitProofs(proofs, &failure))
        refuse(run, failure);
    const imagelib::Status committed = staged.commit();
    if (!committed)
        refuse(run, committed);
    if (!exports.commit(failure))
        refuse(run, failure);
}

} // namespace

void dumpIfAsked(SignerRun &run)
{
    if (!run.settings.isDumpFile)
        return;
    if (!checkOpenImage(run, run.settings.dumpFileName))
        refuseShowingHelp();
    decode_file(run.settings.dumpFileName, run.result.record.sink());
}

void runSigning(SignerRun &run, keysource::SourceOptions &token)
{
    SignerSettings &s = run.settings;
    SignedImage &image = s.image;
    checkBeforeAnyRun(run);
    if (s.external.completes()) {
        completePreparedImage(run);
        return;
    }
    SignerPolicy runPolicy = checkBeforeOutput(run, token);
    image.outputPath = settleOutputPath(run, s.external.prepares() ? imagelib::preparedOutputName(image.binaryPath)
                                                                   : imagelib::signedOutputName(image.binaryPath));

    imagelib::MessageSink &sink = run.result.record.sink();
    if (s.keySource->namesOwnKeys)
        checkTokenKeys(run, token);

    imagelib::ImageRequest request;
    request.inputPath = image.binaryPath;
    request.outputPath = image.outputPath;
    request.settings = settingsOf(s, token);
    addPolicyChecks(runPolicy, request);
    // The report and the log record give the hash of the bytes this run
    // staged, not of what the output path names later.
    request.hashStaged = s.json || !image.logDir.isEmpty();
    imagelib::ImagePlan plan;
    const imagelib::Status planned = imagelib::planImage(request.settings, sink, &plan);
    if (!planned)
        refuse(run, planned);
    image.isUnsigned = plan.isUnsigned;
    run.result.isUnsigned = plan.isUnsigned;

    TokenExports exports;
    std::unique_ptr<imagelib::DigestSigner> signer = makeSigner(run, token, plan, request, exports);
    imagelib::StagedImage staged;
    const imagelib::Status made = imagelib::stageImage(request, plan, signer.get(), sink, &staged);
    wipe(request.settings.fsblSecret);
    // A failure that an interrupt caused (one that a signing command's group
    // took from the terminal and passed on) ends the run as interrupted: the
    // signal, not what it cut short, is the run's result.
    if (!made && program::noteArrivedInterrupts() != 0) {
        signer.reset();
        program::endInterruptedRun();
    }
    if (!made)
        refuseFreeing(run, signer, made);
    run.result.written = WrittenImage{staged.check, staged.size, staged.fileSha256};
    // Signed and checked: what the signer holds (a token's PIN, a key loaded
    // into a TPM) goes before anything is committed.
    signer.reset();
    // Nothing secret outlives the write.
    image.password.clear();
    wipe(image.encryptionKey);
    if (s.external.prepares())
        commitPreparedImage(run, staged);
    else
        commitImage(run, staged, plan, exports);
}
