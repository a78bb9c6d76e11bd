// The policy's text to its rules, and an image's facts to one check per rule.
// toml++ does the TOML; this file knows the keys, their types and ranges.

#include "policy.h"

#include "crypto.h"
#include "ec_crypto.h"
#include "hash_table.h"
#include "image_layout.h"
#include "input_file.h"
#include "ossl.h"
#include "toml_depth.h"
#include "toml_include.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace policy {

// A line of zero or below marks a problem of the whole file, as loadPolicy reports an unreadable
// one; the text then leaves out the position instead of printing 0:0.
QString Problem::text() const
{
    if (line <= 0)
        return QStringLiteral("%1: %2").arg(file, message);
    return QStringLiteral("%1:%2:%3: %4").arg(file).arg(line).arg(column).arg(message);
}

namespace {

using tomltext::fromToml;
using tomltext::typeName;

// Limit on the problems that Reader::fail keeps. Reading goes on after it is reached; further
// problems are dropped without notice.
constexpr int kMaxProblems = 20;
// Serves two lengths that happen to agree: a SHA-256 digest, and one coordinate (X or Y) of a
// point on a 256-bit curve. publicKeyXY uses it in the second sense.
constexpr int kHashSize = 32;
constexpr qint64 kMaxAnchorFile = 64 * 1024;
// Positions count from 0, so a policy may name 0 to 7; positions() passes this constant less one
// as its upper bound.
constexpr uint32_t kKeyPositions = 8;

QString typeList()
{
    QStringList names;
    for (const layout::BinaryType &t : layout::kBinaryTypes)
        names << QLatin1String(t.name);
    return names.join(QStringLiteral(", "));
}

// Used twice: checkKeys takes it as the set of accepted keys, and readRules walks it to look the
// values up. A key added here also needs a branch in readRules, or it would be accepted and have
// no effect.
const QStringList kRuleKeys = {"signed",        "header_version",    "algorithm",      "anchors",
                               "revoked_key_positions", "revoked_keys", "min_image_version",
                               "load_address",  "entry_point",       "encrypted",      "max_size",
                               "require_log",   "log_vkeys"};



// Exactly 64 hex digits (either case): the 32 bytes in file byte order.
bool hexValue(const QString &text, QByteArray *bytes)
{
    if (text.size() != 2 * kHashSize || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
        }))
        return false;
    *bytes = QByteArray::fromHex(text.toLatin1());
    return true;
}

// Reads one policy text into result_. Problems are collected instead of ending the read at the
// first one, and a value that fails its check leaves its rule ungiven. Rules copy values and line
// numbers out of the TOML tree, so the result holds nothing that points into it.
class Reader {
public:
    // The file name goes into each problem the reader reports; the folder is what relative anchor
    // paths are joined to.
    Reader(const QString &file, const QString &folder)
    {
        result_.policy.file = file;
        result_.policy.folder = folder;
    }

    // The hash is taken over the raw bytes before any check, so it is present in the result even
    // when the text is refused. The checks then run from the cheapest to the full parse, and each
    // one that fails ends the read with a single problem.
    ReadResult read(const QByteArray &text)
    {
        result_.policy.sha256 = sha256(text);
        if (text.contains('\0')) {
            fail(1, 1, QStringLiteral("not a TOML text: it holds a NUL byte"));
            return finish();
        }
        // Must come before toml::parse, so that the parser is never given a key with more parts
        // than the limit. A line of 0 in the answer means that no such key was found.
        const tomltext::Position deep = tomltext::tooDeepKey(text);
        if (deep.line > 0) {
            fail(deep.line, deep.column,
                 QStringLiteral("a key or table header of more than %1 dotted parts").arg(tomltext::kMaxKeyParts));
            return finish();
        }
        // Relies on toml++ working without exceptions: the result is tested and carries the error,
        // where the other mode would throw. The tree belongs to parsed, which must outlive readTop
        // because the readers below keep pointers to its nodes.
        toml::parse_result parsed = toml::parse(std::string_view(text.constData(), static_cast<size_t>(text.size())));
        if (!parsed) {
            const toml::source_position at = parsed.error().source().begin;
            fail(static_cast<int>(at.line), static_cast<int>(at.column),
                 QStringLiteral("TOML syntax error: ") + fromToml(parsed.error().description()));
            return finish();
        }
        readTop(parsed.table());
        return finish();
    }

private:
    ReadResult result_;

    // The cap applies in the order of discovery, before finish() sorts. With more than 20
    // problems, the ones kept are the first 20 found, which need not be the 20 nearest the top of
    // the file.
    void fail(int line, int column, const QString &message)
    {
        if (result_.problems.size() < kMaxProblems)
            result_.problems.append({result_.policy.file, line, column, message});
    }
    void fail(const toml::source_region &at, const QString &message)
    {
        fail(static_cast<int>(at.begin.line), static_cast<int>(at.begin.column), message);
    }
    static int lineOf(const toml::node &node) { return static_cast<int>(node.source().begin.line); }

