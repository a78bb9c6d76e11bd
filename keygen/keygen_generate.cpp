// Generation of one key pair, or of a numbered key set with the hash of its
// public keys hash table.

#include "keygen.h"
#include "keygen_report.h"

#include "anchor_header.h"

#include "console.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "file_identity.h"
#include "filewriter.h"
#include "hash_table.h"
#include "interrupt.h"
#include "interrupt_cleanup.h"
#include "leftovers.h"
#include "messages.h"
#include "key_source.h"
#include "provider_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include <unistd.h>

#include <openssl/evp.h>

namespace {

// The files of one key pair of the run.
struct KeyPairFiles {
    QString privatePath; // empty for a token's key
    QString publicPath;
    QString hashFilePath;
};

// "privateKey.pem" with index 3 gives "privateKey03.pem".
QString numberedPath(const QString &path, int index)
{
    const int at = qMax(0, path.size() - 4);
    return QString(path).insert(at, QStringLiteral("%1").arg(index, 2, 10, QLatin1Char('0')));
}

KeyPairFiles numberedFiles(const KeygenSettings &s, int index)
{
    return {numberedPath(s.privateKeyPath, index), numberedPath(s.publicKeyPath, index),
            numberedPath(s.hashPath, index).replace(QLatin1String("hash"), QLatin1String("Hash"))};
}

QString tableHashPath(const KeygenSettings &s)
{
    return QString(s.hashPath).replace(QLatin1String("publicKeyhash"), QLatin1String("publicKeysHashHashes"));
}

// The files of the run's key pairs, in order: the one key pair, or the
// pairs of a numbered set.
QVector<KeyPairFiles> runKeyFiles(const KeygenSettings &s)
{
    if (!s.isKeyNumberCommand)
        return {{s.privateKeyPath, s.publicKeyPath, s.hashPath}};
    QVector<KeyPairFiles> files;
    for (int i = 0; i < s.numberKeys; ++i)
        files.append(numberedFiles(s, i));
    return files;
}

// The table hash of a set's public keys (X || Y each): SHA-256 over the
// first keys entries of its hash table.
QByteArray tableHashOf(uint32_t algorithm, const QVector<QByteArray> &xys)
{
    return hashtable::calculateTableHashValue(hashtable::createHashTable(algorithm, xys), xys.size());
}

// An error said in parts, as it has always been printed: its lead, its
// subject and the line break, each a message of its own.
void errorInParts(KeygenResult &result, const QString &lead, const QString &subject)
{
    result.record.sayErrorStart(lead);
    result.record.sayErrorMore(subject);
    result.record.sayErrorMore(QStringLiteral("\n"));
}

// Every file of a key pair must be in place once its generation reported
// success: false after the error is said.
bool checkKeyFiles(KeygenResult &result, const GeneratedKey &key)
{
    const char *missing = nullptr;
    if (!QFile::exists(key.privateKey))
        missing = "private key file path does not exist";
    else if (!QFile::exists(key.publicKeyFile))
        missing = "public key file path does not exist";
    else if (!QFile::exists(key.hashFile))
        missing = "public hash key file path does not exist";
    if (missing)
        result.record.sayErrorLine(QString::fromLatin1(missing));
    return missing == nullptr;
}

// Says that the generation failed: the run's status, 1.
int failedToGenerate(KeygenResult &result)
{
    result.record.sayErrorLine(QStringLiteral("An error occured while generating key files"));
    return 1;
}

// The same, ending the run at once: inside a step that an interrupt waits
// for, so that the interrupt finds the run's own result given.
[[noreturn]] void generationFailed(KeygenResult &result)
{
    exitKeyGen(failedToGenerate(result));
}

// The files of the run, staged (written and flushed under temporary names)
// until every one of them is complete; only then are they put in place, so
// that a failure or an interrupt leaves every earlier file as it was and a
// new private key never sits beside an old public key.
class RunFiles {
public:
    explicit RunFiles(KeygenResult &result) : result_(result) {}

