#include "hash_table.h"

#include "byteio.h"
#include "crypto.h"
#include "image_layout.h"

namespace hashtable {

QByteArray entry(uint32_t algorithm, const QByteArray &publicKey)
{
    uint8_t input[kEntryInputSize] = {};
    ByteWriter w(input, sizeof input);
    w.le32(0, algorithm);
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
    for (int i = 0; i < count && i < entries.size(); ++i)
        all.append(entries[i]);
    return sha256(all);
}

} // namespace hashtable
