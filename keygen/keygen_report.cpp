#include "keygen_report.h"

#include "keygen.h"

#include "console.h"
#include "crypto.h"
#include "ec_crypto.h"
#include "json_console.h"
#include "json_report.h"
#include "ossl.h"
#include "run_record.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <openssl/pem.h>

namespace keygenreport {

namespace {

constexpr int kHashSize = 32;

struct State {
    bool json = false;
    QHash<QString, QByteArray> written; // path -> the bytes this run put there
    program::RunRecord record;
};

State &state()
{
    static State s;
    return s;
}

// The bytes the run wrote at path, when it wrote a hash there.
QByteArray writtenHash(const QString &path)
{
    const QByteArray bytes = state().written.value(path);
    return bytes.size() == kHashSize ? bytes : QByteArray();
}

// X || Y of the public key PEM the run wrote at path.
QByteArray writtenPublicKey(const QString &path)
{
    const QByteArray pem = state().written.value(path);
    if (pem.isEmpty())
        return QByteArray();
    ossl::Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    ossl::PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    QByteArray xy;
    imagelib::CollectingSink quiet; // the report prints nothing of its own
    EC_Crypto ec(quiet, brainpoolP256t1 ? kNidBrainpoolP256t1 : kNidPrime256v1);
    if (!key || ec.GetPubKeyBin(key.get(), xy) != 1)
        return QByteArray();
    return xy;
}

QJsonObject report(int status, const QString &interrupted)
{
    State &s = state();
    const bool ok = status == 0;
    const QString error = !interrupted.isEmpty() ? interrupted : s.record.errorText();
    QJsonObject root = program::reportFields(QStringLiteral("key_generator"), ok, error, s.record.warnings());
    root[QStringLiteral("algorithm")] =
        program::algorithmOrNull(brainpoolP256t1 ? kAlgorithmBrainpool : kAlgorithmP256);

    QJsonArray keys;
    QByteArray anchor;
    const QString tablePath = runTableHashPath();
    if (ok) {
        const QVector<KeyPairFiles> files = runKeyFiles();
        for (int i = 0; i < files.size(); ++i) {
            const QByteArray hash = writtenHash(files[i].hashFilePath);
            QJsonObject key{
                {QStringLiteral("key_index"), i},
                {QStringLiteral("public_key"), QString::fromLatin1(writtenPublicKey(files[i].publicPath).toHex())},
                {QStringLiteral("public_key_sha256"), QString::fromLatin1(hash.toHex())},
                {QStringLiteral("public_key_file"), files[i].publicPath},
                {QStringLiteral("public_key_hash_file"), files[i].hashFilePath},
            };
            // A token key has no private key file: its URI names it instead.
            if (tokenKeys.on) {
                key[QStringLiteral("uri")] = tokenKeys.uris.value(i);
                key[QStringLiteral("token_key_id")] = static_cast<qint64>(tokenKeys.keyIndexes.value(i));
                key[QStringLiteral("label")] = tokenKeyLabel(i);
            } else {
                key[QStringLiteral("private_key")] = files[i].privatePath;
            }
            keys.append(key);
            if (files.size() == 1)
                anchor = hash;
        }
        if (!tablePath.isEmpty())
            anchor = writtenHash(tablePath);
    }
    root[QStringLiteral("keys")] = keys;
    root[QStringLiteral("table_hash_file")] = ok && !tablePath.isEmpty() ? QJsonValue(tablePath) : QJsonValue();
    root[QStringLiteral("anchor")] = program::anchorOrNull(
        tablePath.isEmpty() ? program::AnchorKind::PublicKeyHash : program::AnchorKind::TableHash, anchor);
    return root;
}

} // namespace

void begin(const QStringList &args)
{
    console::tellEndOfInputTo([](const QString &message) { state().record.keepError(message); });
    state().json = program::startJsonReport(args, [](int status) { return report(status, QString()); });
}

bool jsonMode()
{
    return state().json;
}

void reportInterrupts()
{
    if (state().json)
        program::reportInterruptsAsJson([](const QString &message) { return report(1, message); });
}

void noteWritten(const QString &path, const QByteArray &data)
{
    state().written.insert(path, data);
}

program::RunRecord &record()
{
    return state().record;
}

} // namespace keygenreport
