// The signing run: from the settings of the command line or the prompts to
// one output image file, through the image library. This front end owns the
// console, the refusals that end the process, the token's export files and
// the closing messages; the library builds, signs, checks and stages.

#include "signer.h"
#include "status_text.h"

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

[[noreturn]] void refuse(const QString &message)
{
    signerreport::record().sayError(message);
    exitSign(1);
}

// A library refusal: its messages (a token's reason is in the token's lines
// already), the help when it asks for it, and the end of the run.
[[noreturn]] void refuse(const imagelib::Status &status)
{
    for (const imagelib::Message &m : cli::errorMessages(status))
        signerreport::record().sink().write(m);
    if (status.showHelp)
        ShowHelp();
    exitSign(1);
}

// A refusal once a signer is made: the signer is freed first, so that what
// it holds (a key loaded into a TPM, a token's session) is given back before
// the process ends.
template <typename Reason>
[[noreturn]] void refuseFreeing(std::unique_ptr<imagelib::DigestSigner> &signer, const Reason &reason)
{
    signer.reset();
    refuse(reason);
}

std::optional<uint32_t> given(bool has, uint32_t value)
{
    return has ? std::optional<uint32_t>(value) : std::nullopt;
}

imagelib::ImageSettings settingsOf(const SignedImage &image, const keysource::SourceOptions &token)
{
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
void checkTokenKeys(const SignedImage &image, const keysource::SourceOptions &token)
{
    if (image.headerVersion == 2 && !token.hasActiveKeyIndex)
        refuse(QStringLiteral("Error: Missing active key option for header v2 ! \n"));
    if (token.activeKeyIndex >= token.keyIndexes.size())
        refuse(QStringLiteral("Error: Active key index value is out of range ! \n"));
}

// The export files of a token run: for header version 1 the signing key and
// its hash, for a version 2 authentication header the table hash. They are
// announced where the Parts put them and written only once the image has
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
                failure = QStringLiteral("Error: cannot write %1: %2\n").arg(f.path, reason);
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
                failure = QStringLiteral("Error: cannot write %1: %2\n").arg(files[i].path, reason);
                return false;
            }
        }
        return true;
    }
};

} // namespace