    ReadResult finish()
    {
        std::stable_sort(result_.problems.begin(), result_.problems.end(), [](const Problem &a, const Problem &b) {
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
        return result_;
    }

    // Points at the key and not at its value. An unknown key is a problem but does not stop the
    // known keys beside it from being read.
    void checkKeys(const toml::table &table, const QStringList &known, const QString &where)
    {
        for (auto &&[key, node] : table) {
            const QString name = fromToml(key.str());
            if (!known.contains(name))
                fail(key.source(), QStringLiteral("unknown key \"%1\" in %2").arg(name, where));
        }
    }

    // Takes a TOML boolean alone: 1 or "true" in quotes is refused. On failure *out is left as it
    // was, so the rule stays ungiven.
    bool boolean(const toml::node &node, const QString &what, Rule<bool> *out)
    {
        if (!node.is_boolean()) {
            fail(node.source(), QStringLiteral("%1 must be true or false, not %2").arg(what, typeName(node)));
            return false;
        }
        *out = {node.as_boolean()->get(), lineOf(node)};
        return true;
    }

    // An unsigned 32-bit number in decimal or in hexadecimal with 0x, as
    // image_signer takes it, within [low, high].
    bool number(const toml::node &node, const QString &what, uint32_t *out, uint32_t low = 0,
                uint32_t high = std::numeric_limits<uint32_t>::max())
    {
        if (!node.is_integer()) {
            fail(node.source(), QStringLiteral("%1 must be an integer, not %2").arg(what, typeName(node)));
            return false;
        }
        const toml::value<int64_t> &value = *node.as_integer();
        // In toml++ the hexadecimal flag has both base bits set, binary and octal one each.
        // Masking with it therefore isolates the base: decimal gives none, and binary and octal
        // can be told from hexadecimal.
        const toml::value_flags base = value.flags() & toml::value_flags::format_as_hexadecimal;
        if (base == toml::value_flags::format_as_octal || base == toml::value_flags::format_as_binary) {
            fail(node.source(), QStringLiteral("%1 must be written in decimal or in hexadecimal with 0x").arg(what));
            return false;
        }
        const int64_t v = value.get();
        // Compared as signed 64-bit numbers before the narrowing cast. Without this, 0x100000000
        // would wrap to 0 and -1 would become 0xFFFFFFFF, both looking like valid values.
        if (v < static_cast<int64_t>(low) || v > static_cast<int64_t>(high)) {
            fail(node.source(),
                 QStringLiteral("%1 is out of range: %2 is not between %3 and %4").arg(what).arg(v).arg(low).arg(high));
            return false;
        }
        *out = static_cast<uint32_t>(v);
        return true;
    }

    // Reads into a local first, so that a refused number leaves the rule ungiven instead of given
    // with 0.
    bool number(const toml::node &node, const QString &what, Rule<uint32_t> *out, uint32_t low = 0,
                uint32_t high = std::numeric_limits<uint32_t>::max())
    {
        uint32_t v = 0;
        if (!number(node, what, &v, low, high))
            return false;
        *out = {v, lineOf(node)};
        return true;
    }

    // An exact value, or [first, last] inclusive.
    void range(const toml::node &node, const QString &what, Rule<Range> *out)
    {
        if (const toml::array *pair = node.as_array()) {
            uint32_t first = 0;
            uint32_t last = 0;
            if (pair->size() != 2) {
                fail(node.source(), QStringLiteral("%1 must be a number or a range [first, last] of two numbers")
                                        .arg(what));
                return;
            }
            // The second number is not looked at when the first is bad, so one pair yields one
            // problem, placed at the element that caused it.
            if (!number(*pair->get(0), what, &first) || !number(*pair->get(1), what, &last))
                return;
            // Equal ends are accepted: [0x1000, 0x1000] means the same as the single value 0x1000.
            if (first > last) {
                fail(node.source(), QStringLiteral("%1: the range's first value 0x%2 is above its last 0x%3")
                                        .arg(what)
                                        .arg(first, 0, 16)
                                        .arg(last, 0, 16));
                return;
            }
            *out = {Range {first, last}, lineOf(node)};
            return;
        }
        // A single number becomes a range with equal ends, so 0x1000 is stored as 0x1000 to 0x1000
        // and checkImage needs just one test for both forms. rangeText turns it back into a single
        // value.
        uint32_t v = 0;
        if (number(node, what, &v))
            *out = {Range {v, v}, lineOf(node)};
    }

    // A list of strings, none empty and none holding a control character.
    bool strings(const toml::node &node, const QString &what, QVector<QPair<QString, const toml::node *>> *out)
    {
        const toml::array *list = node.as_array();
        if (list == nullptr) {
            fail(node.source(), QStringLiteral("%1 must be a list of strings, not %2").arg(what, typeName(node)));
            return false;
        }
        // The loop continues past a bad item so that each one is reported in the same run. The
        // good items are still appended, so a caller must drop the list when the answer is false.
        bool good = true;
        for (const toml::node &item : *list) {
            if (!item.is_string()) {
                fail(item.source(), QStringLiteral("%1 must hold strings, not %2").arg(what, typeName(item)));
                good = false;
                continue;
            }
            const QString text = fromToml(item.as_string()->get());
            // These texts end up in file paths and in messages, where a line break or an escape
            // character would garble the output.
            if (text.isEmpty() || std::any_of(text.begin(), text.end(),
                                              [](QChar c) { return c.category() == QChar::Other_Control; })) {
                fail(item.source(), QStringLiteral("%1 must not hold an empty text or a control character").arg(what));
                good = false;
                continue;
            }
            // Keeps the address of a node in the parsed tree, for its position in later messages.
            // It is valid only while read() still holds that tree.
            out->append({text, &item});
        }
        return good;
    }

    // Sorts each text into a hash or a file path without opening any file; readAnchorFiles does
    // that later. A path entry keeps an empty value until then.
    void anchors(const toml::node &node, const QString &what, Rules &rules)
    {
        QVector<QPair<QString, const toml::node *>> items;
        if (!strings(node, what, &items))
            return;
        QVector<AnchorRef> refs;
        for (const auto &[text, item] : items) {
            AnchorRef ref;
            ref.written = text;
            ref.line = lineOf(*item);
            ref.column = static_cast<int>(item->source().begin.column);
            // The hash form wins: a text of 64 hex digits is never taken as a file name. A file
            // with such a name can still be given as "./" and the name, since 66 characters cannot
            // be a hash. Relative paths start from the policy's folder, not from the working
            // directory.
            if (!hexValue(text, &ref.value)) {
                const QString folder = result_.policy.folder;
                ref.path = QDir::cleanPath(QDir::isAbsolutePath(text) ? text : folder + QLatin1Char('/') + text);
            }
            refs.append(ref);
        }
        // An empty list still counts as a given rule, and then checkImage finds no match for any
        // image. The rule's line is that of the list, while each entry keeps its own for problems
        // with its file.
        rules.anchors = {refs, lineOf(node)};
    }

    // The hashes are SHA-256 over X || Y, the form checkImage compares with the image's key hash.
    // The first bad entry drops the whole list, so the rule is either complete or ungiven.
    void revokedKeys(const toml::node &node, const QString &what, Rules &rules)
    {
        QVector<QPair<QString, const toml::node *>> items;
        if (!strings(node, what, &items))
            return;
        QVector<QByteArray> hashes;
        for (const auto &[text, item] : items) {
            QByteArray hash;
            if (!hexValue(text, &hash)) {
                fail(item->source(), QStringLiteral("%1 must hold public key hashes of 64 hex digits").arg(what));
                return;
            }
            hashes.append(hash);
        }
        rules.revokedKeys = {hashes, lineOf(node)};
    }

    // number() limits each entry to 0 to 7 and reports it. One bad entry leaves the whole rule
    // ungiven, as in revokedKeys.
    void positions(const toml::node &node, const QString &what, Rules &rules)
    {
        const toml::array *list = node.as_array();
        if (list == nullptr) {
            fail(node.source(), QStringLiteral("%1 must be a list of key positions, not %2").arg(what, typeName(node)));
            return;
        }
        QVector<uint32_t> values;
        for (const toml::node &item : *list) {
            uint32_t v = 0;
            if (!number(item, what, &v, 0, kKeyPositions - 1))
                return;
            values.append(v);
        }
        rules.revokedPositions = {values, lineOf(node)};
    }

    void algorithm(const toml::node &node, const QString &what, Rules &rules)
    {
        // A value that is not a string becomes an empty name, which fits neither curve, so a wrong
        // type and a wrong name share one message. The code 0 stands for no match and therefore
        // must not be the code of a supported algorithm.
        const QString name = node.is_string() ? fromToml(node.as_string()->get()) : QString();
        const uint32_t code = name == QLatin1String(curveNameOf(kAlgorithmP256))        ? kAlgorithmP256
                              : name == QLatin1String(curveNameOf(kAlgorithmBrainpool)) ? kAlgorithmBrainpool
                                                                                         : 0;
        if (code == 0) {
            fail(node.source(), QStringLiteral("%1 must be \"%2\" or \"%3\"")
                                    .arg(what, curveNameOf(kAlgorithmP256), curveNameOf(kAlgorithmBrainpool)));
            return;
        }
        rules.algorithm = {code, lineOf(node)};
    }

    // Fills the rules of one table, [defaults] or a [type.<name>]. The results of the value
    // readers are ignored on purpose: a failure has already been recorded and leaves that rule
    // ungiven, and the next key is still read.
    void readRules(const toml::table &table, const QString &where, Rules &rules)
    {
        for (const QString &key : kRuleKeys) {
            const toml::node *node = table.get(key.toStdString());
            if (node == nullptr)
                continue;
            const QString what = QStringLiteral("%1 in %2").arg(key, where);
            if (key == QLatin1String("signed")) {
                boolean(*node, what, &rules.mustBeSigned);
            } else if (key == QLatin1String("header_version")) {
                // The bounds are the two header versions that factsOf tells apart; 0 or 3 is
                // reported as out of range.
                number(*node, what, &rules.headerVersion, 1, 2);
            } else if (key == QLatin1String("algorithm")) {
                algorithm(*node, what, rules);
            } else if (key == QLatin1String("anchors")) {
                anchors(*node, what, rules);
            } else if (key == QLatin1String("revoked_key_positions")) {
                positions(*node, what, rules);
            } else if (key == QLatin1String("revoked_keys")) {
                revokedKeys(*node, what, rules);
            } else if (key == QLatin1String("min_image_version")) {
                number(*node, what, &rules.minImageVersion);
            } else if (key == QLatin1String("load_address")) {
                range(*node, what, &rules.loadAddress);
            } else if (key == QLatin1String("entry_point")) {
                range(*node, what, &rules.entryPoint);
            } else if (key == QLatin1String("encrypted")) {
                boolean(*node, what, &rules.encrypted);
            } else if (key == QLatin1String("max_size")) {
                number(*node, what, &rules.maxSize);
            } else if (key == QLatin1String("require_log")) {
                boolean(*node, what, &rules.requireLog);
            } else if (key == QLatin1String("log_vkeys")) {
                QVector<QPair<QString, const toml::node *>> items;
                if (strings(*node, what, &items)) {
                    QStringList keys;
                    for (const auto &item : items)
                        keys << item.first;
                    rules.logVerifierKeys = {keys, lineOf(*node)};
                }
            }
        }
    }

    // Null means that the problem has been reported, so callers just skip the table.
    const toml::table *tableOf(const toml::node &node, const QString &what)
    {
        if (!node.is_table()) {
            fail(node.source(), QStringLiteral("%1 must be a table, not %2").arg(what, typeName(node)));
            return nullptr;
        }
        return node.as_table();
    }

    // Reads [defaults] first and then each [type.<name>]. The two are kept apart here;
    // Policy::rulesFor merges them when an image is judged.
    void readTop(const toml::table &top)
    {
        checkKeys(top, {"defaults", "type"}, QStringLiteral("the policy"));
        Policy &p = result_.policy;
        if (const toml::node *node = top.get("defaults")) {
            if (const toml::table *defaults = tableOf(*node, QStringLiteral("defaults"))) {
                // allow_other_types is added to a copy. The shared list also checks the type
                // tables, where this key has no meaning and must stay unknown.
                QStringList known = kRuleKeys;
                known << QStringLiteral("allow_other_types");
                checkKeys(*defaults, known, QStringLiteral("[defaults]"));
                readRules(*defaults, QStringLiteral("[defaults]"), p.defaults);
                if (const toml::node *allow = defaults->get("allow_other_types"))
                    boolean(*allow, QStringLiteral("allow_other_types in [defaults]"), &p.allowOtherTypes);
            }
        }
        const toml::node *types = top.get("type");
        // A policy without type tables is valid. Each image then falls under the defaults, and
        // allow_other_types decides whether its type is accepted.
        if (types == nullptr)
            return;
        const toml::table *table = tableOf(*types, QStringLiteral("type (write [type.<name>] tables)"));
        if (table == nullptr)
            return;
        for (auto &&[key, node] : *table) {
            const QString name = fromToml(key.str());
            const std::optional<uint32_t> code = binaryTypeCode(name);
            // The name must be one from the layout table. An unknown one is reported with the list
            // of valid names and its rules are not read, while the other tables still are.
            if (!code) {
                fail(key.source(), QStringLiteral("unknown binary type \"%1\": the types are %2").arg(name, typeList()));
                continue;
            }
            const QString where = QStringLiteral("[type.%1]").arg(name);
            const toml::table *rules = tableOf(node, where);
            if (rules == nullptr)
                continue;
            checkKeys(*rules, kRuleKeys, where);
            // The entry is made even when the table holds no rules, because its mere presence
            // makes the type a listed one in checkImage. Its line is that of the key, shown in the
            // "type" verdict.
            Policy::TypeRules &entry = p.types[name];
            entry.code = *code;
            entry.line = static_cast<int>(key.source().begin.line);
            readRules(*rules, where, entry.rules);
        }
    }
};

// X || Y of a PEM public key on a supported curve, or empty.
QByteArray publicKeyXY(const QByteArray &pem)
{
    // The BIO reads straight from pem's memory without copying it, so pem must stay unchanged
    // until the function returns.
    ossl::Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    // The callback refuses to supply a password. Without it OpenSSL's default would ask for one on
    // the terminal when the PEM block is encrypted, and the program would wait there.
    ossl::PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, [](char *, int, int, void *) { return -1; }, nullptr)
                       : nullptr);
    // Covers both a text that is no PEM key and a key on another curve. The error queue is emptied
    // so that this failure does not turn up in the report of a later OpenSSL call.
    if (!key || curveGroupName(curveOfKey(key.get())) == nullptr) {
        ERR_clear_error();
        return QByteArray();
    }
    // Starting from null makes OpenSSL allocate the numbers, which the caller must then free.
    BIGNUM *x = nullptr;
    BIGNUM *y = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                     EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    // The owners are set up after both calls and before any return, so X is freed even when
    // fetching Y failed. An owner of null frees nothing.
    const ossl::Bn ownX(x);
    const ossl::Bn ownY(y);
    QByteArray xy(2 * kHashSize, '\0');
    // The padded form writes 32 bytes whatever the number's size: an X that needs 31 bytes gets
    // one leading zero. A shorter form would shift Y and change the hash. Testing got first keeps
    // null numbers out of the conversion.
    if (!got || BN_bn2binpad(x, reinterpret_cast<unsigned char *>(xy.data()), kHashSize) != kHashSize ||
        BN_bn2binpad(y, reinterpret_cast<unsigned char *>(xy.data()) + kHashSize, kHashSize) != kHashSize) {
        ERR_clear_error();
        return QByteArray();
    }
    return xy;
}