    // Stages the data for path; on failure keeps the reason for
    // printFailure() and returns false.
    bool stage(const QString &path, const QByteArray &data, mode_t mode)
    {
        files_.emplace_back();
        paths_ << path;
        QString reason;
        if (files_.back().stage(path, data, mode, &reason))
            return true;
        failedPath_ = path;
        failure_ = reason;
        return false;
    }
    void printFailure() const { writeError(failedPath_, failure_); }

    // Renames every staged file over its path, as one step that no
    // interrupt cuts: a signal that arrives meanwhile waits for the run's
    // result. One that arrived before ends the run as interrupted.
    void commitAll()
    {
        const program::DeferInterrupts defer;
        program::beginCommitOrEndInterrupted();
        if (!renameAll())
            generationFailed(result_);
    }
    // The same, for a caller inside a step of its own that has more to undo
    // (the token's keys): false after the reason is printed, or with nothing
    // printed and nothing renamed when an interrupt has arrived.
    bool commit()
    {
        const program::DeferInterrupts defer;
        return program::beginCommit() && renameAll();
    }

private:
    void writeError(const QString &path, const QString &reason) const
    {
        result_.record.sayErrorLine(QStringLiteral("cannot write %1: %2").arg(path, reason));
    }
    bool renameAll()
    {
        for (size_t i = 0; i < files_.size(); ++i) {
            QString reason;
            if (!files_[i].commit(&reason)) {
                writeError(paths_[static_cast<int>(i)], reason);
                return false;
            }
        }
        return true;
    }

    KeygenResult &result_;
    std::deque<fileio::StagedFile> files_; // a deque never moves its elements
    QStringList paths_;
    QString failedPath_;
    QString failure_;
};

QString anchorStem(const QString &path)
{
    QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String(".h")))
        name.chop(2);
    return name;
}

// Stages the anchor header with the run's other files, when one is asked
// for: anchor is the public key hash of one pair (keys 0) or the table hash
// of a set of keys pairs. False after the reason is printed.
bool stageAnchorHeader(const KeygenSettings &s, KeygenResult &result, RunFiles &run, const QByteArray &anchor,
                       int keys)
{
    if (s.anchorHeaderPath.isEmpty())
        return true;
    QString why;
    anchorheader::Anchor a;
    a.keySet = anchorStem(s.anchorHeaderPath);
    a.identifier = anchorHeaderName(s.anchorHeaderPath, &why);
    a.kind = keys == 0 ? anchorheader::Kind::PublicKeyHash : anchorheader::Kind::TableHash;
    a.keys = keys;
    a.algorithm = s.algorithm;
    a.value = anchor;
    const QByteArray text =
        anchorheader::headerText({a}, a.keySet, QStringLiteral("key_generator ") + keygenVersion());
    if (text.isEmpty()) {
        result.record.sayErrorLine(QStringLiteral("the anchor header %1 cannot be made").arg(s.anchorHeaderPath));
        return false;
    }
    if (!run.stage(s.anchorHeaderPath, text, fileio::kPublicFileMode)) {
        run.printFailure();
        return false;
    }
    return true;
}

