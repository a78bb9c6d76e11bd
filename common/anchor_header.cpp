#include "anchor_header.h"

#include "crypto.h"
#include "hash_table.h"

#include <QSet>

namespace anchorheader {

namespace {

bool isIdentifierChar(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           c == QLatin1Char('_');
}

QString hexByte(uint8_t b)
{
    return QStringLiteral("0x%1").arg(b, 2, 16, QLatin1Char('0'));
}

QString kindText(const Anchor &a)
{
    if (a.kind == Kind::PublicKeyHash)
        return QStringLiteral("public key hash (SHA-256 of the public key X || Y)");
    return QStringLiteral("table hash (SHA-256 of the %1 key hash %2)").arg(a.keys).arg(a.keys == 1 ? "entry" : "entries");
}

} // namespace

QString identifierFor(const QString &name, QString *why)
{
    QString id = name.toUpper();
    id.replace(QLatin1Char('-'), QLatin1Char('_')).replace(QLatin1Char('.'), QLatin1Char('_'));
    const auto refuse = [&](const QString &reason) {
        *why = QStringLiteral("\"%1\" gives no C identifier: %2").arg(name, reason);
        return QString();
    };
    if (id.isEmpty())
        return refuse(QStringLiteral("it is empty"));
    for (const QChar c : id) {
        if (!isIdentifierChar(c))
            return refuse(QStringLiteral("'%1' is not a letter, digit, \"_\", \"-\" or \".\"").arg(c));
    }
    if (id.at(0).isDigit())
        return refuse(QStringLiteral("it begins with a digit"));
    if (id.startsWith(QLatin1Char('_')) && id.size() > 1 && (id.at(1).isUpper() || id.at(1) == QLatin1Char('_')))
        return refuse(QStringLiteral("C reserves names that begin with \"_\" and a capital or \"__\""));
    return id;
}

QByteArray headerText(const QVector<Anchor> &anchors, const QString &guardName, const QString &writtenBy)
{
    QSet<QString> names;
    for (const Anchor &a : anchors) {
        if (a.value.size() != 32 || a.identifier.isEmpty() || names.contains(a.identifier) ||
            names.contains(a.identifier + QLatin1String("_WORDS")))
            return QByteArray();
        names << a.identifier << a.identifier + QLatin1String("_WORDS");
    }
    QString guard = QStringLiteral("VELKOR_ANCHOR_") + guardName.toUpper() + QStringLiteral("_H");
    for (QChar &c : guard) {
        if (!isIdentifierChar(c))
            c = QLatin1Char('_');
    }

    QString text;
    text += QStringLiteral("/* Trust anchors written by %1: do not edit, write them again from the keys. */\n")
                .arg(writtenBy);
    text += QStringLiteral("#ifndef %1\n#define %1\n\n#include <stdint.h>\n").arg(guard);
    for (const Anchor &a : anchors) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(a.value.constData());
        text += QStringLiteral("\n/* Key set \"%1\": %2, algorithm %3 (%4).\n")
                    .arg(QString(a.keySet).replace(QLatin1String("*/"), QLatin1String("* /")), kindText(a))
                    .arg(a.algorithm)
                    .arg(QLatin1String(curveNameOf(a.algorithm)));
        text += QStringLiteral("   %1: the 32 bytes in file byte order; %1_WORDS: the same bytes as eight\n"
                               "   32-bit words, each read little-endian, as the device reads them. */\n")
                    .arg(a.identifier);
        text += QStringLiteral("static const uint8_t %1[32] = {\n").arg(a.identifier);
        for (int row = 0; row < 4; ++row) {
            QStringList line;
            for (int i = 0; i < 8; ++i)
                line << hexByte(bytes[row * 8 + i]);
            text += QStringLiteral("    ") + line.join(QStringLiteral(", ")) + QStringLiteral(",\n");
        }
        text += QStringLiteral("};\nstatic const uint32_t %1_WORDS[8] = {\n").arg(a.identifier);
        QStringList words;
        for (uint32_t w : hashtable::wordsLittleEndian(a.value))
            words << QStringLiteral("0x%1u").arg(w, 8, 16, QLatin1Char('0'));
        text += QStringLiteral("    ") + words.mid(0, 4).join(QStringLiteral(", ")) + QStringLiteral(",\n    ") +
                words.mid(4).join(QStringLiteral(", ")) + QStringLiteral(",\n};\n");
    }
    text += QStringLiteral("\n#endif\n");
    return text.toUtf8();
}

} // namespace anchorheader