// Replaces each path entry by the hash its file stands for, in place. An entry whose file is
// refused keeps an empty value, which checkImage does not match, and the remaining entries are
// still read.
void readAnchors(Rules &rules, const QString &file, QVector<Problem> &problems)
{
    if (!rules.anchors.given())
        return;
    for (AnchorRef &ref : *rules.anchors.value) {
        // No path means that the entry was written as a hash and already has its value.
        if (ref.path.isEmpty())
            continue;
        const auto fail = [&](const QString &message) {
            problems.append({file, ref.line, ref.column, message});
        };
        QFile in(ref.path);
        QString reason;
        if (!fileio::openInput(in, &reason)) {
            fail(QStringLiteral("cannot read the anchor file %1: %2").arg(ref.path, reason));
            continue;
        }
        // One byte more than the limit is requested: 65537 bytes back means too large, 65536 is
        // still accepted, and a huge file is never loaded whole.
        const QByteArray data = in.read(kMaxAnchorFile + 1);
        // The length alone tells the two forms apart: 32 bytes are a raw hash, and a PEM public
        // key is longer than that.
        if (data.size() == kHashSize) {
            ref.value = data;
            continue;
        }
        const QByteArray xy = data.size() <= kMaxAnchorFile ? publicKeyXY(data) : QByteArray();
        if (xy.isEmpty()) {
            fail(QStringLiteral("the anchor file %1 is neither a 32-byte hash file nor a P-256 or brainpoolP256t1 "
                                "PEM public key")
                     .arg(ref.path));
            continue;
        }
        // Hashes the same 64 bytes, X then Y, that an image header carries as its public key, so
        // the result can equal the key hash computed in factsOf.
        ref.value = sha256(xy);
    }
}