// Stages the public key's PEM and its hash file, the hash into key.hash.
// False after the reasons are printed: with detailed (a key file's run)
// the step that failed as well, else only the file that could not be made.
bool stagePublicHalf(EC_Crypto &ec, KeygenResult &result, RunFiles &run, EVP_PKEY *pub, GeneratedKey &key,
                     bool detailed)
{
    const QByteArray publicPem = publicKeyPem(pub);
    if (publicPem.isEmpty() && detailed)
        result.record.sayErrorLine(QStringLiteral("writing key fails"));
    if (publicPem.isEmpty() || !run.stage(key.publicKeyFile, publicPem, fileio::kPublicFileMode)) {
        if (!publicPem.isEmpty()) {
            if (detailed)
                result.record.sayErrorLine(QStringLiteral("creating key file fails"));
            run.printFailure();
        }
        result.record.sayErrorMore(QStringLiteral("Error occured while creating public key PEM file!\n"));
        return false;
    }
    MessageOut("Public key PEM file created \n", MSG_INFO);

    const bool hashed = ec.GetHashPubKey(pub, key.hash) == 1;
    if (!hashed && detailed)
        result.record.sayErrorLine(QStringLiteral("calculating PubKey hash fails"));
    if (!hashed || !run.stage(key.hashFile, key.hash, fileio::kPublicFileMode)) {
        if (hashed && detailed)
            errorInParts(result, QStringLiteral("Reading Device file fails: "), key.hashFile);
        if (hashed || !detailed)
            run.printFailure();
        result.record.sayErrorMore(QStringLiteral("Error occured while creating public key hash file!\n"));
        return false;
    }
    MessageOut("public key hash file created \n", MSG_INFO);
    std::fflush(stdout);
    return true;
}

// Generates one key pair inside the provider and stages its three files: the
// private key in its provider's PEM form (the TPM's wrapping, no password),
// the public key and its hash as for a key file; X || Y into key.xy. False
// after the reason is printed.
bool stageProviderPair(EC_Crypto &ec, const KeygenSettings &s, const imagelib::ProviderSet &set, KeygenResult &result,
                       RunFiles &run, GeneratedKey &key)
{
    const QString provider = set.names().first();
    keysource::KeyPairRequest request;
    request.providers = &set;
    request.curveNid = kNidPrime256v1;
    imagelib::Status generated;
    const std::unique_ptr<keysource::KeyPairMaker> maker = s.tokenKeys.maker->makeKeyPairs(request, &generated);
    if (maker)
        generated = maker->make([&] {
            MessageOut(
                QStringLiteral("The private key is made in the provider %1 and wrapped by it (no password)\n").arg(provider),
                MSG_INFO);
            MessageOut("Generating Prime256v1 keys... \n", MSG_INFO);
            std::fflush(stdout);
        });
    if (!generated) {
        result.record.fail(generated);
        result.record.sayErrorMore(QStringLiteral("Error occured while generating Keypair! \n"));
        return false;
    }
    const keysource::MadeKeyPair &made = maker->pairs().front();
    const QByteArray &privatePem = made.privatePem;
    if (privatePem.isEmpty())
        result.record.sayErrorLine(QStringLiteral("the provider %1 cannot write the private key in a form it keeps "
                                    "(a TPM's TSS2 key): it writes none, or the key itself in the clear")
                         .arg(provider));
    if (privatePem.isEmpty() || !run.stage(key.privateKey, privatePem, fileio::kPrivateKeyMode)) {
        if (!privatePem.isEmpty())
            run.printFailure();
        result.record.sayErrorMore(QStringLiteral("Error occured while creating PEM file!\n"));
        return false;
    }
    MessageOut("Private key PEM file created \n", MSG_INFO);
    const ossl::PKey &pub = made.publicKey;
    if (!pub) {
        result.record.sayErrorMore(QStringLiteral("Error occured while creating public key PEM file!\n"));
        return false;
    }
    return stagePublicHalf(ec, result, run, pub.get(), key, false) && ec.GetPubKeyBin(pub.get(), key.xy) == 1;
}

