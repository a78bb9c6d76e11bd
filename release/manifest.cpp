// The manifest's text to the checked plan. toml++ does the TOML; this file
// knows the keys, their types and the rules image_signer applies to them.

#include "manifest.h"

#include "image_layout.h"
#include "image_plan.h"
#include "provider_keys.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include "toml_depth.h"
#include "toml_include.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace release {

QString Problem::text() const
{
    if (pos.line <= 0)
        return QStringLiteral("%1: %2").arg(manifest, message);
    return QStringLiteral("%1:%2:%3: %4").arg(manifest).arg(pos.line).arg(pos.column).arg(message);
}

namespace {

using tomltext::fromToml;
using tomltext::typeName;

// The limit for key set names and image names alike, tested in isFileName: 64 characters pass, 65
// do not.
constexpr int kMaxNameLength = 64;
// fail() drops what comes after the twentieth problem. The cut is made in the order of discovery
// and the sort comes later in finish(), so the report holds the first twenty found, which need not
// be the first twenty in the text.
constexpr int kMaxProblems = 20;
// The first half of a message that secretAdvice completes, for example with "pin_env or pin_file".
const char kSecretsWord[] = "secrets do not belong in a manifest: use ";

// The code of a binary type name, if it is one.
std::optional<uint32_t> binaryTypeCode(const QString &name)
{
    // The comparison is case-sensitive and looks for the whole name. An empty result is how
    // readImage learns that a type is unknown.
    for (const layout::BinaryType &t : layout::kBinaryTypes) {
        if (name == QLatin1String(t.name))
            return t.code;
    }
    return std::nullopt;
}

// The keys a manifest may hold, per table.
QStringList topKeys()
{
    // checkKeys refuses a top-level key that is not in this list, so a new key needs an entry here
    // as well as its reader in readTop.
    return {"output_dir", "keyset", "image", "deterministic", "attestation", "policy", "log"};
}
QStringList attestationKeys()
{
    return {"keyset", "output"};
}
QStringList logKeys()
{
    return {"dir", "key"};
}
// A key set's own keys, and those of every kind of key source.
QStringList keySetKeys()
{
    // The list is gathered from the key-source table, so a new source's keys are known here
    // without a change. Sources may share a manifest key, which can then appear twice; that does
    // no harm because the list is only searched.
    QStringList keys = {"algorithm", "public_key", "active_keyindex", "deterministic"};
    for (const keysource::KeySource *source : keysource::all()) {
        keys << QLatin1String(source->manifestKey);
        for (const char *key : source->setKeys) {
            if (key != nullptr && !keys.contains(QLatin1String(key)))
                keys << QLatin1String(key);
        }
    }
    return keys;
}
QStringList imageKeys()
{
    return {"name",          "input",        "output",       "keyset",         "type",   "load_address",
            "entry_point",   "image_version", "option_flags", "header_version", "enc_dc", "enc_key"};
}

// The manifest key of a key set's public key files.
constexpr char kPublicKey[] = "public_key";

// Whether a kind of key source takes a key of its own in a key set.
bool takesKey(const keysource::KeySource *source, const char *key)
{
    // setKeys can hold null entries, which must be skipped before the comparison. qstrcmp compares
    // the text, since equal key names may sit at different addresses.
    for (const char *own : source->setKeys) {
        if (own != nullptr && qstrcmp(own, key) == 0)
            return true;
    }
    return false;
}

SourcePos posOf(const toml::source_region &region)
{
    return {static_cast<int>(region.begin.line), static_cast<int>(region.begin.column)};
}

SourcePos posOf(const toml::node &node)
{
    return posOf(node.source());
}



// A key that would hold a secret: one of its words names a password or a PIN.
// Returns the keys to use instead, or an empty text.
QString secretAdvice(const QString &key)
{
    // Whole words are compared, in lower case: "db_password" splits into "db" and "password" and
    // is caught, while "compass" stays one word and is not. "userPin" becomes "userpin", which is
    // why that form is in the list.
    const QStringList words = key.toLower().split(QRegularExpression(QStringLiteral("[_\\-.\\s]+")),
                                                  Qt::SkipEmptyParts);
    const QSet<QString> passwordWords = {"password", "passwd", "pwd", "passphrase", "pass", "secret"};
    const QSet<QString> pinWords = {"pin", "userpin", "sopin"};
    // PIN words are looked for in the whole key before password words, so a key such as
    // "pin_password" gets the PIN advice.
    for (const QString &w : words) {
        if (pinWords.contains(w))
            return QStringLiteral("pin_env or pin_file");
    }
    for (const QString &w : words) {
        if (passwordWords.contains(w))
            return QStringLiteral("password_env or password_file");
    }
    return QString();
}

// Holds the state of reading one manifest: the readers fill plan_ piece by piece and record
// mistakes with fail(), mostly going on afterwards so that one run can show several. Nothing
// resets plan_ or problems_, so an instance serves for a single read().
class Reader {
public:
    // Both paths are made absolute and cleaned, because relative paths in the manifest are
    // resolved against baseDir and compared as text later. "/work/rel/../m.toml" gives the
    // manifest path "/work/m.toml" and the base "/work".
    Reader(const QString &manifestPath, const QString &displayPath, RunKind kind) : display_(displayPath), kind_(kind)
    {
        const QFileInfo info(manifestPath);
        plan_.manifestPath = QDir::cleanPath(info.absoluteFilePath());
        plan_.baseDir = QDir::cleanPath(info.absolutePath());
    }

    // The checks go from raw bytes to meaning: NUL bytes, key depth, TOML syntax, then the tables.
    // Each of the first three ends the read with its one problem, because the later steps need a
    // text that passed it.
    ManifestResult read(const QByteArray &text)
    {
        // The view does not copy the bytes, so text has to stay alive and unchanged until the
        // parse is done.
        const std::string_view doc(text.constData(), static_cast<size_t>(text.size()));
        if (text.contains('\0')) {
            fail({1, 1}, QStringLiteral("not a TOML text: it holds a NUL byte"));
            return finish();
        }
        // This has to come before toml::parse, so that the parser is not given a key deeper than
        // the limit.
        const tomltext::Position deep = tomltext::tooDeepKey(text);
        if (deep.line > 0) {
            fail({deep.line, deep.column},
                 QStringLiteral("a key or table header of more than %1 dotted parts").arg(tomltext::kMaxKeyParts));
            return finish();
        }
        // With toml++ exceptions off, the result holds either a table or an error, so table() may
        // be used only after this test.
        toml::parse_result parsed = toml::parse(doc);
        if (!parsed) {
            const toml::parse_error &error = parsed.error();
            fail(posOf(error.source()), QStringLiteral("TOML syntax error: ") + fromToml(error.description()));
            return finish();
        }
        readTop(parsed.table());
        return finish();
    }

private:
    // Recording a problem does not stop anything: each caller decides whether to return, skip the
    // value or go on.
    void fail(SourcePos pos, const QString &message)
    {
        if (problems_.size() < kMaxProblems)
            problems_.append({display_, pos, message});
    }

    // Warnings travel inside the plan, apart from the problems. They have no upper limit and are
    // not sorted by finish().
    void warn(SourcePos pos, const QString &message) { plan_.warnings.append({display_, pos, message}); }