// "0x1000" for an address, in the forms a policy takes.
QString hex(uint32_t v)
{
    // Upper case is wanted for the digits but not for the prefix: 0x2ffc becomes 0X2FFC and then
    // 0x2FFC.
    return QStringLiteral("0x%1").arg(v, 0, 16).toUpper().replace(QLatin1String("0X"), QLatin1String("0x"));
}

QString rangeText(const Range &r)
{
    return r.first == r.last ? hex(r.first) : QStringLiteral("[%1, %2]").arg(hex(r.first), hex(r.last));
}

// A line of zero or below belongs to a rule the policy does not contain, such as the requirement
// to be signed when nothing is said about it.
QString lineText(int line)
{
    return line > 0 ? QStringLiteral("policy line %1").arg(line) : QStringLiteral("policy default");
}

// Appends verdicts to a vector it does not own, so that vector must outlive the judge.
class Judge {
public:
    explicit Judge(std::vector<imagecheck::Check> &checks) : checks_(checks) {}

    // "image <value>; policy <rule> (policy line N)"
    void add(const char *rule, bool pass, const QString &image, const QString &wanted, int line)
    {
        checks_.push_back({std::string("policy ") + rule, pass ? imagecheck::Verdict::Pass : imagecheck::Verdict::Fail,
                           QStringLiteral("image %1; policy %2 (%3)").arg(image, wanted, lineText(line)).toStdString()});
    }

private:
    std::vector<imagecheck::Check> &checks_;
};

} // namespace