// Generates one key pair and stages its three files, the private key
// encrypted with secret; X || Y into key.xy, for the hash table. False after
// the reason is printed.
bool stagePair(EC_Crypto &ec, const KeygenSettings &s, KeygenResult &result, RunFiles &run, GeneratedKey &key,
               const QByteArray &secret, const imagelib::ProviderSet *set)
{
    if (set != nullptr && s.tokenKeys.maker != nullptr)
        return stageProviderPair(ec, s, *set, result, run, key);
    const EVP_CIPHER *cipher = nullptr;
    if (s.aes128) {
        MessageOut("AES_128_cbc algorithm is selected for private key encryption\n", MSG_INFO);
        cipher = EVP_aes_128_cbc();
    } else {
        MessageOut("AES_256_cbc algorithm is selected for private key encryption\n", MSG_INFO);
        cipher = EVP_aes_256_cbc();
    }
    result.cipher = QString::fromLatin1(EVP_CIPHER_get0_name(cipher)).toLower();
    if (ec.curve() == kNidPrime256v1) {
        MessageOut("Generating Prime256v1 keys... \n", MSG_INFO);
    } else if (ec.curve() == kNidBrainpoolP256t1) {
        MessageOut("Generating brainpoolP256t1 keys... \n", MSG_INFO);
    } else {
        result.record.sayErrorMore(QStringLiteral("Unsupported curve NID!\n"));
        std::fflush(stdout);
        return false;
    }
    std::fflush(stdout);

    ossl::PKey pkey;
    const imagelib::Status generated = ec.KeyGen(pkey);
    if (!generated) {
        result.record.fail(generated);
        result.record.sayErrorMore(QStringLiteral("Error occured while generating Keypair! \n"));
        return false;
    }
    std::fflush(stdout);

    const QByteArray privatePem = encryptedPrivateKeyPem(pkey.get(), secret, cipher);
    if (privatePem.isEmpty())
        result.record.sayErrorLine(QStringLiteral("writing encrypted private Key fails"));
    if (privatePem.isEmpty() || !run.stage(key.privateKey, privatePem, fileio::kPrivateKeyMode)) {
        if (!privatePem.isEmpty()) {
            result.record.sayErrorLine(QStringLiteral("creating Key File fails"));
            run.printFailure();
        }
        result.record.sayErrorMore(QStringLiteral("Error occured while creating PEM file!\n"));
        return false;
    }
    MessageOut("Private key PEM file created \n", MSG_INFO);
    return stagePublicHalf(ec, result, run, pkey.get(), key, true) && ec.GetPubKeyBin(pkey.get(), key.xy) == 1;
}

GeneratedKey keyOfFiles(const KeyPairFiles &files)
{
    GeneratedKey key;
    key.privateKey = files.privatePath;
    key.publicKeyFile = files.publicPath;
    key.hashFile = files.hashFilePath;
    return key;
}

int generateSingle(EC_Crypto &ec, KeygenSettings &s, KeygenResult &result,
                                 const imagelib::ProviderSet *set)
{
    RunFiles run(result);
    result.keys = {keyOfFiles({s.privateKeyPath, s.publicKeyPath, s.hashPath})};
    GeneratedKey &key = result.keys.front();
    const bool staged = stagePair(ec, s, result, run, key, s.password(0), set);
    s.wipePasswords();
    if (!staged || !stageAnchorHeader(s, result, run, sha256(key.xy), 0))
        return failedToGenerate(result);
    if (!logKeySet(s, result, {key.xy}, QByteArray()))
        return 1;
    run.commitAll();
    if (!checkKeyFiles(result, key))
        return 1;
    keygenreport::printConclusion(result, false);
    return 0;
}

