// SignedImage: the record of one signing run and the builder of its image.
// The front end fills the public members; the builder lays out the header
// (version 1, or version 2 with its extension headers), builds the public keys
// hash table, encrypts an FSBL payload, places the signature and writes the file.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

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
    bool hasHeaderVersion = false;  // createUnsignedImage does nothing while false
    bool hasPassword = false;
    bool hasEncryptionKey = false;
    bool hasBinaryType = false;
    bool isUnsigned = false;
    bool hasInputHeader = false;
    bool hasAuthExtension = false;
    bool hasEncExtension = false;
    bool hasPadExtension = false;
    bool hasDerivationConstant = false;
    bool saveTableHash = false;     // write pkcsPublicKeysHashHashes.bin next to the output

    // Values.
    QString binaryPath;
    QStringList publicKeyPaths;
    QString privateKeyPath;
    QString encryptionKeyPath;
    QByteArray password;            // UTF-8; wiped after use
    uint32_t imageVersion = 0;
    int32_t headerVersion = 1;
    uint32_t ecdsaAlgorithm = 1;
    uint32_t entryPoint = 0xFFFFFFFF;
    uint32_t loadAddress = 0xFFFFFFFF;
    uint32_t optionFlags = 0;
    uint32_t checksumValue = 0;
    QString binaryTypeName;
    uint32_t binaryType = 0;
    int32_t imageSize = 0;
    QString outputPath;
    int32_t headerSize = 256;
    QByteArray signature;           // 64 bytes, r || s
    QByteArray publicKey;           // 64 bytes, X || Y (version 1)
    QByteArray imageData;           // header followed by payload, imageSize bytes
    QMap<QString, uint32_t> binaryTypes;
    int32_t authHeaderSize = 0;
    int32_t encHeaderSize = 0;
    int32_t padHeaderSize = 0;
    int32_t extensionsSize = 0;
    int32_t numberOfKeys = 1;
    int32_t headerOffset = 0;
    uint32_t derivationConstant = 0;
    int32_t activeKeyIndex = 255;   // 255: no public key matched
    QByteArray tableHashValue;      // 32 bytes
    QByteArray binaryData;          // copy of the input (grown by paddingFsblImage)
    QByteArray encryptionKey;       // 16-byte FSBL secret; wiped after use
    QVector<QByteArray> pubKeysTable;        // 8 x 64 bytes
    QVector<QByteArray> newPubKeysHashTable; // 8 x 32 bytes
    QByteArray plainHash;           // 16 bytes

    static uint32_t checksum(const uint8_t *data, int32_t length);
    void createHeaderVersion1();
    void createHeaderVersion2(int32_t extensionsLength);
    void authenticationExtensionHeader(int32_t keyIndex);
    void encryptedFsblExtensionHeader(const QByteArray &plainHash, uint32_t derivationConstant);
    void paddingExtensionHeader();
    static int32_t randomByte();
    void paddingFsblImage(int32_t padLength, int32_t currentLength);
    static QByteArray sha256(const uint8_t *data, int32_t length);
    void createHashTable();
    void calculateTableHashValue();
    // Reads up to length raw bytes of the file into buffer; false when the file
    // cannot be opened or is shorter.
    static bool read(const QString &path, uint8_t *buffer, int32_t length);
    // Lays out the complete header; false (after an "Error: ..." line) when a
    // file it must write cannot be written or memory runs out.
    bool createUnsignedImage();
    // Places the signature and writes the output file read-only (0444); false
    // (after an "Error: ..." line naming the path) when it cannot be written.
    // The same as placeSignature() followed by writeImage(), for a caller that
    // wants to check the finished bytes in between.
    bool createSignedImage();
    // Copies the 64-byte signature to its field: imageData then holds the
    // complete image. False (after an "Error: ..." line) when signature or
    // imageData has the wrong size.
    bool placeSignature();
    // Writes the first imageSize bytes of imageData to outputPath (0444).
    bool writeImage();
};
