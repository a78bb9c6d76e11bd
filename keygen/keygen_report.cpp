#include "keygen_report.h"

#include "keygen.h"

#include "console_sink.h"
#include "json_console.h"
#include "json_report.h"
#include "messages.h"
#include "status_text.h"

#include <QJsonArray>

#include <cstdio>

namespace {

// Each line of a printed error text, as a report gives it: blanks
// simplified, empty lines left out, without the "Error: " that a library
// message worded whole for the console begins with (Status::oneLine takes
// it off, the one place that knows that form).
QStringList reportLines(const QString &text)
{
    QStringList lines;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = imagelib::Status::failure(raw).oneLine().simplified();
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

QStringList reportLines(const imagelib::Message &message)
{
    if (message.errorSentence)
        return {message.text.simplified()};
    return reportLines(message.plain ? QString::fromUtf8(message.raw) : message.text);
}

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

void KeygenSink::write(const imagelib::Message &message)
{
    cli::consoleSink().write(message);
    if (message.kind == MSG_ERROR)
        result_.errorLines << reportLines(message);
}

QByteArray KeygenResult::anchor() const
{
    if (!tableHash.isEmpty())
        return tableHash;
    return keys.size() == 1 ? keys.front().hash : QByteArray();
}

void KeygenResult::warn(const QString &text)
{
    warnings << text;
    const QByteArray line = "Warning: " + text.toLocal8Bit() + "\n";
    std::fflush(stdout);
    std::fputs(line.constData(), stderr);
}

void KeygenResult::error(const QString &sentence, const char *end)
{
    MessageOut(QStringLiteral("Error: ") + sentence + QLatin1String(end), MSG_ERROR);
    errorLines << sentence.simplified();
}

void KeygenResult::errorText(const QString &text)
{
    MessageOut(text, MSG_ERROR);
    errorLines << reportLines(text);
}

void KeygenResult::fail(const imagelib::Status &status)
{
    for (const imagelib::Message &m : cli::errorMessages(status))
        sink.write(m);
}

void KeygenResult::keepError(const QString &line)
{
    errorLines << line.simplified();
}

namespace keygenreport {

QJsonObject jsonReport(const KeygenResult &result, int status, const QString &interrupted)
{
    const bool ok = status == 0;
    QJsonObject root = program::reportFields(QStringLiteral("key_generator"), ok,
                                             !interrupted.isEmpty() ? interrupted : result.errorReport(),
                                             result.warnings);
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

void printKeyPacket(const KeygenResult &result, int position)
{
    MessageOut(QStringLiteral("Keys packet %1 generated successfully.\n").arg(position), MSG_SUCCESS);
    printKeyLines(result.keys[position]);
    MessageOut(QString(60, QLatin1Char('-')) + QStringLiteral("\n"), MSG_INFO);
    std::fflush(stdout);
}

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