// A key set is only useful whole: every pair and the table hash are staged
// first, and the first failure ends the run with none of them in place.
int generateSet(EC_Crypto &ec, KeygenSettings &s, KeygenResult &result,
                              const imagelib::ProviderSet *set)
{
    RunFiles run(result);
    QVector<QByteArray> xys;
    for (int i = 0; i < s.numberKeys; ++i) {
        result.keys.append(keyOfFiles(numberedFiles(s, i)));
        const bool staged = stagePair(ec, s, result, run, result.keys.last(), s.password(i), set);
        if (i < static_cast<int>(s.passwords.size()))
            s.passwords[i].clear();
        if (!staged)
            return failedToGenerate(result);
        keygenreport::printKeyPacket(result, i);
        xys << result.keys.last().xy;
    }
    s.wipePasswords();

    const QByteArray tableHash = tableHashOf(s.algorithm, xys);
    const QString tablePath = tableHashPath(s);
    if (!run.stage(tablePath, tableHash, fileio::kPublicFileMode)) {
        errorInParts(result, QStringLiteral("Creating file fails: "), tablePath);
        run.printFailure();
        return 1;
    }
    if (!stageAnchorHeader(s, result, run, tableHash, s.numberKeys))
        return failedToGenerate(result);
    if (!logKeySet(s, result, xys, tableHash))
        return 1;
    run.commitAll();
    for (const GeneratedKey &key : result.keys) {
        if (!checkKeyFiles(result, key))
            return 1;
    }
    if (!QFile::exists(tablePath)) {
        result.record.sayErrorLine(QStringLiteral("Hash hashes file path does not exist"));
        return 1;
    }
    result.tableHashFile = tablePath;
    result.tableHash = tableHash;
    keygenreport::printConclusion(result, true);
    return 0;
}

// The token's user PIN, as the run's first password: given with -pwd, or
// typed on the terminal without echo. A run with no terminal to ask on is
// refused.
void obtainPin(KeygenSettings &s, KeygenResult &result)
{
    if (!s.password(0).isEmpty())
        return;
    if (s.json) {
        result.record.sayErrorLine(QStringLiteral("the token's user PIN is needed and --json asks no questions: give it with -pwd"));
        exitKeyGen(1);
    }
    if (isatty(STDIN_FILENO) != 1) {
        result.record.sayErrorLine(QStringLiteral("the token's user PIN is needed: give it with -pwd, or run key_generator on a "
                                    "terminal to type it"));
        exitKeyGen(1);
    }
    const console::EchoOff quiet;
    MessageOut(QStringLiteral("Please enter the token's user PIN\n"), MSG_PROMPT);
    QString typed = console::readLine();
    while (typed.isEmpty()) {
        MessageOut(QStringLiteral("Please enter the token's user PIN (it cannot be empty)\n"), MSG_QUESTION);
        typed = console::readLine();
    }
    QByteArray utf8 = typed.toUtf8();
    wipe(typed);
    s.passwords.clear();
    s.passwords.emplace_back();
    s.passwords.back().take(utf8);
}

