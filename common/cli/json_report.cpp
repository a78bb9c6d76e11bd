/*
 * Builds the pieces that JSON reports share out of plain result values. imageFactsOf copies what a
 * checked image's header says into an ImageFacts, the caller adds the file's size and hash, and
 * addImageFacts writes it all into the report object. The OrNull helpers keep one convention: an
 * unknown value becomes null while its key stays in the report. Nothing is stored between calls.
 */
#include "json_report.h"

#include "crypto.h"
#include "hash_table.h"
#include "image_layout.h"

#include <QJsonArray>

namespace program {

namespace {

QJsonArray wordsLittleEndian(const QByteArray &digest)
{
    QJsonArray words;
    // Each 32-bit word fits a double exactly, up to 0xffffffff, written as 4294967295.
    for (uint32_t w : hashtable::wordsLittleEndian(digest))
        words.append(static_cast<double>(w));
    return words;
}

// The words as the text reports print them.
QJsonArray wordsLittleEndianHex(const QByteArray &digest)
{
    // One text is split at its spaces; skipping empty parts keeps a doubled or trailing space from
    // adding an empty entry.
    return QJsonArray::fromStringList(hashtable::wordsText(digest).split(QLatin1Char(' '), Qt::SkipEmptyParts));
}

template <typename T>
QJsonValue numberOrNull(const std::optional<T> &value)
{
    // The test is for presence, not for zero: a load address of 0 is written as 0, and only an
    // unset one as null.
    return value ? QJsonValue(static_cast<double>(*value)) : QJsonValue();
}

} // namespace

QJsonObject reportFields(const QString &programName, bool ok, const QString &error, const QStringList &warnings)
{
    // An error text passed along with ok set to true is dropped, so "error" is non-null exactly
    // when the run failed.
    return QJsonObject{
        {QStringLiteral("ok"), ok},
        {QStringLiteral("error"), ok                ? QJsonValue()
                                  : error.isEmpty() ? QJsonValue(QStringLiteral("the run failed"))
                                                    : QJsonValue(error)},
        {QStringLiteral("warnings"), QJsonArray::fromStringList(warnings)},
        {QStringLiteral("program"), programName},
        {QStringLiteral("version"), QStringLiteral(FST_VERSION_TEXT)},
        {QStringLiteral("schema_version"), kJsonSchemaVersion},
    };
}

AnchorKind anchorKindOf(int headerVersion)
{
    // Every version but 2 falls to the public key hash, even 0 for not known. That does no harm
    // for the facts of an unusable report, whose anchor is empty and so written as null.
    return headerVersion == 2 ? AnchorKind::TableHash : AnchorKind::PublicKeyHash;
}

QJsonObject anchorJson(AnchorKind kind, const QByteArray &anchor)
{
    return QJsonObject{
        {QStringLiteral("kind"),
         kind == AnchorKind::TableHash ? QStringLiteral("table_hash") : QStringLiteral("public_key_hash")},
        {QStringLiteral("hex"), QString::fromLatin1(anchor.toHex())},
        {QStringLiteral("words_le"), wordsLittleEndian(anchor)},
        {QStringLiteral("words_le_hex"), wordsLittleEndianHex(anchor)},
    };
}

QJsonValue anchorOrNull(AnchorKind kind, const QByteArray &anchor)
{
    // Without this an empty anchor would become an object with an empty "hex", which a reader
    // could take for a real anchor.
    return anchor.isEmpty() ? QJsonValue() : QJsonValue(anchorJson(kind, anchor));
}

void addImageFacts(QJsonObject &report, const ImageFacts &facts)
{
    // The name can be null even when there is a code, so both cases are tested before a string is
    // made from it.
    const char *type = facts.binaryType ? layout::binaryTypeName(*facts.binaryType) : nullptr;
    report[QStringLiteral("type")] = type != nullptr ? QJsonValue(QLatin1String(type)) : QJsonValue();
    report[QStringLiteral("header_version")] = facts.headerVersion == 1 || facts.headerVersion == 2
                                                   ? QJsonValue(facts.headerVersion)
                                                   : QJsonValue();
    report[QStringLiteral("image_version")] = numberOrNull(facts.imageVersion);
    report[QStringLiteral("load_address")] = numberOrNull(facts.loadAddress);
    report[QStringLiteral("entry_point")] = numberOrNull(facts.entryPoint);
    report[QStringLiteral("size")] = numberOrNull(facts.size);
    report[QStringLiteral("sha256")] = hexOrNull(facts.sha256);
    report[QStringLiteral("signed")] = facts.isSigned;
    report[QStringLiteral("algorithm")] = algorithmOrNull(facts.algorithm);
    report[QStringLiteral("key_index")] = numberOrNull(facts.keyIndex);
    report[QStringLiteral("anchor")] = anchorOrNull(anchorKindOf(facts.headerVersion), facts.anchor);
}

ImageFacts imageFactsOf(const imagecheck::Report &report)
{
    ImageFacts facts;
    const image::ParsedImage &p = report.parsed;
    // The untouched defaults make addImageFacts write null for each header fact and false for
    // "signed".
    if (!report.usable || !p.base)
        return facts;
    // Anything but V2 counts as version 1, which relies on the check for a usable report above.
    facts.headerVersion = p.version == image::HeaderVersion::V2 ? 2 : 1;
    facts.imageVersion = p.base->imageVersion.value;
    facts.loadAddress = p.base->loadAddress.value;
    facts.entryPoint = p.base->entryPoint.value;
    if (p.v1)
        facts.binaryType = p.v1->binaryType.value;
    if (p.v2)
        facts.binaryType = p.v2->binaryType.value;
    facts.isSigned = !report.isUnsigned;
    // An unsigned image leaves these three unset, so its key index is reported as null and not as
    // 0.
    if (facts.isSigned) {
        facts.algorithm = report.algorithm;
        // Without an authentication extension there is no index to read, so a signed version 1
        // image reports 0.
        facts.keyIndex = p.v2 && p.v2->authentication ? static_cast<int>(p.v2->authentication->keyIndex.value) : 0;
        facts.anchor = report.anchor;
    }
    return facts;
}

QJsonValue algorithmOrNull(std::optional<uint32_t> code)
{
    // Codes are filtered here, so curveNameOf is called only with the two that have a curve name.
    if (!code || (*code != kAlgorithmP256 && *code != kAlgorithmBrainpool))
        return QJsonValue();
    return QJsonValue(QLatin1String(curveNameOf(*code)));
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonValue hexOrNull(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(bytes.toHex()));
}

} // namespace program