// Rules given here win over those of base, each with its own line. A list replaces the base's list
// and is not joined to it: a type with its own anchors no longer accepts those of [defaults].
Rules Rules::over(const Rules &base) const
{
    Rules r = base;
    // Generic because the rules hold different value types. A rule added to Rules needs its own
    // call below, or the value from a type table would be lost in the merge.
    const auto take = [](auto &to, const auto &from) {
        if (from.given())
            to = from;
    };
    take(r.mustBeSigned, mustBeSigned);
    take(r.headerVersion, headerVersion);
    take(r.algorithm, algorithm);
    take(r.anchors, anchors);
    take(r.revokedPositions, revokedPositions);
    take(r.revokedKeys, revokedKeys);
    take(r.minImageVersion, minImageVersion);
    take(r.loadAddress, loadAddress);
    take(r.entryPoint, entryPoint);
    take(r.encrypted, encrypted);
    take(r.maxSize, maxSize);
    take(r.requireLog, requireLog);
    take(r.logVerifierKeys, logVerifierKeys);
    return r;
}

// A type without a table gets the plain defaults. Whether such a type is acceptable at all is
// decided separately in checkImage.
Rules Policy::rulesFor(const QString &typeName) const
{
    const auto found = types.find(typeName);
    return found == types.end() ? defaults : found->second.rules.over(defaults);
}