    // Ends each path through read(). The sort is stable because several problems can share a
    // place: an image without input and type gets both reports at its heading, and they stay in
    // the order in which they were found.
    ManifestResult finish()
    {
        // In the order of the text, whatever order the tables were read in.
        std::stable_sort(problems_.begin(), problems_.end(), [](const Problem &a, const Problem &b) {
            return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.column < b.pos.column;
        });
        // The plan goes out even when problems were found, and may then be only partly filled; the
        // problems list is what tells the two cases apart.
        ManifestResult result;
        result.problems = problems_;
        result.plan = plan_;
        return result;
    }

    // Every key of a table must be known; a key that would hold a secret gets
    // its own refusal.
    void checkKeys(const toml::table &table, const QStringList &known, const QString &where)
    {
        // Each unknown key is reported where the key stands, not its value. Neither message shows
        // the value, which may be a password typed under a wrong name.
        for (auto &&[key, node] : table) {
            const QString name = fromToml(key.str());
            if (known.contains(name))
                continue;
            // Only unknown names get this far, so the manifest's own keys that contain such a
            // word, like password_env, are not refused where the table takes them.
            const QString advice = secretAdvice(name);
            if (!advice.isEmpty())
                fail(posOf(key.source()), QString::fromLatin1(kSecretsWord) + advice);
            else
                fail(posOf(key.source()), QStringLiteral("unknown key \"%1\" in %2").arg(name, where));
        }
    }

    // Values by type. Each returns false (and has recorded why) when the value
    // is there but wrong; a missing value leaves out untouched.
    bool string(const toml::table &table, const char *key, const QString &where, QString *out, SourcePos *pos)
    {
        // A missing key returns true with out and pos untouched. Since a written empty string is
        // refused below, a caller that starts with an empty out can read "true and still empty" as
        // "not in the manifest".
        const toml::node *node = table.get(key);
        if (node == nullptr)
            return true;
        *pos = posOf(*node);
        if (!node->is_string()) {
            fail(*pos, QStringLiteral("%1 in %2 must be a string, not %3").arg(key, where, typeName(*node)));
            return false;
        }
        const QString value = fromToml(node->as_string()->get());
        if (value.isEmpty()) {
            fail(*pos, QStringLiteral("%1 in %2 must not be empty").arg(key, where));
            return false;
        }
        *out = value;
        return true;
    }

    // The optional keeps "not written" apart from "written as false". readTop needs that
    // difference when a key set may overrule the manifest's deterministic value.
    bool boolean(const toml::table &table, const char *key, const QString &where, std::optional<bool> *out,
                 SourcePos *pos)
    {
        const toml::node *node = table.get(key);
        if (node == nullptr)
            return true;
        *pos = posOf(*node);
        if (!node->is_boolean()) {
            fail(*pos, QStringLiteral("%1 in %2 must be true or false, not %3").arg(key, where, typeName(*node)));
            return false;
        }
        *out = node->as_boolean()->get();
        return true;
    }

    // An unsigned 32-bit number, written in decimal or hexadecimal with 0x,
    // the forms image_signer takes.
    bool number(const toml::node &node, const QString &what, uint32_t *out)
    {
        // A float is refused even when it is whole: 1.0 is not an integer node.
        if (!node.is_integer()) {
            fail(posOf(node), QStringLiteral("%1 must be an integer, not %2").arg(what, typeName(node)));
            return false;
        }
        const toml::value<int64_t> &value = *node.as_integer();
        // The integer's base is a two-bit field of the flags.
        const toml::value_flags base = value.flags() & toml::value_flags::format_as_hexadecimal;
        if (base == toml::value_flags::format_as_octal || base == toml::value_flags::format_as_binary) {
            fail(posOf(node), QStringLiteral("%1 must be written in decimal or in hexadecimal with 0x").arg(what));
            return false;
        }
        const int64_t v = value.get();
        // TOML integers are signed 64-bit, so both ends need a test before the cast: 4294967295
        // passes, while -1 and 4294967296 would wrap to another value and are refused.
        if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
            fail(posOf(node), QStringLiteral("%1 is out of range: %2 is not an unsigned 32-bit value").arg(what).arg(v));
            return false;
        }
        *out = static_cast<uint32_t>(v);
        return true;
    }

    // As with string(), a missing key returns true and leaves out empty. pos is set as soon as the
    // key is found, so a pos whose line is still 0 later tells a caller that the key was not
    // written.
    bool number(const toml::table &table, const char *key, const QString &where, std::optional<uint32_t> *out,
                SourcePos *pos)
    {
        const toml::node *node = table.get(key);
        if (node == nullptr)
            return true;
        *pos = posOf(*node);
        uint32_t value = 0;
        if (!number(*node, QStringLiteral("%1 in %2").arg(key, where), &value))
            return false;
        *out = value;
        return true;
    }

    // Works on the text alone and does not follow symbolic links. With the base "/work/out",
    // "../fw/a.bin" becomes "/work/fw/a.bin", so different spellings of one path come out equal,
    // which checkUniqueness relies on. An absolute path ignores the base.
    PathRef resolve(const QString &written, SourcePos pos, const QString &base) const
    {
        PathRef ref;
        ref.written = written;
        ref.pos = pos;
        ref.path = QDir::cleanPath(QDir::isAbsolutePath(written) ? written : base + QLatin1Char('/') + written);
        return ref;
    }

    // A path is text someone typed: a control character in it (a NUL, which
    // ends the name where the system reads it, or a line break that splits a
    // report) is a mistake or a trick, and makes two different-looking paths
    // name one file.
    bool plainPath(const QString &written, SourcePos pos, const QString &what)
    {
        for (const QChar c : written) {
            if (c.category() == QChar::Other_Control) {
                // The inner arg pads the code to four hexadecimal digits, so a tab is shown as
                // U+0009. The character is given by its code, since printing it could break up the
                // report.
                fail(pos, QStringLiteral("%1 must not hold a control character (U+%2)")
                              .arg(what)
                              .arg(QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper()));
                return false;
            }
        }
        return true;
    }

    // Combines string(), plainPath() and resolve(). An empty base means the manifest's folder. out
    // is written only for a usable value, so a default placed there beforehand survives both a
    // missing and a wrong key.
    bool path(const toml::table &table, const char *key, const QString &where, PathRef *out,
              const QString &base = QString())
    {
        QString written;
        SourcePos pos;
        if (!string(table, key, where, &written, &pos))
            return false;
        if (!plainPath(written, pos, QStringLiteral("%1 in %2").arg(key, where)))
            return false;
        if (!written.isEmpty())
            *out = resolve(written, pos, base.isEmpty() ? plan_.baseDir : base);
        return true;
    }