// Makes the key pairs in the token and stages their files; 0 when they are
// made and every file is in place (result.keys then tells of them), else 1
// after the reason is printed, with no key object left on the token and no
// file written.
int makeTokenKeys(KeygenSettings &s, KeygenResult &result, const QVector<KeyPairFiles> &files,
                  const QString &tablePath)
{
    const TokenKeys &tokenKeys = s.tokenKeys;
    keysource::KeyPairRequest request;
    request.token.hasModule = true;
    request.token.modulePath = tokenKeys.modulePath;
    request.token.hasSlotIndex = tokenKeys.hasSlotIndex;
    request.token.slotIndex = tokenKeys.slotIndex;
    request.token.keyIndexes.assign(tokenKeys.keyIndexes.begin(), tokenKeys.keyIndexes.end());
    request.tokenName = tokenKeys.uri;
    for (int i = 0; i < files.size(); ++i)
        request.labels << tokenKeyLabel(tokenKeys, i);
    request.count = files.size();
    request.curveNid = curveNidOf(s.algorithm);
    // The PIN, handed over: no copy of it stays in the settings. A URI's
    // token without a PIN file is found first, then asked for it.
    if (!s.passwords.empty()) {
        const QByteArray &given = s.passwords.front().bytes();
        request.pin = QByteArray(given.constData(), given.size()); // a buffer of its own: the secret is wiped now
    }
    s.wipePasswords();
    request.askSecret = [&s, &result](const QString &, QByteArray *typed) {
        obtainPin(s, result);
        const QByteArray &given = s.passwords.front().bytes();
        *typed = QByteArray(given.constData(), given.size());
        s.wipePasswords();
        return imagelib::Status::success();
    };
    imagelib::Status opened;
    const std::unique_ptr<keysource::KeyPairMaker> maker = tokenKeys.maker->makeKeyPairs(request, &opened);
    wipe(request.pin);
    if (!maker) {
        result.record.sayErrorLine(opened.oneLine());
        return 1;
    }

    // From the login until the keys are kept or destroyed, a signal waits:
    // it never leaves half a set on the token. One that arrives before the
    // commit destroys the keys (the commit refuses to begin).
    const program::DeferInterrupts defer;
    const auto failed = [&](const imagelib::Status &why) {
        result.record.fail(why);
        const imagelib::Status discarded = maker->discard();
        if (!discarded)
            result.record.fail(discarded);
        // Ended here, inside the step: an interrupt that waits for the step
        // to end finds the run's own result given.
        generationFailed(result);
        return 1; // not reached
    };
    const auto failedWith = [&](const QString &sentence) {
        return failed(imagelib::Status::fail(imagelib::FailureKind::Output, sentence));
    };
    imagelib::Status step = maker->make([&] {
        MessageOut(s.algorithm == kAlgorithmBrainpool ? "Generating brainpoolP256t1 keys in the token... \n"
                                                      : "Generating Prime256v1 keys in the token... \n",
                   MSG_INFO);
        std::fflush(stdout);
    });
    if (!step)
        return failed(step);

    RunFiles run(result);
    EC_Crypto ec(result.record.sink(), request.curveNid);
    QVector<GeneratedKey> made;
    QVector<QByteArray> xys;
    for (size_t i = 0; i < maker->pairs().size(); ++i) {
        const keysource::MadeKeyPair &madeKey = maker->pairs()[i];
        GeneratedKey key = keyOfFiles(files[static_cast<int>(i)]);
        const QByteArray pem = publicKeyPem(madeKey.publicKey.get());
        if (pem.isEmpty() || ec.GetHashPubKey(madeKey.publicKey.get(), key.hash) != 1)
            return failedWith(QStringLiteral("the public key of %1 cannot be written")
                                  .arg(request.labels.value(static_cast<int>(i))));
        if (!run.stage(key.publicKeyFile, pem, fileio::kPublicFileMode) ||
            !run.stage(key.hashFile, key.hash, fileio::kPublicFileMode)) {
            run.printFailure();
            return failed(imagelib::Status::fail(imagelib::FailureKind::Output,
                                                 QStringLiteral("Error occured while creating public key files!"))
                              .withWording(imagelib::Wording::Bare));
        }
        key.xy = madeKey.xy;
        key.uri = madeKey.privateName;
        key.tokenKeyId = tokenKeys.keyIndexes.value(static_cast<int>(i));
        key.label = tokenKeyLabel(tokenKeys, static_cast<int>(i));
        made << key;
        xys << madeKey.xy;
    }
    const QByteArray tableHash = tablePath.isEmpty() ? QByteArray() : tableHashOf(s.algorithm, xys);
    if (!tablePath.isEmpty() && !run.stage(tablePath, tableHash, fileio::kPublicFileMode)) {
        run.printFailure();
        return failedWith(QStringLiteral("Creating file fails: %1").arg(tablePath));
    }
    const QByteArray anchor = !tablePath.isEmpty() ? tableHash : sha256(xys.front());
    if (!stageAnchorHeader(s, result, run, anchor, tablePath.isEmpty() ? 0 : xys.size()))
        return failedWith(QStringLiteral("the anchor header could not be written"));
    if (!logKeySet(s, result, xys, tableHash))
        return failedWith(QStringLiteral("the key set could not be logged"));
    if (!run.commit()) {
        const int interrupt = program::interruptReceived();
        return failedWith(interrupt != 0
                              ? QStringLiteral("%1; no key was kept").arg(program::interruptMessage(interrupt, true))
                              : QStringLiteral("the key files could not all be put in place"));
    }
    result.keys = made;
    if (!tablePath.isEmpty()) {
        result.tableHashFile = tablePath;
        result.tableHash = tableHash;
    }
    step = maker->keep();
    if (!step)
        result.record.fail(step); // the keys and their files are in place all the same
    return 0;
}

