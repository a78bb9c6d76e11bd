// The settings of a PKCS#11 token as a program's options give them: plain
// values, read by the token layer, that a front end fills without knowing
// anything of the token code.
#pragma once

#include <QString>

#include <vector>

namespace imagelib {

struct TokenOptions {
    bool hasModule = false;
    QString modulePath;                    // the module library to load
    bool hasSlotIndex = false;
    unsigned long slotIndex = 0;           // position in the module's slot list
    bool hasKeyIndexes = false;
    std::vector<unsigned long> keyIndexes; // the source of each key's CKA_ID, in header order
    bool hasActiveKeyIndex = false;
    unsigned long activeKeyIndex = 0;      // position in keyIndexes of the signing key
    bool hasLabel = false;
    QString labelPrefix = QStringLiteral("key"); // CKA_LABEL of made keys: the prefix, then the position
};

} // namespace imagelib

// A key index as the token's messages and export file names show it:
// lower-case hexadecimal without leading zeros (0x1A gives "1a").
inline QString keyIndexHex(unsigned long keyIndex)
{
    return QString::number(static_cast<qulonglong>(keyIndex), 16);
}