std::optional<uint32_t> binaryTypeCode(const QString &name)
{
    for (const layout::BinaryType &t : layout::kBinaryTypes) {
        if (name == QLatin1String(t.name))
            return t.code;
    }
    return std::nullopt;
}

// An unlisted code is shown in hexadecimal. The reader accepts only listed names as type tables,
// so an image with such a code depends on allow_other_types.
QString binaryTypeName(uint32_t code)
{
    for (const layout::BinaryType &t : layout::kBinaryTypes) {
        if (code == t.code)
            return QLatin1String(t.name);
    }
    return hex(code);
}

// Opens no file: anchors given as paths come back with empty values, and a caller that wants to
// judge images with them must run readAnchorFiles next.
ReadResult parsePolicy(const QByteArray &text, const QString &file, const QString &folder)
{
    return Reader(file, folder).read(text);
}

void readAnchorFiles(Policy &p, QVector<Problem> &problems)
{
    readAnchors(p.defaults, p.file, problems);
    for (auto &entry : p.types)
        readAnchors(entry.second.rules, p.file, problems);
}

ReadResult loadPolicy(const QString &path, const QByteArray &pinnedSha256)
{
    QFile file(path);
    QString reason;
    fileio::InputFile::Problem problem = fileio::InputFile::Problem::None;
    ReadResult unreadable;
    unreadable.policy.file = path;
    const auto refuse = [&](const QString &message) {
        // The last member, true, sets these failures to get at the text apart from the pin
        // mismatch below, which leaves it at its default.
        unreadable.problems.append({path, 0, 0, message, true});
        return unreadable;
    };
    if (!fileio::openInput(file, &reason, &problem)) {
        if (problem == fileio::InputFile::Problem::Missing)
            return refuse(QStringLiteral("the policy file does not exist"));
        if (problem == fileio::InputFile::Problem::Folder)
            return refuse(QStringLiteral("the policy file is a folder"));
        return refuse(QStringLiteral("cannot read the policy file: ") + reason);
    }
    const QByteArray text = file.read(kMaxPolicySize + 1);
    // Checked before the size and the parse: a failed read may return only the beginning of the
    // file, which could pass as a shorter policy with fewer rules.
    if (file.error() != QFileDevice::NoError)
        return refuse(QStringLiteral("cannot read the policy file: ") + file.errorString());
    if (text.size() > kMaxPolicySize)
        return refuse(QStringLiteral("the policy file is too large: at most %1 bytes are accepted").arg(kMaxPolicySize));
    // An empty pin turns the check off. The hash is taken over the very bytes that are parsed
    // next, so a change of the file after reading has no influence, and a mismatch ends here
    // before anything is interpreted.
    if (!pinnedSha256.isEmpty() && sha256(text) != pinnedSha256) {
        unreadable.problems.append({path, 0, 0,
                                    QStringLiteral("the policy file's SHA-256 is %1, not the pinned %2")
                                        .arg(QString::fromLatin1(sha256(text).toHex()),
                                             QString::fromLatin1(pinnedSha256.toHex()))});
        return unreadable;
    }
    // The folder is made absolute, so relative anchor paths still lead to the same files if the
    // working directory changes later.
    ReadResult result = parsePolicy(text, path, QFileInfo(path).absolutePath());
    // Anchor files are opened only once the text itself is free of problems. Their problems come
    // after the reader's sort and stay in the order defaults first, then the types.
    if (result.ok())
        readAnchorFiles(result.policy, result.problems);
    return result;
}

// Copies what the report knows and leaves the rest unset, since checkImage passes over a rule
// whose fact is unset. Without a base header nothing can be filled in.
ImageFacts factsOf(const imagecheck::Report &r)
{
    ImageFacts f;
    const image::ParsedImage &p = r.parsed;
    if (!p.base)
        return f;
    f.imageVersion = p.base->imageVersion.value;
    f.loadAddress = p.base->loadAddress.value;
    f.entryPoint = p.base->entryPoint.value;
    f.size = p.base->size.value;
    f.isSigned = !r.isUnsigned;
    if (p.v1) {
        f.headerVersion = 1;
        f.typeCode = p.v1->binaryType.value;
        // Set to false instead of left unset, so that a policy with encrypted = true fails a
        // version 1 image and does not skip the check.
        f.encrypted = false;
    } else if (p.v2) {
        f.headerVersion = 2;
        f.typeCode = p.v2->binaryType.value;
        f.encrypted = p.v2->fsblEncryption.has_value();
        if (p.v2->authentication && !r.isUnsigned)
            f.keyIndex = p.v2->authentication->keyIndex.value;
    }
    QVector<QByteArray> anchors;
    if (!r.isUnsigned) {
        f.algorithm = r.algorithm;
        const image::FieldBytes<64> *key = p.v1 ? &p.v1->publicKey
                                           : (p.v2 && p.v2->authentication) ? &p.v2->authentication->publicKey
                                                                             : nullptr;
        if (key != nullptr)
            f.keyHash = sha256(key->bytes.data(), key->bytes.size());
        // Collects the forms in which an anchor may be written, without empty values or repeats.
        // The order matters for the message: checkImage shows the first one when nothing matches.
        for (const QByteArray &value : {r.anchor, r.anchorAllSlots, f.keyHash.value_or(QByteArray())}) {
            if (!value.isEmpty() && !anchors.contains(value))
                anchors.append(value);
        }
    }
    // Set for an unsigned image too, as an empty list. An unset value would skip the anchors rule,
    // while an empty one makes it fail.
    f.anchorValues = anchors;
    return f;
}