    // The order matters. output_dir comes first because image and attestation outputs are resolved
    // against it. Key sets are read and sorted before the images, which refer to them by index, so
    // a later sort or insertion would make those indexes point at other sets. The attestation
    // follows the images because it is compared with their files, and the warnings about unused
    // sets come last.
    void readTop(const toml::table &top)
    {
        checkKeys(top, topKeys(), QStringLiteral("the manifest"));
        plan_.outputDir = resolve(QStringLiteral("."), {1, 1}, plan_.baseDir);
        // The default folder keeps its path but not the text ".", which the manifest does not
        // contain.
        plan_.outputDir.written.clear();
        path(top, "output_dir", QStringLiteral("the manifest"), &plan_.outputDir);
        path(top, "policy", QStringLiteral("the manifest"), &plan_.policy);
        std::optional<bool> deterministic;
        SourcePos deterministicPos;
        boolean(top, "deterministic", QStringLiteral("the manifest"), &deterministic, &deterministicPos);
        // A missing or wrongly typed value counts as false, so reproducible output has to be asked
        // for.
        plan_.deterministic = deterministic.value_or(false);

        if (const toml::node *keysets = top.get("keyset")) {
            if (!keysets->is_table()) {
                fail(posOf(*keysets),
                     QStringLiteral("keyset must be a table of key sets: write [keyset.<name>] tables, not %1")
                         .arg(typeName(*keysets)));
            } else {
                for (auto &&[key, node] : *keysets->as_table())
                    readKeySet(fromToml(key.str()), posOf(key.source()), node);
                // toml++ keeps a table's keys sorted; the plan keeps the manifest's order.
                std::stable_sort(plan_.keySets.begin(), plan_.keySets.end(),
                                 [](const KeySetPlan &a, const KeySetPlan &b) {
                                     // The column matters when sets share a line: keyset = {b =
                                     // {...}, a = {...}} puts both on one line, and b stays first.
                                     return a.pos.line != b.pos.line ? a.pos.line < b.pos.line
                                                                     : a.pos.column < b.pos.column;
                                 });
                // A signing command runs in the manifest's folder, without
                // the variables that hold the manifest's passwords and PINs.
                QStringList secrets;
                // Collects the names of the variables, not their values, and takes a name shared
                // by several sets once.
                for (const KeySetPlan &set : plan_.keySets) {
                    if (set.secret.kind == SecretSource::Kind::Environment && !secrets.contains(set.secret.variable))
                        secrets.append(set.secret.variable);
                }
                // A second pass is needed because every set gets the complete list, including
                // variables named by sets that come after it.
                for (KeySetPlan &set : plan_.keySets) {
                    set.values.workingFolder = plan_.baseDir;
                    set.values.withheldVariables = secrets;
                }
            }
        }

        // A manifest without images ends here, so its attestation and log tables are not looked
        // at. The problem has no table to point at and is placed at the start of the text.
        const toml::node *images = top.get("image");
        if (images == nullptr) {
            fail({1, 1}, QStringLiteral("the manifest has no image: add [[image]] tables"));
            return;
        }
        if (!images->is_array() || !images->as_array()->is_array_of_tables()) {
            fail(posOf(*images),
                 QStringLiteral("image must be an array of tables: write [[image]] tables, not %1")
                     .arg(typeName(*images)));
            return;
        }
        // The test above makes sure that each element is a table, so the result of as_table() can
        // be used without a null check.
        for (const toml::node &node : *images->as_array())
            readImage(*node.as_table());
        // Runs once all images are in the plan, because an image's output may collide with an
        // input that a later image names.
        checkUniqueness();
        readAttestation(top);
        readLog(top);
        for (ImagePlan &image : plan_.images) {
            const KeySetPlan *set = plan_.keySetOf(image);
            // An unset optional does not compare equal to false, so a key set that says nothing
            // follows the manifest. With deterministic = true at the top, a set with false turns
            // it off for its images, but a set with true cannot turn it on when the top says
            // nothing.
            image.deterministic = plan_.deterministic && !(set != nullptr && set->deterministic == false);
            // The second text may use set without a null check: with the manifest's value true, an
            // image can only lose determinism through a key set that exists.
            if (!plan_.deterministic)
                image.notReproducible = QStringLiteral("the manifest does not say deterministic = true");
            else if (!image.deterministic)
                image.notReproducible = QStringLiteral("its key set \"%1\" says deterministic = false").arg(set->name);
        }
        // This has to follow readAttestation, which marks its own key set as used; earlier, a set
        // that only signs the attestation would get the warning.
        for (const KeySetPlan &set : plan_.keySets) {
            if (!set.usedByImage)
                warn(set.pos, QStringLiteral("key set \"%1\" is not used by any image").arg(set.name));
        }
    }

    // [attestation]: the key set that signs the release's in-toto statement
    // and the file it goes to (relative to output_dir).
    void readAttestation(const toml::table &top)
    {
        const toml::node *node = top.get("attestation");
        if (node == nullptr)
            return;
        const QString where = QStringLiteral("the attestation table");
        if (!node->is_table()) {
            fail(posOf(*node), QStringLiteral("attestation must be a table: write [attestation], not %1")
                                   .arg(typeName(*node)));
            return;
        }
        const toml::table &table = *node->as_table();
        checkKeys(table, attestationKeys(), where);
        QString name;
        // Starts at the table, and string() moves it to the value when there is one.
        SourcePos namePos = posOf(*node);
        if (!string(table, "keyset", where, &name, &namePos))
            return;
        // string() returned true with nothing read, so the key is absent rather than wrong, and
        // the table itself is the place to report.
        if (name.isEmpty()) {
            fail(posOf(*node), QStringLiteral("the attestation table has no keyset: name the key set that signs it"));
            return;
        }
        // The index is kept instead of a pointer, and it stays valid because no key set is added
        // or moved after the images are read.
        for (int i = 0; i < plan_.keySets.size(); ++i) {
            if (plan_.keySets[i].name == name)
                plan_.attestationKeySet = i;
        }
        if (plan_.attestationKeySet < 0) {
            fail(namePos, QStringLiteral("keyset in %1 names \"%2\", which the manifest does not define").arg(where, name));
            return;
        }
        // It signs the statement: its signer is made like that of an image's set.
        plan_.keySets[plan_.attestationKeySet].usedByImage = true;
        // The default goes in first and path() then replaces it only when output is written. Its
        // position is the table's, so a collision of the default name is still reported at a real
        // place.
        plan_.attestation = resolve(QString::fromLatin1(kDefaultAttestationName), posOf(*node), plan_.outputDir.path);
        path(table, "output", where, &plan_.attestation, plan_.outputDir.path);
        // checkUniqueness ran before this path existed, so it is compared with the images here.
        // When it equals both files of an image, the message names the output.
        for (const ImagePlan &image : plan_.images) {
            if (image.output.path == plan_.attestation.path || image.input.path == plan_.attestation.path)
                fail(plan_.attestation.pos, QStringLiteral("the attestation %1 is also image \"%2\"'s %3")
                                                .arg(plan_.attestation.path, image.name,
                                                     image.output.path == plan_.attestation.path
                                                         ? QStringLiteral("output")
                                                         : QStringLiteral("input")));
        }
    }

    // [log]: the signing log the images are recorded in, and its key (paths
    // from the manifest's folder).
    void readLog(const toml::table &top)
    {
        const toml::node *node = top.get("log");
        if (node == nullptr)
            return;
        const QString where = QStringLiteral("the log table");
        if (!node->is_table()) {
            fail(posOf(*node), QStringLiteral("log must be a table: write [log], not %1").arg(typeName(*node)));
            return;
        }
        const toml::table &table = *node->as_table();
        checkKeys(table, logKeys(), where);
        path(table, "dir", where, &plan_.logDir);
        path(table, "key", where, &plan_.logKey);
        // Only dir is required; a log table without key raises no problem here.
        if (!plan_.logDir.given())
            fail(posOf(*node), QStringLiteral("the log table has no dir: name the log folder"));
    }

    // Image names become parts of file names. The first character must be a letter or digit, so
    // "..", ".boot" and "-x" are refused, and the allowed characters include no slash or space, so
    // "a/b" is refused too.
    bool isFileName(const QString &name) const
    {
        const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
        return name.size() <= kMaxNameLength && pattern.match(name).hasMatch();
    }

