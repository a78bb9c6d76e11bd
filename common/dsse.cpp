/*
 * Writes and reads signed attestation envelopes as lines of JSON, and builds the byte string their
 * signatures cover. Reading goes from the whole file to single lines, then through the
 * repeated-key scan and Qt's parser to the typed fields and their base64 contents. Each step
 * refuses input that two readers could understand differently. The readers fill a local result and
 * assign it to the caller's object at the end, so a refusal leaves that object untouched.
 * Signatures are decoded here but not verified; that is left to the caller, over the result of
 * preAuthEncoding.
 */
#include "dsse.h"

#include "crypto.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include <cstring>
#include <vector>

namespace dsse {

namespace {

// The payload of an attestation is a few kilobytes; a file far larger is another file.
constexpr int kMaxEnvelopeSize = 16 * 1024 * 1024;

// The key of an object as a reader sees it: its escapes decoded.
QString decodedKey(const QByteArray &raw)
{
    QString key;
    // Plain bytes are gathered and decoded together, because a UTF-8 character may span several
    // bytes and would be spoiled if decoded one byte at a time.
    QByteArray run;
    for (int i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            run.append(raw[i]);
            continue;
        }
        key += QString::fromUtf8(run);
        run.clear();
        const char e = raw[++i];
        if (e == 'u' && i + 4 < raw.size()) {
            key += QChar(static_cast<ushort>(raw.mid(i + 1, 4).toUInt(nullptr, 16)));
            i += 4;
        } else {
            // The two strings run in parallel: n is at index 2 of from, and index 2 of to is the
            // line feed. A quote, backslash or slash is not listed and stands for itself. The test
            // for '\0' is needed because strchr also finds the terminator.
            const char *from = "bfnrt";
            const char *to = "\b\f\n\r\t";
            const char *at = std::strchr(from, e);
            key += QLatin1Char(at != nullptr && e != '\0' ? to[at - from] : e);
        }
    }
    return key + QString::fromUtf8(run);
}

// Whether an object of the text repeats a key. Text that is no JSON may
// give either answer: the parser refuses it afterwards.
bool repeatsAKey(const QByteArray &text)
{
    // One entry per open object or array. An array has object false, so a comma inside it does not
    // make the next string count as a key, and equal keys in different objects do not clash.
    struct Level {
        bool object = false;
        bool expectKey = false;
        QSet<QString> keys;
    };
    std::vector<Level> levels;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            levels.push_back({c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (levels.empty())
                return false;
            levels.pop_back();
        } else if (c == ',' && !levels.empty()) {
            levels.back().expectKey = levels.back().object;
        } else if (c == ':' && !levels.empty()) {
            levels.back().expectKey = false;
        } else if (c == '"') {
            const int start = i + 1;
            // Skipping the character after a backslash keeps \" from ending the string. The loop
            // stops on the closing quote, so braces, commas and colons inside strings never reach
            // the tests above.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\')
                    ++i;
            }
            if (!levels.empty() && levels.back().expectKey) {
                const QString key = decodedKey(text.mid(start, i - start));
                if (levels.back().keys.contains(key))
                    return true;
                levels.back().keys.insert(key);
                levels.back().expectKey = false;
            }
        }
    }
    return false;
}

bool strictBase64(const QString &text, QByteArray *out)
{
    const QByteArray ascii = text.toLatin1();
    const auto result = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the result again must give the same text, so each byte string has one accepted
    // spelling. "QQ==" is the byte 0x41 and passes; "QR==" differs only in unused bits, would come
    // back as "QQ==", and is refused.
    if (!result || result.decoded.toBase64() != ascii)
        return false;
    *out = result.decoded;
    return true;
}

} // namespace

bool parseJson(const QByteArray &text, QJsonDocument *doc, QString *why)
{
    if (repeatsAKey(text)) {
        *why = QStringLiteral("not JSON that means one thing: an object repeats a key");
        return false;
    }
    QJsonParseError error;
    *doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        *why = QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset);
        return false;
    }
    return true;
}

// Sizes count bytes. Type "a" with payload "hi" gives "DSSEv1 1 a 2 hi"; the lengths fix where
// each part ends, even when a part contains spaces.
QByteArray preAuthEncoding(const QByteArray &payloadType, const QByteArray &payload)
{
    return QByteArrayLiteral("DSSEv1 ") + QByteArray::number(payloadType.size()) + ' ' + payloadType + ' ' +
           QByteArray::number(payload.size()) + ' ' + payload;
}

QString keyIdOf(const QByteArray &xy)
{
    return QString::fromLatin1(sha256(xy).toHex());
}

