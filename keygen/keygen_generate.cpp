// Generation of one key pair, or of a numbered key set with the hash of its
// public keys hash table.

#include "keygen.h"
#include "status_text.h"

#include "anchor_header.h"

#include "console.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "file_identity.h"
#include "filewriter.h"
#include "hash_table.h"
#include "interrupt.h"
#include "interrupt_cleanup.h"
#include "key_source.h"
#include "keygen_report.h"
#include "leftovers.h"
#include "messages.h"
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

QVector<QByteArray> pubKeysTable;
QVector<QByteArray> newPubKeysHashTable;
QByteArray tableHashValue;

void createHashTable()
{
    const uint32_t algorithm = brainpoolP256t1 ? kAlgorithmBrainpool : kAlgorithmP256;
    newPubKeysHashTable = hashtable::createHashTable(algorithm, pubKeysTable);
}

void calculateTableHashValue()
{
    tableHashValue = hashtable::calculateTableHashValue(newPubKeysHashTable, numberKeys);
}

namespace {

constexpr int kBinaryKeyBufferSize = 68;

// "privateKey.pem" with index 3 gives "privateKey03.pem".
QString numberedPath(const QString &path, int index)
{
    const int at = qMax(0, path.size() - 4);
    return QString(path).insert(at, QStringLiteral("%1").arg(index, 2, 10, QLatin1Char('0')));
}

struct KeyFiles {
    QString privatePath;
    QString publicPath;
    QString hashFilePath;
};

KeyFiles numberedFiles(int index)
{
    return {numberedPath(privateKeyPath, index), numberedPath(publicKeyPath, index),
            numberedPath(hashPath, index).replace(QLatin1String("hash"), QLatin1String("Hash"))};
}

QString tableHashPath()
{
    return QString(hashPath).replace(QLatin1String("publicKeyhash"), QLatin1String("publicKeysHashHashes"));
}

// Every file of a key pair must be in place once its generation reported success.
void checkKeyFiles(const QString &privatePath, const QString &publicPath, const QString &hashFilePath)
{
    const char *missing = nullptr;
    if (!QFile::exists(privatePath))
        missing = "Error: private key file path does not exist\n";
    else if (!QFile::exists(publicPath))
        missing = "Error: public key file path does not exist\n";
    else if (!QFile::exists(hashFilePath))
        missing = "Error: public hash key file path does not exist\n";
    if (missing) {
        keygenreport::record().sayError(QString::fromLatin1(missing));
        exitKeyGen(1);
    }
}

void printKeyFiles(const QString &privatePath, const QString &publicPath, const QString &hashFilePath)
{
    MessageOut(QStringLiteral("+ public key:      "), MSG_INFO);
    MessageOut(publicPath + QStringLiteral("\n"), MSG_INFO);
    MessageOut(QStringLiteral("+ private key:     "), MSG_INFO);
    MessageOut(privatePath + QStringLiteral("\n"), MSG_INFO);
    MessageOut(QStringLiteral("+ public hash key: "), MSG_INFO);
    MessageOut(hashFilePath + QStringLiteral("\n"), MSG_INFO);
}

[[noreturn]] void generationFailed()
{
    keygenreport::record().sayError(QStringLiteral("Error: An error occured while generating key files\n"));
    exitKeyGen(1);
}

void writeError(const QString &path, const QString &reason)
{
    keygenreport::record().sayError(QStringLiteral("Error: cannot write %1: %2\n").arg(path, reason));
}

// The files of the run, staged (written and flushed under temporary names)
// until every one of them is complete; only then are they put in place, so
// that a failure or an interrupt leaves every earlier file as it was and a
// new private key never sits beside an old public key.
class RunFiles {
public:
    // Stages the data for path; on failure prints the reason and returns false.
    bool stage(const QString &path, const QByteArray &data, mode_t mode)
    {
        files_.emplace_back();
        paths_ << path;
        // What the report tells of the run is what it wrote (never a
        // private key).
        if (mode == fileio::kPublicFileMode)
            public_.emplace_back(path, data);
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
            generationFailed();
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
    bool renameAll()
    {
        for (size_t i = 0; i < files_.size(); ++i) {
            QString reason;
            if (!files_[i].commit(&reason)) {
                writeError(paths_[static_cast<int>(i)], reason);
                return false;
            }
        }
        for (const auto &written : public_)
            keygenreport::noteWritten(written.first, written.second);
        return true;
    }

    std::deque<fileio::StagedFile> files_; // a deque never moves its elements
    QStringList paths_;
    std::vector<std::pair<QString, QByteArray>> public_;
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
bool stageAnchorHeader(RunFiles &run, const QByteArray &anchor, int keys)
{
    if (anchorHeaderPath.isEmpty())
        return true;
    QString why;
    anchorheader::Anchor a;
    a.keySet = anchorStem(anchorHeaderPath);
    a.identifier = anchorHeaderName(anchorHeaderPath, &why);
    a.kind = keys == 0 ? anchorheader::Kind::PublicKeyHash : anchorheader::Kind::TableHash;
    a.keys = keys;
    a.algorithm = brainpoolP256t1 ? kAlgorithmBrainpool : kAlgorithmP256;
    a.value = anchor;
    const QByteArray text =
        anchorheader::headerText({a}, a.keySet, QStringLiteral("key_generator ") + KeyGenVersion);
    if (text.isEmpty()) {
        keygenreport::record().sayError(
            QStringLiteral("Error: the anchor header %1 cannot be made\n").arg(anchorHeaderPath));
        return false;
    }
    if (!run.stage(anchorHeaderPath, text, fileio::kPublicFileMode)) {
        run.printFailure();
        return false;
    }
    return true;
}

// Generates one key pair and stages its three files. bin receives the public key's binary form for the
// hash table. 1 or -1.
// Generates one key pair inside the provider and stages its three files: the
// private key in its provider's PEM form (the TPM's wrapping, no password),
// the public key and its hash as for a key file. 1 or -1.
int stageProviderPair(EC_Crypto &ec, const imagelib::ProviderSet &set, RunFiles &run, const KeyFiles &files,
                      QByteArray &bin)
{
    const QString provider = set.names().first();
    keysource::KeyPairRequest request;
    request.providers = &set;
    request.curveNid = kNidPrime256v1;
    imagelib::Status generated;
    std::unique_ptr<keysource::KeyPairMaker> maker = tokenKeys.maker->makeKeyPairs(request, &generated);
    if (maker)
        generated = maker->make([&] {
            MessageOut(
                QStringLiteral("The private key is made in the provider %1 and wrapped by it (no password)\n").arg(provider),
                MSG_INFO);
            MessageOut("Generating Prime256v1 keys... \n", MSG_INFO);
            std::fflush(stdout);
        });
    if (!generated) {
        keygenreport::record().sayError(cli::errorText(generated));
        keygenreport::record().sayError("Error occured while generating Keypair! \n");
        return -1;
    }
    const keysource::MadeKeyPair &key = maker->pairs().front();
    const QByteArray &privatePem = key.privatePem;
    if (privatePem.isEmpty())
        keygenreport::record().sayError(
            QStringLiteral("Error: the provider %1 cannot write the private key in a form it keeps "
                           "(a TPM's TSS2 key): it writes none, or the key itself in the clear\n")
                .arg(provider));
    if (privatePem.isEmpty() || !run.stage(files.privatePath, privatePem, fileio::kPrivateKeyMode)) {
        if (!privatePem.isEmpty())
            run.printFailure();
        keygenreport::record().sayError("Error occured while creating PEM file!\n");
        return -1;
    }
    MessageOut("Private key PEM file created \n", MSG_INFO);
    const ossl::PKey &pub = key.publicKey;
    const QByteArray publicPem = pub ? publicKeyPem(pub.get()) : QByteArray();
    if (publicPem.isEmpty() || !run.stage(files.publicPath, publicPem, fileio::kPublicFileMode)) {
        if (!publicPem.isEmpty())
            run.printFailure();
        keygenreport::record().sayError("Error occured while creating public key PEM file!\n");
        return -1;
    }
    MessageOut("Public key PEM file created \n", MSG_INFO);
    QByteArray hash;
    if (ec.GetHashPubKey(pub.get(), hash) != 1 || !run.stage(files.hashFilePath, hash, fileio::kPublicFileMode)) {
        run.printFailure();
        keygenreport::record().sayError("Error occured while creating public key hash file!\n");
        return -1;
    }
    MessageOut("public key hash file created \n", MSG_INFO);
    std::fflush(stdout);
    return ec.GetPubKeyBin(pub.get(), bin) == 1 ? 1 : -1;
}

int stagePair(EC_Crypto &ec, RunFiles &run, const KeyFiles &files, const QString &secret, QByteArray &bin,
              const imagelib::ProviderSet *set)
{
    if (set != nullptr && tokenKeys.maker != nullptr)
        return stageProviderPair(ec, *set, run, files, bin);
    const EVP_CIPHER *cipher = nullptr;
    if (aes128) {
        MessageOut("AES_128_cbc algorithm is selected for private key encryption\n", MSG_INFO);
        cipher = EVP_aes_128_cbc();
    } else {
        MessageOut("AES_256_cbc algorithm is selected for private key encryption\n", MSG_INFO);
        cipher = EVP_aes_256_cbc();
    }
    if (ec.curve() == kNidPrime256v1) {
        MessageOut("Generating Prime256v1 keys... \n", MSG_INFO);
    } else if (ec.curve() == kNidBrainpoolP256t1) {
        MessageOut("Generating brainpoolP256t1 keys... \n", MSG_INFO);
    } else {
        keygenreport::record().sayError("Unsupported curve NID!\n");
        std::fflush(stdout);
        return -1;
    }
    std::fflush(stdout);

    ossl::PKey key;
    const imagelib::Status generated = ec.KeyGen(key);
    if (!generated) {
        keygenreport::record().sayError(cli::errorText(generated));
        keygenreport::record().sayError("Error occured while generating Keypair! \n");
        return -1;
    }
    std::fflush(stdout);

    QByteArray password = secret.toUtf8();
    const QByteArray privatePem = encryptedPrivateKeyPem(key.get(), password, cipher);
    wipe(password);
    if (privatePem.isEmpty())
        keygenreport::record().sayError("Error: writing encrypted private Key fails\n");
    if (privatePem.isEmpty() || !run.stage(files.privatePath, privatePem, fileio::kPrivateKeyMode)) {
        if (!privatePem.isEmpty()) {
            keygenreport::record().sayError("Error: creating Key File fails\n");
            run.printFailure();
        }
        keygenreport::record().sayError("Error occured while creating PEM file!\n");
        return -1;
    }
    MessageOut("Private key PEM file created \n", MSG_INFO);

    const QByteArray publicPem = publicKeyPem(key.get());
    if (publicPem.isEmpty())
        keygenreport::record().sayError("Error: writing key fails\n");
    if (publicPem.isEmpty() || !run.stage(files.publicPath, publicPem, fileio::kPublicFileMode)) {
        if (!publicPem.isEmpty()) {
            keygenreport::record().sayError("Error: creating key file fails\n");
            run.printFailure();
        }
        keygenreport::record().sayError("Error occured while creating public key PEM file!\n");
        return -1;
    }
    MessageOut("Public key PEM file created \n", MSG_INFO);

    QByteArray hash;
    const bool hashed = ec.GetHashPubKey(key.get(), hash) == 1;
    if (!hashed)
        keygenreport::record().sayError("Error: calculating PubKey hash fails\n");
    if (!hashed || !run.stage(files.hashFilePath, hash, fileio::kPublicFileMode)) {
        if (hashed) {
            keygenreport::record().sayError("Error: Reading Device file fails: ");
            keygenreport::record().sayError(files.hashFilePath);
            keygenreport::record().sayError("\n");
            run.printFailure();
        }
        keygenreport::record().sayError("Error occured while creating public key hash file!\n");
        return -1;
    }
    MessageOut("public key hash file created \n", MSG_INFO);
    std::fflush(stdout);

    return ec.GetPubKeyBin(key.get(), bin) == 1 ? 1 : -1;
}

// Every password given, those beyond the key pairs made among them: wiping
// cleanses the text shared by every copy of it, the arguments' too.
void wipePasswords()
{
    wipe(password);
    for (QString &given : passwordTable)
        wipe(given);
}

[[noreturn]] void generateSingle(EC_Crypto &ec, const imagelib::ProviderSet *set)
{
    RunFiles run;
    QByteArray bin;
    const int staged = stagePair(ec, run, {privateKeyPath, publicKeyPath, hashPath}, password, bin, set);
    wipePasswords();
    if (staged != 1 || !stageAnchorHeader(run, sha256(bin), 0))
        generationFailed();
    if (!logKeySet({bin}, QByteArray()))
        exitKeyGen(1);
    run.commitAll();
    checkKeyFiles(privateKeyPath, publicKeyPath, hashPath);
    MessageOut(QStringLiteral("Keys generated successfully.\n"), MSG_SUCCESS);
    printKeyFiles(privateKeyPath, publicKeyPath, hashPath);
    exitKeyGen(0);
}

// A key set is only useful whole: every pair and the table hash are staged
// first, and the first failure ends the run with none of them in place.
[[noreturn]] void generateSet(EC_Crypto &ec, const imagelib::ProviderSet *set)
{
    RunFiles run;
    pubKeysTable = QVector<QByteArray>(hashtable::kEntries, QByteArray(kBinaryKeyBufferSize, '\0'));
    for (int i = 0; i < numberKeys; ++i) {
        const KeyFiles files = numberedFiles(i);
        QByteArray bin;
        const int staged = stagePair(ec, run, files, passwordTable.value(i), bin, set);
        if (i < passwordTable.size())
            wipe(passwordTable[i]); // cleanses the text shared by every copy of it
        if (staged != 1)
            generationFailed();
        MessageOut(QStringLiteral("Keys packet %1 generated successfully.\n").arg(i), MSG_SUCCESS);
        printKeyFiles(files.privatePath, files.publicPath, files.hashFilePath);
        MessageOut(QString(60, QLatin1Char('-')) + QStringLiteral("\n"), MSG_INFO);
        std::fflush(stdout);
        pubKeysTable[i] = bin;
    }
    wipePasswords();

    createHashTable();
    calculateTableHashValue();

    const QString tablePath = tableHashPath();
    if (!run.stage(tablePath, tableHashValue, fileio::kPublicFileMode)) {
        keygenreport::record().sayError(QStringLiteral("Error: Creating file fails: "));
        keygenreport::record().sayError(tablePath);
        keygenreport::record().sayError(QStringLiteral("\n"));
        run.printFailure();
        exitKeyGen(1);
    }
    if (!stageAnchorHeader(run, tableHashValue, numberKeys))
        generationFailed();
    if (!logKeySet(pubKeysTable.mid(0, numberKeys), tableHashValue))
        exitKeyGen(1);
    run.commitAll();
    for (int i = 0; i < numberKeys; ++i) {
        const KeyFiles files = numberedFiles(i);
        checkKeyFiles(files.privatePath, files.publicPath, files.hashFilePath);
    }
    if (!QFile::exists(tablePath)) {
        keygenreport::record().sayError(QStringLiteral("Error: Hash hashes file path does not exist\n"));
        exitKeyGen(1);
    }
    MessageOut(QStringLiteral("Hash of table of Hash of {algorithm + public Key} file generated successfully.\n"),
               MSG_SUCCESS);
    MessageOut(QStringLiteral("+ Hash Hash: "), MSG_INFO);
    MessageOut(tablePath + QStringLiteral("\n"), MSG_INFO);
    exitKeyGen(0);
}

void printStatus(const imagelib::Status &status)
{
    for (const imagelib::Message &m : cli::errorMessages(status))
        keygenreport::record().sink().write({m.kind, false, cli::shownText(m), QByteArray()});
}

// The token's user PIN, into password: given with -pwd, or typed on the
// terminal without echo. A run with no terminal to ask on is refused.
void obtainPin()
{
    if (!password.isEmpty())
        return;
    if (keygenreport::jsonMode()) {
        keygenreport::record().sayError(
            QStringLiteral("Error: the token's user PIN is needed and --json asks no questions: give it with "
                           "-pwd\n"));
        exitKeyGen(1);
    }
    if (isatty(STDIN_FILENO) != 1) {
        keygenreport::record().sayError(
            QStringLiteral("Error: the token's user PIN is needed: give it with -pwd, or run key_generator on a "
                           "terminal to type it\n"));
        exitKeyGen(1);
    }
    const console::EchoOff quiet;
    MessageOut(QStringLiteral("Please enter the token's user PIN\n"), MSG_PROMPT);
    QString typed = console::readLine();
    while (typed.isEmpty()) {
        MessageOut(QStringLiteral("Please enter the token's user PIN (it cannot be empty)\n"), MSG_QUESTION);
        typed = console::readLine();
    }
    password.swap(typed); // wipe() cleanses the shared buffer, so the text is handed over, not copied
}

// Makes the key pairs in the token and stages their files; 0 when they are
// made and every file is in place, else 1 after the reason is printed, with
// no key object left on the token and no file written.
int makeTokenKeys(const QVector<KeyFiles> &files, const QString &tablePath)
{
    keysource::KeyPairRequest request;
    request.token.hasModule = true;
    request.token.modulePath = tokenKeys.modulePath;
    request.token.hasSlotIndex = tokenKeys.hasSlotIndex;
    request.token.slotIndex = tokenKeys.slotIndex;
    request.token.keyIndexes.assign(tokenKeys.keyIndexes.begin(), tokenKeys.keyIndexes.end());
    request.tokenName = tokenKeys.uri;
    for (int i = 0; i < files.size(); ++i)
        request.labels << tokenKeyLabel(i);
    request.count = files.size();
    request.curveNid = brainpoolP256t1 ? kNidBrainpoolP256t1 : kNidPrime256v1;
    // The PIN in UTF-8, handed over: no copy of it stays in password. A
    // URI's token without a PIN file is found first, then asked for it.
    request.pin = password.toUtf8();
    wipe(password);
    request.askSecret = [](const QString &, QByteArray *typed) {
        obtainPin();
        *typed = password.toUtf8();
        wipe(password);
        return imagelib::Status::success();
    };
    imagelib::Status opened;
    std::unique_ptr<keysource::KeyPairMaker> maker = tokenKeys.maker->makeKeyPairs(request, &opened);
    wipe(request.pin);
    if (!maker) {
        keygenreport::record().sayError(cli::errorText(opened));
        return 1;
    }

    // From the login until the keys are kept or destroyed, a signal waits:
    // it never leaves half a set on the token. One that arrives before the
    // commit destroys the keys (the commit refuses to begin).
    const program::DeferInterrupts defer;
    const auto failed = [&](const imagelib::Status &why) {
        printStatus(why);
        const imagelib::Status discarded = maker->discard();
        if (!discarded)
            printStatus(discarded);
        // Ended here, inside the step: an interrupt that waits for the step
        // to end finds the run's own result given.
        generationFailed();
        return 1; // not reached
    };
    imagelib::Status step = maker->make([] {
        MessageOut(brainpoolP256t1 ? "Generating brainpoolP256t1 keys in the token... \n"
                                   : "Generating Prime256v1 keys in the token... \n",
                   MSG_INFO);
        std::fflush(stdout);
    });
    if (!step)
        return failed(step);

    RunFiles run;
    EC_Crypto ec(keygenreport::record().sink(), request.curveNid);
    pubKeysTable = QVector<QByteArray>(hashtable::kEntries, QByteArray(kBinaryKeyBufferSize, '\0'));
    for (size_t i = 0; i < maker->pairs().size(); ++i) {
        const keysource::MadeKeyPair &key = maker->pairs()[i];
        const KeyFiles &f = files[static_cast<int>(i)];
        const QByteArray pem = publicKeyPem(key.publicKey.get());
        QByteArray hash;
        if (pem.isEmpty() || ec.GetHashPubKey(key.publicKey.get(), hash) != 1)
            return failed(imagelib::Status::failure(QStringLiteral("Error: the public key of %1 cannot be written\n")
                                                        .arg(request.labels.value(static_cast<int>(i)))));
        if (!run.stage(f.publicPath, pem, fileio::kPublicFileMode) ||
            !run.stage(f.hashFilePath, hash, fileio::kPublicFileMode)) {
            run.printFailure();
            return failed(imagelib::Status::failure(QStringLiteral("Error occured while creating public key files!\n")));
        }
        pubKeysTable[static_cast<int>(i)] = key.xy;
    }
    if (!tablePath.isEmpty()) {
        createHashTable();
        calculateTableHashValue();
        if (!run.stage(tablePath, tableHashValue, fileio::kPublicFileMode)) {
            run.printFailure();
            return failed(imagelib::Status::failure(QStringLiteral("Error: Creating file fails: %1\n").arg(tablePath)));
        }
    }
    const QByteArray anchor = !tablePath.isEmpty() ? tableHashValue : sha256(maker->pairs().front().xy);
    if (!stageAnchorHeader(run, anchor, tablePath.isEmpty() ? 0 : static_cast<int>(maker->pairs().size())))
        return failed(imagelib::Status::failure(QStringLiteral("Error: the anchor header could not be written\n")));
    QVector<QByteArray> made;
    for (const keysource::MadeKeyPair &key : maker->pairs())
        made << key.xy;
    if (!logKeySet(made, tablePath.isEmpty() ? QByteArray() : tableHashValue))
        return failed(imagelib::Status::failure(QStringLiteral("Error: the key set could not be logged\n")));
    if (!run.commit()) {
        const int interrupt = program::interruptReceived();
        return failed(imagelib::Status::failure(
            interrupt != 0 ? QStringLiteral("Error: %1; no key was kept\n").arg(program::interruptMessage(interrupt, true))
                           : QStringLiteral("Error: the key files could not all be put in place\n")));
    }
    tokenKeys.uris.clear();
    for (const keysource::MadeKeyPair &key : maker->pairs())
        tokenKeys.uris << key.privateName;
    step = maker->keep();
    if (!step)
        printStatus(step); // the keys and their files are in place all the same
    return 0;
}

void printTokenKey(const QString &publicPath, const QString &uri, const QString &hashFilePath)
{
    MessageOut(QStringLiteral("+ public key:      "), MSG_INFO);
    MessageOut(publicPath + QStringLiteral("\n"), MSG_INFO);
    MessageOut(QStringLiteral("+ private key:     "), MSG_INFO);
    MessageOut(uri + QStringLiteral("\n"), MSG_INFO);
    MessageOut(QStringLiteral("+ public hash key: "), MSG_INFO);
    MessageOut(hashFilePath + QStringLiteral("\n"), MSG_INFO);
}

[[noreturn]] void generateInToken()
{
    QVector<KeyFiles> files;
    if (isKeyNumberCommand) {
        for (int i = 0; i < numberKeys; ++i)
            files.append(numberedFiles(i));
    } else {
        files.append({QString(), publicKeyPath, hashPath});
    }
    const QString tablePath = isKeyNumberCommand ? tableHashPath() : QString();
    if (tokenKeys.uri.isEmpty())
        obtainPin(); // a URI's token is found first: its PIN may be in the URI's file
    if (makeTokenKeys(files, tablePath) != 0)
        generationFailed();
    for (int i = 0; i < files.size(); ++i) {
        if (isKeyNumberCommand)
            MessageOut(QStringLiteral("Keys packet %1 generated successfully.\n").arg(i), MSG_SUCCESS);
        else
            MessageOut(QStringLiteral("Keys generated successfully.\n"), MSG_SUCCESS);
        printTokenKey(files[i].publicPath, tokenKeys.uris.value(i), files[i].hashFilePath);
        if (isKeyNumberCommand)
            MessageOut(QString(60, QLatin1Char('-')) + QStringLiteral("\n"), MSG_INFO);
    }
    if (!tablePath.isEmpty()) {
        MessageOut(QStringLiteral("Hash of table of Hash of {algorithm + public Key} file generated successfully.\n"),
                   MSG_SUCCESS);
        MessageOut(QStringLiteral("+ Hash Hash: "), MSG_INFO);
        MessageOut(tablePath + QStringLiteral("\n"), MSG_INFO);
    }
    exitKeyGen(0);
}

} // namespace

QString tokenKeyLabel(int position)
{
    return tokenKeys.labelPrefix + QStringLiteral("%1").arg(position, 2, 10, QLatin1Char('0'));
}

void checkOutputPaths(const QVector<ReadFile> &inputs)
{
    QStringList paths;
    if (isKeyNumberCommand) {
        for (int i = 0; i < numberKeys; ++i) {
            const KeyFiles files = numberedFiles(i);
            if (!tokenKeys.on)
                paths << files.privatePath;
            paths << files.publicPath << files.hashFilePath;
        }
        paths << tableHashPath();
    } else {
        if (!tokenKeys.on)
            paths << privateKeyPath;
        paths << publicKeyPath << hashPath;
    }
    if (!anchorHeaderPath.isEmpty())
        paths << anchorHeaderPath;
    // Two files of one run under one name would overwrite each other: a
    // private key replaced by its own public key is lost for good. Names
    // are compared after symbolic links are followed, so ka/key.pem and
    // kb/key.pem are one file when kb links to ka.
    QSet<QString> seen;
    for (const QString &path : paths) {
        const QString name = fileio::outputIdentity(path);
        if (seen.contains(name)) {
            keygenreport::record().sayError(
                QStringLiteral("Error: two output files of this run would have the same path: ") + path +
                QStringLiteral("\n"));
            exitKeyGen(1);
        }
        seen.insert(name);
    }
    for (const ReadFile &input : inputs) {
        for (const QString &path : paths) {
            if (fileio::sameFile(path, input.path)) {
                keygenreport::record().sayError(
                    QStringLiteral("Error: the output file %1 would replace the %2 %3: choose another path\n")
                        .arg(path, input.what, input.path));
                exitKeyGen(1);
            }
        }
    }
    keygenreport::record().keepWarnings(program::warnAboutStagingLeftovers(paths));
}

QString anchorHeaderName(const QString &path, QString *why)
{
    return anchorheader::identifierFor(anchorStem(path), why);
}

QVector<KeyPairFiles> runKeyFiles()
{
    if (!isKeyNumberCommand)
        return {{privateKeyPath, publicKeyPath, hashPath}};
    QVector<KeyPairFiles> files;
    for (int i = 0; i < numberKeys; ++i) {
        const KeyFiles f = numberedFiles(i);
        files.append({f.privatePath, f.publicPath, f.hashFilePath});
    }
    return files;
}

QString runTableHashPath()
{
    return isKeyNumberCommand ? tableHashPath() : QString();
}

void generateKeys()
{
    keygenreport::reportInterrupts();
    if (tokenKeys.maker != nullptr && tokenKeys.maker->keepsPrivateKeys)
        generateInToken();
    EC_Crypto ec(keygenreport::record().sink());
    if (ec.SetCurveNID(brainpoolP256t1 ? kNidBrainpoolP256t1 : kNidPrime256v1) != 1)
        exitKeyGen(1);
    // The providers stay loaded until the process ends: every key is made in them.
    std::unique_ptr<imagelib::ProviderSet> set;
    if (!providers.isEmpty()) {
        imagelib::Status why;
        set = imagelib::ProviderSet::load(providers, &why);
        if (!set) {
            keygenreport::record().sayError(cli::errorText(why));
            exitKeyGen(1);
        }
    }
    if (isKeyNumberCommand)
        generateSet(ec, set.get());
    generateSingle(ec, set.get());
}