    // out changes only when a well-formed name was read. A missing key returns true with out
    // untouched, so secretSource looks at out's kind and not at the return value.
    bool envName(const toml::table &table, const char *key, const QString &where, SecretSource *out)
    {
        QString variable;
        SourcePos pos;
        if (!string(table, key, where, &variable, &pos))
            return false;
        if (variable.isEmpty())
            return true;
        // A name may not start with a digit: "KEY_PASS" and "_pw" pass, "1PASS" does not.
        const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
        if (!pattern.match(variable).hasMatch()) {
            // The value is not shown: it may be the secret itself.
            fail(pos, QStringLiteral("%1 in %2 must name an environment variable (letters, digits and _)")
                          .arg(key, where));
            return false;
        }
        out->kind = SecretSource::Kind::Environment;
        out->variable = variable;
        out->pos = pos;
        return true;
    }

    // password_env / password_file, or pin_env / pin_file: at most one of the two.
    void secretSource(const toml::table &table, const char *envKey, const char *fileKey, const QString &where,
                      SecretSource *out)
    {
        // Both keys are read into locals first, so that both are checked and out is touched only
        // once it is clear that they do not conflict. With both given, or neither, out stays as
        // the caller set it.
        SecretSource fromEnv;
        envName(table, envKey, where, &fromEnv);
        PathRef file;
        path(table, fileKey, where, &file);
        if (fromEnv.kind == SecretSource::Kind::Environment && file.given()) {
            fail(file.pos, QStringLiteral("%1 and %2 in %3 exclude each other: give one").arg(envKey, fileKey, where));
            return;
        }
        if (file.given()) {
            out->kind = SecretSource::Kind::File;
            out->file = file;
            out->pos = file.pos;
        } else if (fromEnv.kind == SecretSource::Kind::Environment) {
            *out = fromEnv;
        }
    }

    // Keys that a key set of this kind does not take.
    void refuseKeys(const toml::table &table, std::initializer_list<const char *> keys, const QString &where,
                    const QString &why)
    {
        // Being present is enough to be refused; the value's type is not looked at.
        for (const char *key : keys) {
            if (const toml::node *node = table.get(key))
                fail(posOf(*node), QStringLiteral("%1 in %2: %3").arg(key, where, why));
        }
    }

    // Reads one key set in an order that later steps depend on: chooseSigner sets the source,
    // readSourceKeys needs it to know which keys to read, and settlePosition needs the keys those
    // leave behind. A table with problems still joins the plan, so an image that names it does not
    // get a second report about an undefined set.
    void readKeySet(const QString &name, SourcePos namePos, const toml::node &node)
    {
        const QString where = QStringLiteral("key set \"%1\"").arg(name);
        if (!node.is_table()) {
            fail(posOf(node), QStringLiteral("%1 must be a table, not %2").arg(where, typeName(node)));
            return;
        }
        const toml::table &table = *node.as_table();
        KeySetPlan set;
        set.name = name;
        set.pos = namePos;
        if (!isFileName(name))
            fail(namePos, QStringLiteral("key set name \"%1\" must be letters, digits, '.', '_' or '-' (at most %2)")
                              .arg(name)
                              .arg(kMaxNameLength));
        checkKeys(table, keySetKeys(), where);
        boolean(table, "deterministic", where, &set.deterministic, &set.deterministicPos);
        readAlgorithm(table, where, &set);
        const SignerKeys signers = chooseSigner(table, where, &set);
        std::optional<uint32_t> active;
        SourcePos activePos;
        number(table, "active_keyindex", where, &active, &activePos);
        readSourceKeys(table, where, signers, &set);
        // Run kinds that do not need signers accept a set with public keys alone, so a missing
        // source is a problem only for the others.
        if (set.source == nullptr && needsSigners(kind_))
            refuseNoSigner(where, namePos);
        settlePosition(where, namePos, active, activePos, &set);
        plan_.keySets.append(set);
    }

    // number() returns true for a missing key too, hence the second test; the set then keeps its
    // default algorithm, as it does after a wrong value.
    void readAlgorithm(const toml::table &table, const QString &where, KeySetPlan *set)
    {
        std::optional<uint32_t> algorithm;
        SourcePos algorithmPos;
        if (number(table, "algorithm", where, &algorithm, &algorithmPos) && algorithm) {
            if (*algorithm != kAlgorithmP256 && *algorithm != kAlgorithmBrainpool)
                fail(algorithmPos, QStringLiteral("algorithm in %1 must be 1 (prime256v1) or 2 (brainpoolP256t1), "
                                                  "not %2")
                                       .arg(where)
                                       .arg(*algorithm));
            else
                set->algorithm = *algorithm;
        }
    }

    // The keys of a key set that choose a signer, where they stand, in the
    // order of the text.
    using SignerKeys = QVector<QPair<SourcePos, const char *>>;

    // The signer: one of a private key, a token module, a command. A
    // private key's name may belong to another source than a key file (a
    // PKCS#11 URI, a provider's key): its value chooses.
    SignerKeys chooseSigner(const toml::table &table, const QString &where, KeySetPlan *set)
    {
        // Collects the signer keys that are present, orders them by place, picks one and refuses
        // the rest. The returned list also holds the refused ones, so that readSourceKeys does not
        // report them again.
        SignerKeys signers;
        for (const keysource::KeySource *source : keysource::all()) {
            const bool named = std::any_of(signers.begin(), signers.end(), [&](const auto &s) {
                return qstrcmp(s.second, source->manifestKey) == 0;
            }); // sources that share a manifest key (private_key) are told apart by its value
            if (const toml::node *found = table.get(source->manifestKey); found != nullptr && !named)
                signers.append({posOf(*found), source->manifestKey});
        }
        std::sort(signers.begin(), signers.end(), [](const auto &a, const auto &b) {
            return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
        });
        // private_key alone does not decide the source, so its value is turned into the name the
        // source would see. A value that is not a string gives an empty name here; its type is
        // reported when the key is read.
        const auto sourceOf = [&](const char *key) {
            QString keyName;
            if (const toml::node *named = table.get(key); named != nullptr && named->is_string())
                keyName = keyNameOf(QString::fromStdString(named->as_string()->get()));
            return keysource::forKeySet(QString::fromLatin1(key), keyName, providersNamed(table));
        };
        // The first in the text counts, unless one takes every other as a key
        // of its own (the module of a key a URI names); each other one is
        // refused where it stands.
        int chosen = 0;
        // For keys A and B in text order, where only B's source takes the other key, i = 0 fails
        // at j = 1 and i = 1 passes, so B is chosen and A is kept as one of B's values. A single
        // key passes at once. When no candidate takes all the others, chosen stays 0.
        for (int i = 0; i < signers.size(); ++i) {
            const keysource::KeySource *candidate = sourceOf(signers[i].second);
            bool takesOthers = candidate != nullptr;
            for (int j = 0; j < signers.size() && takesOthers; ++j)
                takesOthers = j == i || takesKey(candidate, signers[j].second);
            if (takesOthers) {
                chosen = i;
                break;
            }
        }
        // No signer key gives a null source, which readKeySet turns into a problem when the run
        // needs signers.
        const char *signer = signers.isEmpty() ? nullptr : signers[chosen].second;
        set->source = signer ? sourceOf(signer) : nullptr;
        // A key that the chosen source takes as its own is not a second signer and is left for
        // readSourceKeys.
        for (int i = 0; i < signers.size(); ++i) {
            if (i != chosen && (set->source == nullptr || !takesKey(set->source, signers[i].second)))
                fail(signers[i].first,
                     QStringLiteral("%1 has %2 and %3: one signer per key set").arg(where, signer, signers[i].second));
        }
        return signers;
    }

