// Generation of one key pair, or of a numbered key set with the hash of its
// public keys hash table.

#include "keygen.h"

#include "crypto.h"
#include "ec_crypto.h"
#include "hash_table.h"
#include "messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cstdio>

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
        MessageOut(QString::fromLatin1(missing), MSG_ERROR);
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
    MessageOut(QStringLiteral("Error: An error occured while generating key files\n"), MSG_ERROR);
    exitKeyGen(1);
}

// Generates with the password and wipes the byte copy handed to the crypto layer.
int generateOne(EC_Crypto &ec, const QString &privatePath, const QString &publicPath, const QString &hashFilePath,
                const QString &secret)
{
    QByteArray bytes = secret.toUtf8();
    const int result =
        ec.GenerateKeys(privatePath, publicPath, hashFilePath, bytes, aes128 ? AES_128_CBC : AES_256_CBC);
    wipe(bytes);
    return result;
}

[[noreturn]] void generateSingle(EC_Crypto &ec)
{
    const int generated = generateOne(ec, privateKeyPath, publicKeyPath, hashPath, password);
    wipe(password); // cleanses the text shared by every copy of it
    if (generated != 1)
        generationFailed();
    checkKeyFiles(privateKeyPath, publicKeyPath, hashPath);
    MessageOut(QStringLiteral("Keys generated successfully.\n"), MSG_SUCCESS);
    printKeyFiles(privateKeyPath, publicKeyPath, hashPath);
    exitKeyGen(0);
}

// A key set is only useful whole: the first key that fails ends the run
// before a table hash is written.
[[noreturn]] void generateSet(EC_Crypto &ec)
{
    pubKeysTable = QVector<QByteArray>(hashtable::kEntries, QByteArray(kBinaryKeyBufferSize, '\0'));
    for (int i = 0; i < numberKeys; ++i) {
        const KeyFiles files = numberedFiles(i);
        const int generated =
            generateOne(ec, files.privatePath, files.publicPath, files.hashFilePath, passwordTable.value(i));
        if (i < passwordTable.size())
            wipe(passwordTable[i]); // cleanses the text shared by every copy of it
        if (generated != 1)
            generationFailed();
        checkKeyFiles(files.privatePath, files.publicPath, files.hashFilePath);
        MessageOut(QStringLiteral("Keys packet %1 generated successfully.\n").arg(i), MSG_SUCCESS);
        printKeyFiles(files.privatePath, files.publicPath, files.hashFilePath);
        MessageOut(QString(60, QLatin1Char('-')) + QStringLiteral("\n"), MSG_INFO);
        std::fflush(stdout);

        // The table is computed from the public key as written to disk.
        QByteArray bin;
        if (ec.GetPubKeyBin(files.publicPath, bin) != 1)
            exitKeyGen(1);
        pubKeysTable[i] = bin;
    }

    createHashTable();
    calculateTableHashValue();

    const QString tablePath = tableHashPath();
    if (ec.SaveHashTableHash(tableHashValue, tablePath) != 1)
        exitKeyGen(1);
    if (!QFile::exists(tablePath)) {
        MessageOut(QStringLiteral("Error: Hash hashes file path does not exist\n"), MSG_ERROR);
        exitKeyGen(1);
    }
    MessageOut(QStringLiteral("Hash of table of Hash of {algorithm + public Key} file generated successfully.\n"),
               MSG_SUCCESS);
    MessageOut(QStringLiteral("+ Hash Hash: "), MSG_INFO);
    MessageOut(tablePath + QStringLiteral("\n"), MSG_INFO);
    exitKeyGen(0);
}

} // namespace

void checkOutputPaths()
{
    QStringList paths;
    if (isKeyNumberCommand) {
        for (int i = 0; i < numberKeys; ++i) {
            const KeyFiles files = numberedFiles(i);
            paths << files.privatePath << files.publicPath << files.hashFilePath;
        }
        paths << tableHashPath();
    } else {
        paths << privateKeyPath << publicKeyPath << hashPath;
    }
    // Two files of one run under one name would overwrite each other: a
    // private key replaced by its own public key is lost for good.
    QSet<QString> seen;
    for (const QString &path : paths) {
        const QString name = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        if (seen.contains(name)) {
            MessageOut(QStringLiteral("Error: two output files of this run would have the same path: ") + path +
                           QStringLiteral("\n"),
                       MSG_ERROR);
            exitKeyGen(1);
        }
        seen.insert(name);
    }
}

void generateKeys()
{
    EC_Crypto ec;
    if (ec.SetCurveNID(brainpoolP256t1 ? kNidBrainpoolP256t1 : kNidPrime256v1) != 1)
        exitKeyGen(1);
    if (isKeyNumberCommand)
        generateSet(ec);
    generateSingle(ec);
}
