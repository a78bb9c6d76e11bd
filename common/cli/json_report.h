// The JSON vocabulary the four programs share (docs/json.md defines every
// name): the fields every report opens with, the facts of one image, and the
// trust anchor object. A report is built from a run's result values only;
// these writers are the one place where a fact gets its JSON name and type.
#pragma once

#include "image_check.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace program {

// The version of the vocabulary; every report carries it as "schema_version".
constexpr int kJsonSchemaVersion = 1;

// {"ok", "error" (null when ok), "warnings", "program", "version",
// "schema_version"}: the fields every report has. version is the program's
// version text ("v2.10.0"). A failure that said nothing is "the run failed".
QJsonObject reportFields(const QString &programName, bool ok, const QString &error, const QStringList &warnings);

// What a device's trust anchor is: the SHA-256 of the public key (one key,
// header version 1) or of the public keys hash table (header version 2).
enum class AnchorKind { PublicKeyHash, TableHash };
AnchorKind anchorKindOf(int headerVersion);

// {"kind": "public_key_hash" | "table_hash", "hex", "words_le",
// "words_le_hex"}: the anchor's 32 bytes, and the eight words a device
// compares, read little-endian, as numbers and as "0x" and eight hex digits.
QJsonObject anchorJson(AnchorKind kind, const QByteArray &anchor);
// The same, or null when anchor is empty.
QJsonValue anchorOrNull(AnchorKind kind, const QByteArray &anchor);

// The facts every report of one image carries; a fact that is not known or
// does not apply is null.
struct ImageFacts {
    std::optional<uint32_t> binaryType;   // "type", by the name -t takes
    int headerVersion = 0;                // "header_version": 1 or 2; 0: not known
    std::optional<uint32_t> imageVersion; // "image_version"
    std::optional<uint32_t> loadAddress;  // "load_address"
    std::optional<uint32_t> entryPoint;   // "entry_point"
    std::optional<uint64_t> size;         // "size": bytes of the image file
    QByteArray sha256;                    // "sha256" of the image file
    bool isSigned = false;                // "signed"
    std::optional<uint32_t> algorithm;    // "algorithm", by its curve name
    std::optional<int> keyIndex;          // "key_index": the signing key's position
    QByteArray anchor;                    // "anchor", of the kind the header version gives
};
void addImageFacts(QJsonObject &report, const ImageFacts &facts);

// The facts the header of a checked image holds (a usable report): type,
// header version, image version, addresses, whether it is signed, and for a
// signed image its algorithm, key index and anchor. Size and SHA-256 are the
// caller's: they are of the file.
ImageFacts imageFactsOf(const imagecheck::Report &report);

// The curve name of an algorithm code ("prime256v1", "brainpoolP256t1"),
// or null for none or a code that names no curve.
QJsonValue algorithmOrNull(std::optional<uint32_t> code);
// A text, or null when it is empty.
QJsonValue textOrNull(const QString &text);
// Lower-case hex of the bytes, or null when there are none.
QJsonValue hexOrNull(const QByteArray &bytes);

} // namespace program