    // The source's own value, then each key it takes; a key set without a
    // source takes public keys only. What another kind takes is refused
    // where it stands, in the words of the first kind that takes it.
    void readSourceKeys(const toml::table &table, const QString &where, const SignerKeys &signers, KeySetPlan *set)
    {
        const keysource::KeySource *source = set->source;
        // A key that chooses a signer was refused already, when it is not taken.
        const auto takes = [&](const char *key) {
            // Signer keys count as taken whatever the source, because chooseSigner has already
            // judged them and a second refusal would repeat the report.
            for (const auto &other : signers) {
                if (qstrcmp(other.second, key) == 0)
                    return true;
            }
            return source == nullptr ? qstrcmp(key, kPublicKey) == 0 : takesKey(source, key);
        };
        if (source != nullptr) {
            // With fileWhat set, the source's own value is a file path and goes into set->file
            // with its position. Otherwise it is one of the source's values and is read by its row
            // like the other keys.
            if (source->fileWhat != nullptr)
                path(table, source->manifestKey, where, &set->file);
            else
                readSetKey(table, source->manifestKey, where, set);
            for (const char *key : source->setKeys) {
                // The second secret key is skipped because secretSource reads both names together
                // when the loop meets the first. Only there can it see that both were given.
                if (key == nullptr || (source->secretKeys[1] && qstrcmp(key, source->secretKeys[1]) == 0))
                    continue;
                if (source->secretKeys[0] && qstrcmp(key, source->secretKeys[0]) == 0)
                    secretSource(table, source->secretKeys[0], source->secretKeys[1], where, &set->secret);
                else
                    readSetKey(table, key, where, set);
            }
            // Comes after the loop, because a key name that carries its own secret file must be
            // compared with the secret keys read above.
            readKeyName(where, set);
        } else {
            readSetKey(table, kPublicKey, where, set);
        }
        // Several sources can list the same key; remembering the refused ones gives one report per
        // key, worded after the first source in the table that lists it.
        QStringList refused;
        for (const keysource::KeySource *other : keysource::all()) {
            for (const char *key : other->setKeys) {
                if (key == nullptr || takes(key) || refused.contains(QLatin1String(key)))
                    continue;
                refused << QLatin1String(key);
                // public_key gets the source's own explanation when that source has one, since
                // saying which other kind takes it would not tell the user why it is not wanted
                // here.
                const bool ownKeys = qstrcmp(key, kPublicKey) == 0 && source && source->noPublicKeyFiles;
                refuseKeys(table, {key}, where,
                           ownKeys ? QString::fromLatin1(source->noPublicKeyFiles)
                                   : QStringLiteral("only %1 takes it").arg(QLatin1String(other->takenBy)));
            }
        }
    }

    // Builds the list of choices from the source table, each key once. With the keys a, b and c,
    // taking the last one off gives "give a, b or c".
    void refuseNoSigner(const QString &where, SourcePos namePos)
    {
        // The default source first, then the others in the table's order.
        QStringList keys = {QLatin1String(keysource::defaultSource().manifestKey)};
        for (const keysource::KeySource *source : keysource::all()) {
            if (!keys.contains(QLatin1String(source->manifestKey)))
                keys << QLatin1String(source->manifestKey);
        }
        const QString last = keys.takeLast();
        fail(namePos,
             QStringLiteral("%1 has no signer: give %2 or %3").arg(where, keys.join(QStringLiteral(", ")), last));
    }

    // The signing key's position, as image_signer's -aki.
    void settlePosition(const QString &where, SourcePos namePos, std::optional<uint32_t> active, SourcePos activePos,
                        KeySetPlan *set)
    {
        // keyCount is 0 when no keys were read, for example after a refused public_key. The range
        // cannot be checked then, and the written index is taken as it is.
        const int keys = set->keyCount();
        if (active) {
            // The index is compared while still unsigned, before it becomes an int. With eight
            // keys, 7 passes and 8 is refused with "use 0 to 7".
            if (keys > 0 && *active >= static_cast<uint32_t>(keys))
                fail(activePos, QStringLiteral("active_keyindex in %1 is out of range: %2 for %3 key(s), use 0 to %4")
                                    .arg(where)
                                    .arg(*active)
                                    .arg(keys)
                                    .arg(keys - 1));
            else
                set->position = static_cast<int>(*active);
        } else if (keys == kKeysV1) {
            // A single key leaves no choice, so the index may be left out.
            set->position = 0;
        } else if (keys == kKeysV2 && (set->source == nullptr || !set->source->findsOwnPosition)) {
            // Guessing among eight keys could sign with the wrong one, so the index is required
            // unless the source finds it itself. For such a source openKeySet stores the position
            // when it opens the set.
            fail(namePos, QStringLiteral("%1 has eight keys: active_keyindex (0 to 7) must say which one signs")
                              .arg(where));
        }
    }

    // Reads the public key paths in the order written, which matters because active_keyindex
    // counts in this order. The files themselves are not opened here.
    void readPublicKeys(const toml::table &table, const QString &where, SourcePos namePos, KeySetPlan *set)
    {
        const toml::node *node = table.get("public_key");
        if (node == nullptr) {
            fail(namePos, QStringLiteral("%1 has no public_key: give 1 or 8 public key files").arg(where));
            return;
        }
        if (!node->is_array()) {
            fail(posOf(*node),
                 QStringLiteral("public_key in %1 must be an array of 1 or 8 paths, not %2").arg(where, typeName(*node)));
            return;
        }
        const toml::array &list = *node->as_array();
        // The number of keys also selects the header version, one for version 1 and eight for
        // version 2, so no other count has a meaning.
        if (list.size() != kKeysV1 && list.size() != kKeysV2) {
            fail(posOf(*node), QStringLiteral("public_key in %1 must hold 1 or 8 paths, not %2").arg(where).arg(list.size()));
            return;
        }
        // A bad entry is reported and skipped, so that the remaining entries are still checked in
        // the same run.
        for (const toml::node &item : list) {
            if (!item.is_string() || item.as_string()->get().empty()) {
                fail(posOf(item), QStringLiteral("public_key in %1 must hold paths (strings), not %2")
                                      .arg(where, item.is_string() ? "an empty string" : typeName(item)));
                continue;
            }
            const QString written = fromToml(item.as_string()->get());
            if (plainPath(written, posOf(item), QStringLiteral("public_key in %1").arg(where)))
                set->publicKeys.append(resolve(written, posOf(item), plan_.baseDir));
        }
    }

    // One key of a key set, whichever kind takes it; a key that must be
    // there says so when it is not.
    // A private key name as the key sources judge it: a URI ("handle:...",
    // "pkcs11:...") as written, a path from the manifest's folder.
    // A key name as the source opens it: a store URI ("handle:...") as
    // written, a file from the manifest's folder. A name that looks like a
    // URI but is a file in the manifest's folder is that file.
    QString keyNameOf(const QString &written) const
    {
        // The answer depends on which files exist at the moment of the call. Both the choice of
        // the source and the KeyName case of readSetKey go through here, so a value is judged by
        // the same rule in both places.
        if (written.isEmpty())
            return written;
        // Only the path is wanted, so the position passed to resolve is left empty.
        const QString path = resolve(written, {}, plan_.baseDir).path;
        if (!imagelib::uriScheme(written).isEmpty() && !QFileInfo::exists(path))
            return written;
        return path;
    }