QByteArray derOfRaw(const QByteArray &rs)
{
    if (rs.size() != 64)
        return QByteArray();
    // DER integers are signed and of minimal length. Leading zeros go while the next byte keeps
    // its top bit clear, so 00 7f becomes 7f but 00 80 stays; a leading 80 gets a zero in front,
    // or it would read as negative.
    const auto integer = [](QByteArray b) {
        while (b.size() > 1 && b[0] == '\0' && !(static_cast<uint8_t>(b[1]) & 0x80))
            b.remove(0, 1);
        if (static_cast<uint8_t>(b[0]) & 0x80)
            b.prepend('\0');
        return QByteArray(1, '\x02') + char(b.size()) + b;
    };
    const QByteArray body = integer(rs.left(32)) + integer(rs.mid(32));
    // One length byte is enough: an integer has at most 33 content bytes and 2 of header, so the
    // body is at most 70 bytes, below the 128 where DER needs the long form.
    return QByteArray(1, '\x30') + char(body.size()) + body;
}

QByteArray envelopeLine(const Envelope &envelope)
{
    QJsonArray signatures;
    for (const Signature &s : envelope.signatures)
        signatures.append(QJsonObject{{QStringLiteral("keyid"), s.keyId},
                                      {QStringLiteral("sig"), QString::fromLatin1(s.sig.toBase64())}});
    const QJsonObject root{{QStringLiteral("payloadType"), envelope.payloadType},
                           {QStringLiteral("payload"), QString::fromLatin1(envelope.payload.toBase64())},
                           {QStringLiteral("signatures"), signatures}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact) + '\n';
}

bool readEnvelope(const QByteArray &text, Envelope *envelope, QString *why)
{
    if (text.size() > kMaxEnvelopeSize) {
        *why = QStringLiteral("the file has %1 bytes, more than an attestation holds").arg(text.size());
        return false;
    }
    // One line of JSON Lines: its line break ends it, nothing may follow.
    const QByteArray line = text.endsWith('\n') ? text.left(text.size() - 1) : text;
    if (line.contains('\n')) {
        *why = QStringLiteral("more than one line");
        return false;
    }
    QJsonDocument doc;
    if (!parseJson(line, &doc, why))
        return false;
    if (!doc.isObject()) {
        *why = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject root = doc.object();
    const QJsonValue type = root.value(QStringLiteral("payloadType"));
    const QJsonValue payload = root.value(QStringLiteral("payload"));
    const QJsonValue signatures = root.value(QStringLiteral("signatures"));
    // value() gives Undefined for a missing key, so this one test catches both absent fields and
    // fields of the wrong type.
    if (!type.isString() || !payload.isString() || !signatures.isArray()) {
        *why = QStringLiteral("not a DSSE envelope: payloadType, payload and signatures are needed");
        return false;
    }
    Envelope read;
    read.payloadType = type.toString();
    if (!strictBase64(payload.toString(), &read.payload)) {
        *why = QStringLiteral("the payload is not base64");
        return false;
    }
    for (const QJsonValue &entry : signatures.toArray()) {
        const QJsonValue keyId = entry.toObject().value(QStringLiteral("keyid"));
        const QJsonValue sig = entry.toObject().value(QStringLiteral("sig"));
        Signature s;
        // keyid may be absent and then becomes an empty string, but a null or a number is refused.
        // toObject() on something else yields an empty object, so the two lookups above may run
        // before this check.
        if (!entry.isObject() || !sig.isString() || !(keyId.isString() || keyId.isUndefined()) ||
            !strictBase64(sig.toString(), &s.sig)) {
            *why = QStringLiteral("signature %1 is not an object with a base64 sig").arg(read.signatures.size() + 1);
            return false;
        }
        s.keyId = keyId.toString();
        read.signatures.append(s);
    }
    if (read.signatures.isEmpty()) {
        *why = QStringLiteral("the envelope has no signature");
        return false;
    }
    *envelope = read;
    return true;
}

bool readEnvelopes(const QByteArray &text, QVector<Envelope> *envelopes, QString *why)
{
    if (text.size() > kMaxEnvelopeSize) {
        *why = QStringLiteral("the file has %1 bytes, more than an attestation holds").arg(text.size());
        return false;
    }
    if (text.isEmpty()) {
        *why = QStringLiteral("the file holds no envelope");
        return false;
    }
    // Every line is an envelope: one left unread could say anything.
    QList<QByteArray> lines = text.split('\n');
    if (text.endsWith('\n'))
        lines.removeLast();
    QVector<Envelope> read;
    for (int i = 0; i < lines.size(); ++i) {
        Envelope envelope;
        QString lineWhy;
        if (lines[i].trimmed().isEmpty())
            lineWhy = QStringLiteral("an empty line, not an envelope");
        else if (!readEnvelope(lines[i], &envelope, &lineWhy))
            lineWhy = lineWhy.isEmpty() ? QStringLiteral("not an envelope") : lineWhy;
        // A non-empty lineWhy is the mark of failure, which is why a refusal without a reason is
        // given a general one above.
        if (!lineWhy.isEmpty()) {
            *why = QStringLiteral("line %1: %2").arg(i + 1).arg(lineWhy);
            return false;
        }
        read.append(envelope);
    }
    *envelopes = read;
    return true;
}

} // namespace dsse