// Facts known from the settings and the plan alone. Size, key hash, key position and anchor values
// stay unset, so their rules give no verdict until withKeys adds the facts about the key.
ImageFacts settingsFacts(const imagelib::ImageSettings &s, const imagelib::ImagePlan &plan)
{
    ImageFacts f;
    f.typeCode = s.binaryType;
    f.headerVersion = static_cast<uint32_t>(plan.headerVersion);
    f.isSigned = !plan.isUnsigned;
    if (!plan.isUnsigned)
        f.algorithm = s.ecdsaAlgorithm;
    f.imageVersion = s.imageVersion;
    f.loadAddress = s.loadAddress;
    f.entryPoint = s.entryPoint;
    f.encrypted = plan.fsblEncryption;
    return f;
}

ImageFacts withKeys(ImageFacts f, const imagelib::PublicKeySet &keys)
{
    // Without an active key in range there is nothing to add. An unsigned plan also ends here,
    // because settingsFacts leaves its algorithm unset.
    if (keys.active < 0 || keys.active >= keys.keys.size() || !f.algorithm || !f.headerVersion)
        return f;
    f.keyHash = sha256(keys.keys[keys.active]);
    QVector<QByteArray> anchors {*f.keyHash};
    // A version 1 image has just the hash of its key as anchor. Version 2 adds the hash of the key
    // table.
    if (*f.headerVersion == 2) {
        f.keyIndex = static_cast<uint32_t>(keys.active);
        const QVector<QByteArray> table = hashtable::createHashTable(*f.algorithm, keys.keys);
        anchors << hashtable::calculateTableHashValue(table, keys.keys.size());
        // With fewer keys than the table has entries, the hash over the keys given differs from
        // the one over the full table. Both are listed, so a policy anchor in either form matches.
        if (keys.keys.size() < hashtable::kEntries)
            anchors << hashtable::calculateTableHashValue(table, hashtable::kEntries);
    }
    f.anchorValues = anchors;
    return f;
}

