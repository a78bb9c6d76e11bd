// The public keys hash table: entry i is SHA-256(le32(algorithm) || X_i || Y_i),
// and the table hash, SHA-256 of the concatenated entries, stands for the set.
#pragma once

#include "image_layout.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>

namespace hashtable {

constexpr int kEntries = static_cast<int>(layout::auth::kMaxKeys);
constexpr int kEntryInputSize = 68;

// One entry from the algorithm code and a 64-byte public key binary form.
QByteArray entry(uint32_t algorithm, const QByteArray &publicKey);

// kEntries entries; keys missing from the list (or shorter than 64 bytes) are
// hashed as zero bytes behind the algorithm code.
QVector<QByteArray> createHashTable(uint32_t algorithm, const QVector<QByteArray> &publicKeys);

// SHA-256 over the first count entries (count 8 in the signing tool, the
// number of keys in the key generator).
QByteArray calculateTableHashValue(const QVector<QByteArray> &entries, int count);

// A 32-byte trust anchor as the device reads it: eight 32-bit words, each
// little-endian (a shorter value gives its whole words).
QVector<uint32_t> wordsLittleEndian(const QByteArray &anchor);
// The same words as "0x" and eight hex digits, separated by spaces, as every
// report prints them.
QString wordsText(const QByteArray &anchor);

} // namespace hashtable
