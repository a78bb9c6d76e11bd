// DSSE envelopes (the Dead Simple Signing Envelope of in-toto) holding an
// in-toto Statement: the pre-authentication encoding that is signed, the
// envelope's JSON form, and its reading. ECDSA signatures over the SHA-256
// of the encoding, DER-encoded; the key id is the lower-case hex SHA-256 of
// the signing key's 64-byte X || Y form.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QVector>

namespace dsse {

constexpr char kPayloadType[] = "application/vnd.in-toto+json";
constexpr char kStatementType[] = "https://in-toto.io/Statement/v1";
constexpr char kSlsaProvenance[] = "https://slsa.dev/provenance/v1";

// "DSSEv1" SP len(type) SP type SP len(body) SP body, lengths in decimal.
QByteArray preAuthEncoding(const QByteArray &payloadType, const QByteArray &payload);

// The key id of a public key (64-byte X || Y).
QString keyIdOf(const QByteArray &xy);

// ECDSA-Sig-Value DER of a 64-byte r || s signature; empty when it is not 64 bytes.
QByteArray derOfRaw(const QByteArray &rs);

struct Signature {
    QString keyId;
    QByteArray sig; // DER, decoded from base64
};

struct Envelope {
    QString payloadType;
    QByteArray payload; // decoded from base64
    QVector<Signature> signatures;
};

// The envelope as one line of compact JSON with a final line break (the
// JSON Lines form of in-toto attestation bundles).
QByteArray envelopeLine(const Envelope &envelope);

// Parses JSON text that someone else wrote. An object that repeats a key is
// refused: parsers disagree on which value counts (an attestation must mean
// one thing to every reader), and Qt 5's parser loses memory on it.
bool parseJson(const QByteArray &text, QJsonDocument *doc, QString *why);

// Reads one envelope: a JSON object with payloadType, payload (base64) and
// at least one signature, on one line (a final line break is allowed).
// False, with why, for anything else.
bool readEnvelope(const QByteArray &text, Envelope *envelope, QString *why);

// Reads a JSON Lines file of envelopes: every line (a final line break ends
// the last) must be one, an empty line too. False, with why naming the first
// bad line ("line 2: not JSON: ..."), when one is not, or there is none.
bool readEnvelopes(const QByteArray &text, QVector<Envelope> *envelopes, QString *why);

} // namespace dsse
