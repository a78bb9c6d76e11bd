/*
 * Builds the table of key hashes, reduces it to one hash and prints such a hash as 32-bit words.
 * createHashTable() fills each slot through entry(), and calculateTableHashValue() hashes the
 * entries in slot order, so the same keys in another order give another table hash.
 */
#include "hash_table.h"

#include <QStringList>

#include "byteio.h"
#include "crypto.h"
#include "image_layout.h"

namespace hashtable {

QByteArray entry(uint32_t algorithm, const QByteArray &publicKey)
{
    uint8_t input[kEntryInputSize] = {};
    ByteWriter w(input, sizeof input);
    w.le32(0, algorithm);
    // A longer value counts with its first 64 bytes; a shorter one is not copied in part but
    // leaves the key bytes zero.
    if (publicKey.size() >= static_cast<int>(layout::kPublicKeySize))
        w.bytes(4, publicKey.constData(), layout::kPublicKeySize);
    return sha256(input, sizeof input);
}

QVector<QByteArray> createHashTable(uint32_t algorithm, const QVector<QByteArray> &publicKeys)
{
    QVector<QByteArray> entries;
    entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i)
        entries.append(entry(algorithm, i < publicKeys.size() ? publicKeys[i] : QByteArray()));
    return entries;
}

QByteArray calculateTableHashValue(const QVector<QByteArray> &entries, int count)
{
    QByteArray all;
    // A count above the table's size hashes the entries there are.
    for (int i = 0; i < count && i < entries.size(); ++i)
        all.append(entries[i]);
    return sha256(all);
}

QVector<uint32_t> wordsLittleEndian(const QByteArray &anchor)
{
    QVector<uint32_t> words;
    // Bytes 12 34 56 78 give the word 0x78563412; one to three bytes at the end are left out.
    for (int i = 0; i + 4 <= anchor.size(); i += 4) {
        const auto *b = reinterpret_cast<const uint8_t *>(anchor.constData()) + i;
        words.append(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                     static_cast<uint32_t>(b[3]) << 24);
    }
    return words;
}

QString wordsText(const QByteArray &anchor)
{
    QStringList parts;
    for (uint32_t w : wordsLittleEndian(anchor))
        parts << QStringLiteral("0x%1").arg(w, 8, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(' '));
}

} // namespace hashtable