// In general a rule yields a verdict when the policy gives it and the fact is known; otherwise it
// is passed over. The exceptions are the type and the signature, which are judged by built-in
// defaults when the policy is silent.
std::vector<imagecheck::Check> checkImage(const Policy &policy, const ImageFacts &f, const LogOutcome *log)
{
    std::vector<imagecheck::Check> checks;
    Judge judge(checks);
    QString type;
    Rules rules = policy.defaults;
    if (f.typeCode) {
        type = binaryTypeName(*f.typeCode);
        rules = policy.rulesFor(type);
        const auto found = policy.types.find(type);
        if (found != policy.types.end()) {
            judge.add("type", true, type, QStringLiteral("[type.%1]").arg(type), found->second.line);
        } else {
            // Silence means no: a type without a table fails unless the policy sets
            // allow_other_types = true.
            const bool allowed = policy.allowOtherTypes.value.value_or(false);
            judge.add("type", allowed, type + QStringLiteral(" has no [type.") + type + QStringLiteral("] table"),
                      QStringLiteral("allow_other_types = ") + (allowed ? "true" : "false"),
                      policy.allowOtherTypes.line);
        }
    }
    // Silence means that a signature is required. Writing signed = false lifts the requirement but
    // forbids nothing, so a signed image passes as well.
    const bool mustBeSigned = rules.mustBeSigned.value.value_or(true);
    if (f.isSigned)
        judge.add("signed", *f.isSigned || !mustBeSigned, *f.isSigned ? "signed" : "unsigned",
                  QStringLiteral("signed = ") + (mustBeSigned ? "true" : "false"), rules.mustBeSigned.line);
    if (rules.headerVersion.given() && f.headerVersion)
        judge.add("header_version", *f.headerVersion == *rules.headerVersion.value,
                  QString::number(*f.headerVersion), QString::number(*rules.headerVersion.value),
                  rules.headerVersion.line);
    // True only when the image is known to be unsigned; an unset fact does not count. It keeps the
    // algorithm and revocation rules from judging a key that is not there.
    const bool unsignedImage = f.isSigned && !*f.isSigned;
    if (rules.algorithm.given() && f.algorithm && !unsignedImage)
        judge.add("algorithm", *f.algorithm == *rules.algorithm.value, curveNameOf(*f.algorithm),
                  curveNameOf(*rules.algorithm.value), rules.algorithm.line);
    if (rules.anchors.given() && f.anchorValues) {
        bool matched = false;
        // An entry with an empty value is a path whose file gave no hash, and it must not match
        // anything.
        for (const AnchorRef &a : *rules.anchors.value)
            matched = matched || (!a.value.isEmpty() && f.anchorValues->contains(a.value));
        // The empty list has to be tested first, because the last case reads the first element.
        const QString image = f.anchorValues->isEmpty() ? QStringLiteral("unsigned, no key to match")
                              : matched                 ? QStringLiteral("matches an anchor")
                                                        : QStringLiteral("matches no anchor (") +
                                                              QString::fromLatin1(f.anchorValues->first().toHex()) + ")";
        judge.add("anchor", matched, image, QStringLiteral("anchors, %1 given").arg(rules.anchors.value->size()),
                  rules.anchors.line);
    }
    // One verdict for both ways of revoking a key: its position or its hash.
    const bool byPosition = rules.revokedPositions.given() && f.keyIndex.has_value();
    const bool byHash = rules.revokedKeys.given() && f.keyHash.has_value();
    if (!unsignedImage && (byPosition || byHash)) {
        // The lookups run only when both the rule and the fact exist, which is what makes reading
        // the optionals here valid.
        const bool positionRevoked = byPosition && rules.revokedPositions.value->contains(*f.keyIndex);
        const bool hashRevoked = byHash && rules.revokedKeys.value->contains(*f.keyHash);
        QStringList image {QStringLiteral("signed")};
        if (f.keyIndex)
            image << QStringLiteral("at key position %1").arg(*f.keyIndex);
        if (f.keyHash)
            image << QStringLiteral("by the key of hash %1").arg(QString::fromLatin1(f.keyHash->toHex()));
        QStringList positions;
        for (uint32_t p : rules.revokedPositions.value.value_or(QVector<uint32_t>()))
            positions << QString::number(p);
        const QString byPositionText = QStringLiteral("revoked_key_positions = [%1]").arg(positions.join(", "));
        const QString byHashText = hashRevoked ? QStringLiteral("revoked_keys holds that hash")
                                               : QStringLiteral("revoked_keys, %1 given")
                                                     .arg(rules.revokedKeys.value.value_or(QVector<QByteArray>()).size());
        // Names the rule that caught the key, position before hash. When the key passes, the rules
        // that were applied are shown, both if both were.
        const QString wanted = positionRevoked ? byPositionText
                               : hashRevoked   ? byHashText
                               : byPosition && byHash ? byPositionText + QStringLiteral(", ") + byHashText
                               : byPosition           ? byPositionText
                                                      : byHashText;
        // Follows the same choice as the text above and must change with it. A key caught by its
        // hash alone points to the line of revoked_keys; one that passes both rules points to
        // revoked_key_positions.
        const int line = positionRevoked || (!hashRevoked && byPosition) ? rules.revokedPositions.line
                                                                          : rules.revokedKeys.line;
        judge.add("revoked key", !positionRevoked && !hashRevoked, image.join(QLatin1Char(' ')), wanted, line);
    }
    // The minimum itself passes: with min_image_version = 5, version 5 is accepted and 4 fails.
    if (rules.minImageVersion.given() && f.imageVersion)
        judge.add("image_version", *f.imageVersion >= *rules.minImageVersion.value, QString::number(*f.imageVersion),
                  QStringLiteral("min_image_version = %1").arg(*rules.minImageVersion.value),
                  rules.minImageVersion.line);
    if (rules.loadAddress.given() && f.loadAddress)
        judge.add("load_address", rules.loadAddress.value->contains(*f.loadAddress), hex(*f.loadAddress),
                  rangeText(*rules.loadAddress.value), rules.loadAddress.line);
    if (rules.entryPoint.given() && f.entryPoint)
        judge.add("entry_point", rules.entryPoint.value->contains(*f.entryPoint), hex(*f.entryPoint),
                  rangeText(*rules.entryPoint.value), rules.entryPoint.line);
    // Unlike signed, this rule demands equality: encrypted = false fails an encrypted image.
    if (rules.encrypted.given() && f.encrypted)
        judge.add("encrypted", *f.encrypted == *rules.encrypted.value,
                  *f.encrypted ? "FSBL-encrypted" : "not encrypted",
                  QStringLiteral("encrypted = ") + (*rules.encrypted.value ? "true" : "false"), rules.encrypted.line);
    if (rules.maxSize.given() && f.size)
        judge.add("max_size", *f.size <= *rules.maxSize.value, QStringLiteral("%1 payload bytes").arg(*f.size),
                  QStringLiteral("max_size = %1").arg(*rules.maxSize.value), rules.maxSize.line);
    // A null log gives no verdict even when the rule is set. An outcome whose proof was not
    // checked does give one, and it fails.
    if (rules.requireLog.value.value_or(false) && log != nullptr) {
        const bool passed = log->checked && log->passed;
        const QString image = !log->checked ? QStringLiteral("no signing log proof checked")
                              : passed ? QStringLiteral("signing log proof valid")
                                       : QStringLiteral("signing log proof invalid: ") + QString::fromStdString(log->detail);
        judge.add("log", passed, image, QStringLiteral("require_log = true"), rules.requireLog.line);
    }
    return checks;
}

} // namespace policy
