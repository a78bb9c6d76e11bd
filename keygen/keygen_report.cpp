/*
 * Turns one KeygenResult into console text or a JSON object. The JSON side works by callback:
 * begin and reportInterrupts hand over lambdas that hold a reference to the result and build the
 * report only when the run ends, so whatever is stored in the meantime shows up in it. The text
 * side reads the same result directly, and both sides tell a numbered set by its table hash file.
 */
#include "keygen_report.h"

#include "json_console.h"
#include "json_report.h"
#include "messages.h"

#include <QJsonArray>

namespace {

// A token key is recognised by tokenKeyId holding a value, not by the value itself, so an ID of 0
// still prints the URI.
void printKeyLines(const GeneratedKey &key)
{
    MessageOut(QStringLiteral("+ public key:      "), MSG_INFO);
    MessageOut(key.publicKeyFile + QStringLiteral("\n"), MSG_INFO);
    MessageOut(QStringLiteral("+ private key:     "), MSG_INFO);
    MessageOut((key.tokenKeyId ? key.uri : key.privateKey) + QStringLiteral("\n"), MSG_INFO);
    MessageOut(QStringLiteral("+ public hash key: "), MSG_INFO);
    MessageOut(key.hashFile + QStringLiteral("\n"), MSG_INFO);
}

} // namespace

// The table hash wins when there is one. Without it a lone key yields its own hash, while none or
// several yield empty bytes, since no one key's hash can stand for the others.
QByteArray KeygenResult::anchor() const
{
    if (!tableHash.isEmpty())
        return tableHash;
    return keys.size() == 1 ? keys.front().hash : QByteArray();
}

namespace keygenreport {

// An interrupt's message replaces the recorded errors, but the warnings stay. After a failure the
// keys, table_hash_file and anchor fields are still written, without their values, so the layout
// stays the same.
QJsonObject jsonReport(const KeygenResult &result, int status, const QString &interrupted)
{
    const bool ok = status == 0;
    QJsonObject root = program::reportFields(QStringLiteral("key_generator"), ok,
                                             !interrupted.isEmpty() ? interrupted : result.record.errorLines(),
                                             result.record.warnings());
    root[QStringLiteral("algorithm")] = program::algorithmOrNull(result.algorithm);
    root[QStringLiteral("cipher")] = program::textOrNull(result.cipher);

    // What a failed run staged was never put in place: it reports no key.
    QJsonArray keys;
    if (ok) {
        for (int i = 0; i < result.keys.size(); ++i) {
            const GeneratedKey &k = result.keys[i];
            QJsonObject key{
                {QStringLiteral("key_index"), i},
                {QStringLiteral("public_key"), QString::fromLatin1(k.xy.toHex())},
                {QStringLiteral("public_key_sha256"), QString::fromLatin1(k.hash.toHex())},
                {QStringLiteral("public_key_file"), k.publicKeyFile},
                {QStringLiteral("public_key_hash_file"), k.hashFile},
            };
            // A token key has no private key file: its URI names it instead.
            if (k.tokenKeyId) {
                key[QStringLiteral("uri")] = k.uri;
                // QJsonValue has no constructor for unsigned long, so without the cast the
                // conversion would be ambiguous.
                key[QStringLiteral("token_key_id")] = static_cast<qint64>(*k.tokenKeyId);
                key[QStringLiteral("label")] = k.label;
            } else {
                key[QStringLiteral("private_key")] = k.privateKey;
            }
            keys.append(key);
        }
    }
    root[QStringLiteral("keys")] = keys;
    const bool table = !result.tableHashFile.isEmpty();
    root[QStringLiteral("table_hash_file")] = ok && table ? QJsonValue(result.tableHashFile) : QJsonValue();
    root[QStringLiteral("anchor")] =
        program::anchorOrNull(table ? program::AnchorKind::TableHash : program::AnchorKind::PublicKeyHash,
                              ok ? result.anchor() : QByteArray());
    return root;
}

bool begin(const QStringList &args, const KeygenResult &result)
{
    // The result outlives every way out of the run: the process ends inside
    // the run, before main's frame goes.
    return program::startJsonReport(args, [&result](int status) { return jsonReport(result, status); });
}

void reportInterrupts(const KeygenResult &result)
{
    program::reportInterruptsAsJson([&result](const QString &message) { return jsonReport(result, 1, message); });
}

// position counts from 0 and must be below keys.size(); the number printed matches key_index in
// the JSON.
void printKeyPacket(const KeygenResult &result, int position)
{
    MessageOut(QStringLiteral("Keys packet %1 generated successfully.\n").arg(position), MSG_SUCCESS);
    printKeyLines(result.keys[position]);
    MessageOut(QString(60, QLatin1Char('-')) + QStringLiteral("\n"), MSG_INFO);
    std::fflush(stdout);
}

// packetsShown means the pairs were already printed, which leaves only the table hash to tell.
// Call this once tableHashFile is set: without it a set would print as unnumbered pairs.
void printConclusion(const KeygenResult &result, bool packetsShown)
{
    const bool numbered = !result.tableHashFile.isEmpty();
    if (!packetsShown) {
        for (int i = 0; i < result.keys.size(); ++i) {
            if (numbered) {
                printKeyPacket(result, i);
                continue;
            }
            MessageOut(QStringLiteral("Keys generated successfully.\n"), MSG_SUCCESS);
            printKeyLines(result.keys[i]);
        }
    }
    if (numbered) {
        MessageOut(QStringLiteral("Hash of table of Hash of {algorithm + public Key} file generated successfully.\n"),
                   MSG_SUCCESS);
        MessageOut(QStringLiteral("+ Hash Hash: "), MSG_INFO);
        MessageOut(result.tableHashFile + QStringLiteral("\n"), MSG_INFO);
    }
}

} // namespace keygenreport