    // The providers a key set names, as far as they read, for the choice of
    // its source; the source's own reader checks them. A value that names
    // none properly still counts as given, so that its reader refuses it.
    static QStringList providersNamed(const toml::table &table)
    {
        // Reports nothing itself. providers = "x" gives one empty name and ["a", 3] gives "a" and
        // an empty name, so the caller can still see that something was given; only a missing key
        // gives an empty list.
        const toml::node *node = table.get("providers");
        if (node == nullptr)
            return {};
        if (!node->is_array())
            return {QString()};
        QStringList names;
        for (const toml::node &item : *node->as_array())
            names << (item.is_string() ? QString::fromStdString(item.as_string()->get()) : QString());
        return names;
    }

    // The names of an array of them, none empty.
    void readNames(const toml::table &table, const char *key, const QString &where, QStringList *names)
    {
        const toml::node *node = table.get(key);
        if (node == nullptr)
            return;
        if (!node->is_array()) {
            fail(posOf(*node), QStringLiteral("%1 in %2 must be an array of names, not %3").arg(key, where, typeName(*node)));
            return;
        }
        const toml::array &list = *node->as_array();
        // No return is needed after this report, because the loop below has nothing to go through.
        if (list.empty())
            fail(posOf(*node), QStringLiteral("%1 in %2 must hold at least one name").arg(key, where));
        for (const toml::node &item : list) {
            if (!item.is_string() || item.as_string()->get().empty()) {
                fail(posOf(item), QStringLiteral("%1 in %2 must hold names (strings), not %3")
                                      .arg(key, where, item.is_string() ? "an empty string" : typeName(item)));
                continue;
            }
            *names << fromToml(item.as_string()->get());
        }
    }

