// The trust anchor as a C header, the file a factory's programming step
// includes: per key set the 32 anchor bytes in file byte order and the same
// bytes as eight 32-bit words read little-endian, as a device reads them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>

namespace anchorheader {

enum class Kind {
    PublicKeyHash, // SHA-256 of one public key X || Y
    TableHash,     // SHA-256 of the key hash entries of a set
};

struct Anchor {
    QString keySet;     // the key set's name, shown in the comment
    QString identifier; // NAME of NAME[32] and NAME_WORDS[8], from identifierFor
    Kind kind = Kind::TableHash;
    int keys = 0;       // the entries of a table hash
    uint32_t algorithm = 1;
    QByteArray value;   // 32 bytes
};

// The C identifier of a name: upper case, each "-" or "." as "_". Empty,
// with why, when that is no identifier a C compiler takes as the program's
// own (empty, a leading digit, another character, or one the C standard
// reserves: "_" followed by a capital or a second "_").
QString identifierFor(const QString &name, QString *why);

// The header: an include guard from guardName (any text; what is no
// identifier character becomes "_"), <stdint.h>, and for each anchor a
// comment naming the key set, the kind and the algorithm, then
//   static const uint8_t NAME[32] = {...};
//   static const uint32_t NAME_WORDS[8] = {...};
// writtenBy names the program in the first comment. Empty when an anchor's
// value is not 32 bytes or two anchors share an identifier.
QByteArray headerText(const QVector<Anchor> &anchors, const QString &guardName, const QString &writtenBy);

} // namespace anchorheader
