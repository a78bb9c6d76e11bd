// SignedImage: the settings of one signing run as the front end gathers
// them from the command line or the prompts. The image library builds the
// image from them (see image_job.h).
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include "secret_buffer.h"

#include <cstdint>

class SignedImage {
public:
    SignedImage();

    // Flags.
    bool hasBinaryImage = false;
    bool hasPublicKey = false;
    bool hasPrivateKey = false;
    bool hasEntryPoint = false;
    bool hasLoadAddress = false;
    bool hasImageVersion = false;
    bool hasHeaderVersion = false;
    bool hasPassword = false;
    bool hasEncryptionKey = false;
    bool hasBinaryType = false;
    bool isUnsigned = false;
    bool hasInputHeader = false;
    bool hasDerivationConstant = false;
    bool deterministic = false;     // -det: RFC 6979 nonce, derived padding fill

    // Values.
    QString binaryPath;
    QStringList publicKeyPaths;
    QString privateKeyPath;
    QStringList providers;          // --provider: OpenSSL providers loaded besides the default
    imagelib::Secret password;      // UTF-8; wiped once the signer holds its own
    QString passwordOption;         // the option that gave it, as written: -pwd, --password-file, ...
    QString passwordSource;         // --password-file's file or --password-env's variable, read once checked
    QString passwordFile;           // --password-file's file, for the output guard
    uint32_t imageVersion = 0;
    int32_t headerVersion = 1;
    uint32_t ecdsaAlgorithm = 1;
    uint32_t entryPoint = 0xFFFFFFFF;
    uint32_t loadAddress = 0xFFFFFFFF;
    uint32_t optionFlags = 0;
    uint32_t binaryType = 0;
    QString outputPath;
    QMap<QString, uint32_t> binaryTypes;
    int32_t numberOfKeys = 1;
    uint32_t derivationConstant = 0;
    QString encryptionKeyPath;      // -enck's file, for the output guard
    QByteArray encryptionKey;       // 16-byte FSBL secret; wiped after use
    bool hasOptionFlags = false;    // -of was given
    QString policyPath;             // --policy: what the image must be to be written
    QString logDir;                 // --log: the signing log the image is recorded in
    QString logKeyPath;             // --log-key: the log's private key, if not in the log folder

    // Reads up to length raw bytes of the file into buffer; false when the file
    // cannot be opened or is shorter.
    static bool read(const QString &path, uint8_t *buffer, int32_t length);
};