    // A key a key set's source takes: the public keys, or one of the
    // source's own values, read as its row says.
    void readSetKey(const toml::table &table, const char *key, const QString &where, KeySetPlan *set)
    {
        // public_key is handled apart because its paths belong to the set, while the other keys
        // end up in set->values.
        if (qstrcmp(key, "public_key") == 0) {
            readPublicKeys(table, where, set->pos, set);
            return;
        }
        // Without a source, or for a key the source has no row for, there is nowhere to put a
        // value, so nothing is read.
        const keysource::SetKey *reader = set->source ? set->source->setValue(key) : nullptr;
        if (reader == nullptr)
            return;
        keysource::Values &values = set->values;
        // The row's type says which of its member pointers applies; Text, Path and KeyName all
        // write through text. A new type needs a case here, or its key would be accepted by
        // checkKeys and then silently ignored.
        switch (reader->type) {
        case keysource::SetKey::Text: {
            SourcePos pos;
            string(table, key, where, &(values.*reader->text), &pos);
            break;
        }
        case keysource::SetKey::Number: {
            std::optional<uint32_t> value;
            SourcePos pos;
            if (number(table, key, where, &value, &pos) && value)
                values.*reader->number = *value;
            break;
        }
        case keysource::SetKey::Seconds: {
            std::optional<uint32_t> seconds;
            SourcePos pos;
            if (number(table, key, where, &seconds, &pos) && seconds) {
                // number() accepts the whole unsigned range, but the value is stored as an int:
                // 2147483647 seconds passes, 2147483648 would turn negative and is refused.
                if (*seconds > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
                    fail(pos, QStringLiteral("%1 in %2 is out of range: %3 seconds").arg(key, where).arg(*seconds));
                else
                    values.*reader->seconds = static_cast<int>(*seconds);
            }
            break;
        }
        case keysource::SetKey::KeyIndexes:
            readKeyIndexes(table, key, where, set->pos, &(values.*reader->indexes));
            break;
        case keysource::SetKey::Names:
            readNames(table, key, where, &(values.*reader->names));
            break;
        case keysource::SetKey::Path: {
            // The source gets only the resolved path; the place in the manifest is not kept for
            // such a value.
            PathRef file;
            if (path(table, key, where, &file))
                values.*reader->text = file.path;
            break;
        }
        case keysource::SetKey::KeyName: {
            // Not a file the checks read: the source opens it. Its place is
            // where the source's reasons point.
            QString written;
            SourcePos pos;
            // All three conditions are needed: string() also returns true for a missing key, in
            // which case written is still empty and the source's default must stay.
            if (string(table, key, where, &written, &pos) &&
                plainPath(written, pos, QStringLiteral("%1 in %2").arg(key, where)) && !written.isEmpty()) {
                // The resolved name goes to the source's values, while set->file receives only the
                // written text and the position. readKeyName and openKeySet take their place for
                // error reports from there.
                values.*reader->text = keyNameOf(written);
                set->file.written = written;
                set->file.pos = pos;
            }
            break;
        }
        }
    }

    // What the key name of a source that reads one says: its problem where
    // it stands, and the file of its secret when it names one (in place of
    // the set's own secret keys, which it excludes).
    void readKeyName(const QString &where, KeySetPlan *set)
    {
        // Called only when the set has a source, which is why the pointer is not checked. A source
        // without such a reader, or a set without a key name, has nothing to examine.
        if (set->source->readKeyName == nullptr || set->values.privateKeyFile.isEmpty())
            return;
        // The key name's reader noted where it stands.
        const SourcePos at = set->file.pos;
        const keysource::KeyNameFacts facts = set->source->readKeyName(set->values.privateKeyFile);
        if (!facts.problem.isEmpty()) {
            fail(at, facts.problem);
            return;
        }
        if (facts.secretFile.isEmpty())
            return;
        const QString what = QLatin1String(set->source->secretName);
        // Terminal means that the set named no secret of its own. For another kind, index 1 is the
        // file key and index 0 the environment key, so the message names the key that was actually
        // written.
        if (set->secret.kind != SecretSource::Kind::Terminal) {
            const char *key = set->source->secretKeys[set->secret.kind == SecretSource::Kind::File ? 1 : 0];
            fail(set->secret.pos, QStringLiteral("%1 in %2: its private_key names the %3's file already: give one")
                                      .arg(QLatin1String(key), where, what));
            return;
        }
        // The path was taken out of a longer key name and has not been through path(), so its
        // characters are checked here.
        if (!plainPath(facts.secretFile, at, QStringLiteral("the %1 file in %2").arg(what, where)))
            return;
        // From here on the set looks as if its secret file key had been written, so the secret is
        // read the same way. Its position is that of the key name, where the path stands.
        set->secret.kind = SecretSource::Kind::File;
        set->secret.file = resolve(facts.secretFile, at, plan_.baseDir);
        set->secret.pos = at;
    }

    // Unlike most values, this one must be present: a missing key is reported at the set's
    // heading. The order written is kept, and an entry that is not an unsigned 32-bit number is
    // reported and left out.
    void readKeyIndexes(const toml::table &table, const char *key, const QString &where, SourcePos setPos,
                        std::vector<unsigned long> *indexes)
    {
        const toml::node *node = table.get(key);
        if (node == nullptr) {
            fail(setPos, QStringLiteral("%1 has no %2: give 1 or 8 key indexes").arg(where, key));
            return;
        }
        if (!node->is_array()) {
            fail(posOf(*node), QStringLiteral("%1 in %2 must be an array of 1 or 8 integers, not %3")
                                   .arg(key, where, typeName(*node)));
            return;
        }
        const toml::array &list = *node->as_array();
        if (list.size() != kKeysV1 && list.size() != kKeysV2) {
            fail(posOf(*node), QStringLiteral("%1 in %2 must hold 1 or 8 key indexes, not %3")
                                   .arg(key, where)
                                   .arg(list.size()));
            return;
        }
        for (const toml::node &item : list) {
            uint32_t index = 0;
            if (number(item, QStringLiteral("%1 in %2").arg(key, where), &index))
                indexes->push_back(index);
        }
    }

    // Reads one image and appends it to the plan even when it has problems, so that image numbers
    // in messages keep matching the manifest and the later comparisons see each image.
    void readImage(const toml::table &table)
    {
        ImagePlan image;
        image.pos = posOf(table);
        // Messages count images from 1 and use this number until a name is known.
        const int number_ = plan_.images.size() + 1;
        QString where = QStringLiteral("image %1").arg(number_);

        SourcePos namePos = image.pos;
        // The pattern used for the required values: true with an empty result means the key is
        // missing, and false means that its fault is already reported, so a value is not reported
        // both as wrong and as missing.
        if (string(table, "name", where, &image.name, &namePos)) {
            if (image.name.isEmpty())
                fail(image.pos, QStringLiteral("%1 has no name").arg(where));
            else if (!isFileName(image.name))
                fail(namePos, QStringLiteral("image name \"%1\" must be letters, digits, '.', '_' or '-' (at most %2): "
                                             "it names the image's files")
                                  .arg(image.name)
                                  .arg(kMaxNameLength));
        }
        image.namePos = namePos;
        // From here on messages carry the name, even one refused just above, since it is what the
        // user will search for.
        if (!image.name.isEmpty())
            where = QStringLiteral("image \"%1\"").arg(image.name);
        checkKeys(table, imageKeys(), where);

        if (path(table, "input", where, &image.input) && !image.input.given())
            fail(image.pos, QStringLiteral("%1 has no input").arg(where));

        // The header values; a release builds from raw binaries, so each is stated.
        QString typeName_;
        SourcePos typePos;
        if (string(table, "type", where, &typeName_, &typePos)) {
            if (typeName_.isEmpty())
                fail(image.pos, QStringLiteral("%1 has no type").arg(where));
            else if (!binaryTypeCode(typeName_))
                fail(typePos, QStringLiteral("type in %1 must be one of ssbl fsbl teeh teed teex copro, not \"%2\"")
                                  .arg(where, typeName_));
            else {
                image.typeName = typeName_;
                image.binaryType = *binaryTypeCode(typeName_);
            }
            // The position is kept even for an unknown type, so that a report made later about
            // this value can still point at it.
            image.valuePos.insert(QStringLiteral("type"), typePos);
        }
        // Pairs each required key with its field in the local image. The pointers are good only
        // until image goes out of scope, so the loop has to run inside this function.
        struct Mandatory {
            const char *key;
            uint32_t *out;
        };
        const Mandatory values[] = {
            {"load_address", &image.loadAddress},
            {"entry_point", &image.entryPoint},
            {"image_version", &image.imageVersion},
        };
        for (const Mandatory &m : values) {
            std::optional<uint32_t> value;
            SourcePos pos;
            // A wrong value was reported by number(), so the step that reports missing keys is
            // skipped.
            if (!number(table, m.key, where, &value, &pos))
                continue;
            if (!value)
                fail(image.pos, QStringLiteral("%1 has no %2").arg(where, m.key));
            else
                *m.out = *value;
            if (value)
                image.valuePos.insert(QLatin1String(m.key), pos);
        }

        // Works on the image before it is appended. It may return early after a problem, and the
        // output below is settled all the same.
        settleSigning(table, where, &image);

        // Output: relative to output_dir; by default the input's name with _Signed.
        PathRef output;
        path(table, "output", where, &output, plan_.outputDir.path);
        if (output.given()) {
            image.output = output;
        } else if (image.input.given()) {
            // A default output takes the image's position, so that a collision is reported at the
            // image that caused it. Without an input there is no name to derive, and the output
            // stays empty.
            image.output.pos = image.pos;
            image.output.written = imagelib::signedOutputName(QFileInfo(image.input.path).fileName());
            image.output.path = QDir::cleanPath(plan_.outputDir.path + QLatin1Char('/') + image.output.written);
        }
        plan_.images.append(image);
    }

    // Key set, header version, option flags and FSBL encryption, by the rules
    // of image_signer: one key selects header version 1, eight select 2; a
    // version 1 image with option flags exactly 1 is unsigned, a version 2
    // image is signed when bit 0 or bit 1 is set; FSBL encryption (bit 1)
    // needs authentication (bit 0), the derivation constant and the secret.
    void settleSigning(const toml::table &table, const QString &where, ImagePlan *image)
    {
        QString keySetName;
        SourcePos keySetPos;
        string(table, "keyset", where, &keySetName, &keySetPos);
        // -1 means no key set; it is also what an unsigned image ends up with.
        int keySet = -1;
        const bool named = !keySetName.isEmpty();
        if (named) {
            for (int i = 0; i < plan_.keySets.size(); ++i) {
                if (plan_.keySets[i].name == keySetName)
                    keySet = i;
            }
            if (keySet < 0) {
                fail(keySetPos, QStringLiteral("keyset in %1 names \"%2\", which the manifest does not define")
                                    .arg(where, keySetName));
                return;
            }
        } else if (plan_.keySets.size() == 1) {
            // With a single key set in the manifest an image need not name it. With several, the
            // choice stays open and becomes a problem below if the image turns out to be signed.
            keySet = 0;
        }
        // A pointer into the plan's list, valid because nothing is added to the list while images
        // are read.
        const KeySetPlan *set = keySet >= 0 ? &plan_.keySets[keySet] : nullptr;

        std::optional<uint32_t> version;
        SourcePos versionPos;
        if (!number(table, "header_version", where, &version, &versionPos))
            return;
        if (version && *version != 1 && *version != 2) {
            fail(versionPos, QStringLiteral("header_version in %1 must be 1 or 2, not %2").arg(where).arg(*version));
            return;
        }
        // A written version wins, then the one the key set implies, then 1. A contradiction
        // between the first two is reported further down.
        image->headerVersion = version ? static_cast<int>(*version) : set ? set->headerVersion() : 1;

        std::optional<uint32_t> flags;
        SourcePos flagsPos;
        if (!number(table, "option_flags", where, &flags, &flagsPos))
            return;
        const bool v2 = image->headerVersion == 2;
        // The defaults follow from the signing rules. With a key set, version 1 gets 0 and version
        // 2 gets bit 0, both signed; without one, version 1 gets exactly 1 and version 2 gets 0,
        // both unsigned.
        if (!flags) // unstated: what the presence of a key set asks for
            flags = set ? (v2 ? 1u : 0u) : (v2 ? 0u : 1u);
        image->optionFlags = *flags;
        // The flags are interpreted by the imagelib function and not tested here, so the signed,
        // authentication and encryption answers all come from one place.
        const imagelib::ImagePlan byFlags = imagelib::flagsPlan(image->headerVersion, *flags);
        const bool signedByFlags = !byFlags.isUnsigned;

        if (!signedByFlags) {
            // Naming a key set for an unsigned image is a contradiction and is refused. A set that
            // was only implied, as the manifest's single one, is dropped without a report, so one
            // image can opt out through its option_flags.
            if (named)
                fail(flagsPos.line ? flagsPos : keySetPos,
                     QStringLiteral("%1 names key set \"%2\", but option_flags 0x%3 make a header version %4 image "
                                    "unsigned")
                         .arg(where, keySetName)
                         .arg(*flags, 0, 16)
                         .arg(image->headerVersion));
            set = nullptr;
            keySet = -1;
        } else if (set == nullptr) {
            // Points at option_flags when they were written and otherwise at the image, since a
            // default has no place in the text.
            fail(flagsPos.line ? flagsPos : image->pos,
                 plan_.keySets.isEmpty()
                     ? QStringLiteral("%1 is signed (option_flags 0x%2), but the manifest has no key set")
                           .arg(where)
                           .arg(*flags, 0, 16)
                     : QStringLiteral("%1 is signed (option_flags 0x%2): name its key set with keyset = \"...\"")
                           .arg(where)
                           .arg(*flags, 0, 16));
        } else if (set->keyCount() > 0 && image->headerVersion != set->headerVersion()) {
            // Reached only when the set's key count is known. A count of 0 skips the comparison,
            // so a set whose keys were refused does not cause a second report here.
            fail(versionPos.line ? versionPos : image->pos,
                 QStringLiteral("%1 is header version %2, but key set \"%3\" has %4 key(s), which sign header "
                                "version %5 images")
                     .arg(where)
                     .arg(image->headerVersion)
                     .arg(set->name)
                     .arg(set->keyCount())
                     .arg(set->headerVersion()));
        }
        image->keySet = keySet;
        // The mark has two readers: readTop warns about sets without it, and openWithoutAsking
        // leaves them closed.
        if (set != nullptr)
            plan_.keySets[keySet].usedByImage = true;
        for (const auto &[key, pos] : {std::pair<const char *, SourcePos>{"keyset", keySetPos},
                                       {"header_version", versionPos}, {"option_flags", flagsPos}}) {
            if (pos.line > 0)
                image->valuePos.insert(QLatin1String(key), pos);
        }

        // The encryption values are read before it is known whether they apply, so that a value
        // written for an image without encryption can be refused instead of being ignored.
        std::optional<uint32_t> constant;
        SourcePos constantPos;
        number(table, "enc_dc", where, &constant, &constantPos);
        PathRef secret;
        path(table, "enc_key", where, &secret);
        image->fsblEncryption = byFlags.fsblEncryption;
        if (image->fsblEncryption) {
            // flagsPos always has a place here: the defaults above are 0 and 1, so bit 1 can only
            // come from a written option_flags. A value of 0x2 in a version 2 image lacks bit 0
            // and is refused, while 0x3 passes.
            if (!byFlags.authentication)
                fail(flagsPos, QStringLiteral("%1: authentication (option_flags bit 0) is mandatory for FSBL "
                                              "encryption (bit 1)")
                                   .arg(where));
            if (!constant)
                fail(image->pos, QStringLiteral("%1 has no enc_dc: the derivation constant is mandatory for FSBL "
                                                "encryption")
                                     .arg(where));
            if (!secret.given())
                fail(image->pos, QStringLiteral("%1 has no enc_key: the OEM secret file is mandatory for FSBL "
                                                "encryption")
                                     .arg(where));
            // The 0 only fills the field when enc_dc is missing, and that case has already been
            // reported.
            image->derivationConstant = constant.value_or(0);
            image->encryptionKey = secret;
        } else {
            const QString why = QStringLiteral("only FSBL encryption (header version 2, option_flags bit 1) takes it");
            if (constant)
                fail(constantPos, QStringLiteral("enc_dc in %1: %2").arg(where, why));
            if (secret.given())
                fail(secret.pos, QStringLiteral("enc_key in %1: %2").arg(where, why));
        }
    }

    // Names and outputs are unique; no output is a file the release reads.
    void checkUniqueness()
    {
        // Each map leads from a name or path to the index of the first image that used it. Later
        // duplicates are not inserted, so a third one is also compared with the first.
        QHash<QString, int> names;
        QHash<QString, int> outputs;
        for (int i = 0; i < plan_.images.size(); ++i) {
            const ImagePlan &image = plan_.images[i];
            if (!image.name.isEmpty()) {
                // Lower case makes "Boot" and "boot" collide, as their files would on a file
                // system that ignores case.
                const QString key = image.name.toLower(); // the digest files of two names must not meet
                // The stored index counts from 0, so 1 is added to match the image numbers in the
                // other messages.
                if (names.contains(key))
                    fail(image.namePos, QStringLiteral("image \"%1\" has the name of image %2 (line %3)")
                                            .arg(image.name)
                                            .arg(names[key] + 1)
                                            .arg(plan_.images[names[key]].namePos.line));
                else
                    names.insert(key, i);
            }
            if (image.output.given()) {
                if (outputs.contains(image.output.path))
                    fail(image.output.pos, QStringLiteral("image \"%1\" writes %2, the output of image \"%3\"")
                                               .arg(image.name, image.output.path,
                                                    plan_.images[outputs[image.output.path]].name));
                else
                    outputs.insert(image.output.path, i);
            }
        }
        // Taken after all images are read, so an output is compared with the inputs of every image
        // as well as with the manifest, the policy and the key files. Writing over one of them
        // would change what the release is built from.
        const QVector<PathRef> inputs = releaseInputs(plan_);
        for (const ImagePlan &image : plan_.images) {
            for (const PathRef &in : inputs) {
                if (image.output.given() && in.path == image.output.path)
                    fail(image.output.pos, QStringLiteral("the output of image \"%1\" is %2, which the release reads "
                                                          "(line %3)")
                                               .arg(image.name, image.output.path)
                                               .arg(in.pos.line));
            }
        }
    }

public:
    // Static and based on the plan alone, so it serves checkUniqueness during the read and the
    // free function of the same name afterwards. Paths that were not given are left out, and a
    // file named twice appears twice.
    static QVector<PathRef> releaseInputs(const ReleasePlan &plan)
    {
        QVector<PathRef> inputs;
        PathRef manifest;
        manifest.path = plan.manifestPath;
        manifest.pos = {1, 1};
        inputs.append(manifest);
        if (plan.policy.given())
            inputs.append(plan.policy);
        for (const KeySetPlan &set : plan.keySets) {
            inputs += set.publicKeys;
            // The set's own file and its secret file are both optional, as a set may use a token
            // or a variable instead.
            for (const PathRef *p : {&set.file, &set.secret.file}) {
                if (p->given())
                    inputs.append(*p);
            }
        }
        for (const ImagePlan &image : plan.images) {
            for (const PathRef *p : {&image.input, &image.encryptionKey}) {
                if (p->given())
                    inputs.append(*p);
            }
        }
        return inputs;
    }

private:
    // The manifest's name as shown in messages, kept apart from the absolute path in the plan.
    QString display_;
    // Decides whether a key set without a signer is a problem; the other checks do not depend on
    // it.
    RunKind kind_;
    ReleasePlan plan_;
    // In the order of discovery until finish() sorts them, and limited by fail().
    QVector<Problem> problems_;
};

} // namespace

// Gives other code the same list that the output check used, so that both agree on what counts as
// an input.
QVector<PathRef> releaseInputs(const ReleasePlan &plan)
{
    return Reader::releaseInputs(plan);
}

// Each call uses a new Reader, so no state passes from one manifest to the next. The content comes
// from text; manifestPath only supplies the folder for relative paths and the manifest's own entry
// among the inputs.
ManifestResult parseManifest(const QByteArray &text, const QString &manifestPath, const QString &displayPath,
                             RunKind kind)
{
    return Reader(manifestPath, displayPath, kind).read(text);
}

} // namespace release