int generateInToken(KeygenSettings &s, KeygenResult &result)
{
    QVector<KeyPairFiles> files;
    if (s.isKeyNumberCommand) {
        for (int i = 0; i < s.numberKeys; ++i)
            files.append(numberedFiles(s, i));
    } else {
        files.append({QString(), s.publicKeyPath, s.hashPath});
    }
    const QString tablePath = s.isKeyNumberCommand ? tableHashPath(s) : QString();
    if (s.tokenKeys.uri.isEmpty())
        obtainPin(s, result); // a URI's token is found first: its PIN may be in the URI's file
    if (makeTokenKeys(s, result, files, tablePath) != 0)
        return failedToGenerate(result);
    keygenreport::printConclusion(result, false);
    return 0;
}

} // namespace

QString tokenKeyLabel(const TokenKeys &tokenKeys, int position)
{
    return tokenKeys.labelPrefix + QStringLiteral("%1").arg(position, 2, 10, QLatin1Char('0'));
}

void checkOutputPaths(const KeygenSettings &s, KeygenResult &result, const QVector<ReadFile> &inputs)
{
    QStringList paths;
    for (const KeyPairFiles &files : runKeyFiles(s)) {
        if (!s.tokenKeys.on)
            paths << files.privatePath;
        paths << files.publicPath << files.hashFilePath;
    }
    if (s.isKeyNumberCommand)
        paths << tableHashPath(s);
    if (!s.anchorHeaderPath.isEmpty())
        paths << s.anchorHeaderPath;
    // Two files of one run under one name would overwrite each other: a
    // private key replaced by its own public key is lost for good. Names
    // are compared after symbolic links are followed, so ka/key.pem and
    // kb/key.pem are one file when kb links to ka.
    QSet<QString> seen;
    for (const QString &path : paths) {
        const QString name = fileio::outputIdentity(path);
        if (seen.contains(name)) {
            result.record.sayErrorLine(QStringLiteral("two output files of this run would have the same path: ") + path);
            exitKeyGen(1);
        }
        seen.insert(name);
    }
    for (const ReadFile &input : inputs) {
        for (const QString &path : paths) {
            if (fileio::sameFile(path, input.path)) {
                result.record.sayErrorLine(QStringLiteral("the output file %1 would replace the %2 %3: choose another path")
                                 .arg(path, input.what, input.path));
                exitKeyGen(1);
            }
        }
    }
    result.record.keepWarnings(program::warnAboutStagingLeftovers(paths));
}

QString anchorHeaderName(const QString &path, QString *why)
{
    return anchorheader::identifierFor(anchorStem(path), why);
}

int generateKeys(KeygenSettings &s, KeygenResult &result)
{
    if (s.json)
        keygenreport::reportInterrupts(result);
    if (s.tokenKeys.maker != nullptr && s.tokenKeys.maker->keepsPrivateKeys)
        return generateInToken(s, result);
    EC_Crypto ec(result.record.sink());
    if (ec.SetCurveNID(curveNidOf(s.algorithm)) != 1)
        return 1;
    // The providers stay loaded until the process ends: every key is made in them.
    std::unique_ptr<imagelib::ProviderSet> set;
    if (!s.providers.isEmpty()) {
        imagelib::Status why;
        set = imagelib::ProviderSet::load(s.providers, &why);
        if (!set) {
            result.record.fail(why);
            return 1;
        }
    }
    return s.isKeyNumberCommand ? generateSet(ec, s, result, set.get()) : generateSingle(ec, s, result, set.get());
}