void runSigning(SignedImage &image, keysource::SourceOptions &token)
{
    // A provider that does not load (a TPM that cannot be reached) is said
    // before any question about the output.
    if (!image.providers.isEmpty()) {
        imagelib::Status why;
        if (!imagelib::ProviderSet::load(image.providers, &why))
            refuse(why);
    }
    if (!image.logKeyPath.isEmpty() && image.logDir.isEmpty())
        refuse(QStringLiteral("Error: --log-key names the key of a signing log: give --log <Log_Folder>\n"));
    if (!image.logDir.isEmpty() && externalSigning.prepares())
        refuse(QStringLiteral("Error: --log records a finished image: give it to the run that completes this one "
                              "(-sig)\n"));
    if (externalSigning.completes())
        completePreparedImage(image);
    // An image the policy refuses by its settings alone: refused before
    // anything (even the output's folder) is made.
    SignerPolicy runPolicy = loadSignerPolicy(image.policyPath);
    checkSettingsAgainstPolicy(runPolicy, settingsOf(image, token),
                               imagelib::flagsPlan(image.headerVersion, image.optionFlags));

    // Input size; the image's sizes are 32-bit once the header and the FSBL
    // padding are added.
    const qint64 inputSize = QFileInfo(image.binaryPath).size();
    constexpr qint64 kMaxInput = std::numeric_limits<int32_t>::max() - static_cast<qint64>(layout::v2::kHeaderSize) -
                                 2 * static_cast<qint64>(imagelib::kFsblBlock);
    if (inputSize > kMaxInput)
        refuse(QStringLiteral("Error: binary file is too large: %1\n").arg(image.binaryPath));

    if (outputFileName.isEmpty()) {
        image.outputPath = externalSigning.prepares() ? imagelib::preparedOutputName(image.binaryPath)
                                                      : imagelib::signedOutputName(image.binaryPath);
    } else {
        image.outputPath = outputFileName;
        Status = CreateDirectoryPath(image.outputPath);
        if (!Status)
            refuse(QStringLiteral("Error: enable to create output file path\n"));
    }
    if (!doNotPrompt && !answerYes && QFileInfo::exists(image.outputPath))
        askReplaceOutput(image.outputPath);
    signerreport::noteOutput(image.outputPath);

    imagelib::MessageSink &sink = signerreport::record().sink();
    if (keySource->namesOwnKeys)
        checkTokenKeys(image, token);

    imagelib::ImageRequest request;
    request.inputPath = image.binaryPath;
    request.outputPath = image.outputPath;
    request.settings = settingsOf(image, token);
    addPolicyChecks(runPolicy, request);
    // The report and the log record give the hash of the bytes this run
    // staged, not of what the output path names later.
    request.hashStaged = signerreport::jsonMode() || !image.logDir.isEmpty();
    imagelib::ImagePlan plan;
    const imagelib::Status planned = imagelib::planImage(request.settings, sink, &plan);
    if (!planned)
        refuse(planned);
    image.isUnsigned = plan.isUnsigned;

    const QString outputFolder = QFileInfo(image.outputPath).absolutePath();
    TokenExports exports;
    std::unique_ptr<imagelib::DigestSigner> signer;
    keysource::Values values;
    values.headerVersion = plan.headerVersion;
    values.curveNid = curveNidOf(image.ecdsaAlgorithm);
    values.sink = &sink;
    if (keySource->namesOwnKeys) {
        // The token's keys, announced and exported where the Parts put them.
        checkModuleLibrary(token.modulePath);
        // Opened by the row, which says what it is; the PIN is the password.
        static_cast<imagelib::TokenOptions &>(values) = token;
        values.password = image.password.bytes(); // shared: wiping it wipes the one buffer
        values.position = static_cast<int>(token.activeKeyIndex);
        if (plan.headerVersion == 1) {
            values.keyFound = [&](unsigned long index, const QByteArray &xy) {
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
        request.hashTableLaid = [&](const QVector<QByteArray> &hashTable) {
            const QString path = outputFolder + QLatin1String(kTableHashFileName);
            exports.files.push_back({path, hashtable::calculateTableHashValue(hashTable, hashtable::kEntries)});
            sink.write({MSG_INFO, true, QString(),
                        "Public Keys Hash Hashes file generation : \n  Path : " + path.toLocal8Bit() + "\n\n"});
        };
    } else if (externalSigning.usesPublicKeysOnly() && !plan.isUnsigned) {
        // -sc and -dgst: the keys of -pubk, and no private key.
        values.publicKeys = externalKeySet(image);
        values.position = static_cast<int>(externalSigning.keyIndex);
    } else {
        values.privateKeyFile = image.privateKeyPath;
        values.providers = image.providers;
        values.password = image.password.bytes(); // shared: wiping it wipes the one buffer
        values.publicKeyFiles = image.publicKeyPaths;
        values.checkKeyFile = keyFileProblem;
    }
    values.modulePath = token.modulePath; // a key name's module when it names none
    values.ownOptions = token.ownOptions;
    values.askSecret = askSourceSecret;
    values.command = externalSigning.command;
    values.timeoutSeconds = externalSigning.timeoutSeconds;
    if (externalSigning.prepares() && !plan.isUnsigned) {
        // Laid out with the keys and no signer: the signature field stays zero.
        request.publicKeys = values.publicKeys;
    } else if (keySource->namesOwnKeys || !plan.isUnsigned) {
        imagelib::Status why;
        signer = keySource->make(values, &why);
        if (!signer) {
            wipe(values.password);
            refuse(why);
        }
    }
    // A signer holds what it needs of the secret now, a copy of its own
    // wiped once the key is unlocked; an unsigned image needs none.
    wipe(values.password);
    image.password.clear();

    // The backend says whether it can promise the same signature twice.
    QString whyNot;
    if (image.deterministic && signer && !signer->signDeterministically(&whyNot))
        refuseFreeing(signer, QStringLiteral("Error: --deterministic needs a key file: %1\n").arg(whyNot));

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
        refuseFreeing(signer, made);
    signerreport::noteWritten(staged.check, staged.size, staged.fileSha256);
    // Signed and checked: what the signer holds (a token's PIN, a key loaded
    // into a TPM) goes before anything is committed.
    signer.reset();
    if (externalSigning.prepares()) {
        wipe(image.encryptionKey);
        commitPreparedImage(staged);
    }
    QString failure;
    if (!exports.stage(failure))
        refuseFreeing(signer, failure);
    // The record is in the log before the commit begins; its proof is put in
    // place with the image.
    std::vector<std::unique_ptr<fileio::StagedFile>> proofs;
    if (!image.logDir.isEmpty()) {
        const program::ReadStaged readStaged = [&](uint64_t offset, char *data, size_t length) {
            return staged.readStaged(offset, data, length);
        };
        if (!logStagedImage(image, image.outputPath, staged.fileSha256, staged.size, readStaged,
                            plan.isUnsigned ? QString() : QString::fromLatin1(keySource->id), &proofs, &failure))
            refuseFreeing(signer, failure);
    }
    program::beginCommitOrEndInterrupted();
    if (!commitProofs(proofs, &failure))
        refuseFreeing(signer, failure);
    const imagelib::Status committed = staged.commit();
    if (!committed)
        refuseFreeing(signer, committed);
    if (!exports.commit(failure))
        refuseFreeing(signer, failure);

    MessageOut(image.isUnsigned ? "The headred image file generated successfully: "
                                : "The Signed image file generated successfully: ",
               MSG_SUCCESS);
    MessageOut(image.outputPath + QStringLiteral("\n"), MSG_INFO);

    // Nothing secret outlives the write.
    image.password.clear();
    wipe(image.encryptionKey);

    if (isDumpFile) {
        if (!checkOpenImage(dumpFileName)) {
            ShowHelp();
            exitSign(1);
        }
        decode_file(dumpFileName);
    }
    exitSign(0);
}
