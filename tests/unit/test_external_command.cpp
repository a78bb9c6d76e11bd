// The signing-command runner and the CommandSigner: the command line runs
// as given through /bin/sh, its failures are reported by kind, and only a
// signature that verifies with the key at the signing position is kept.
#include "status_text.h"
#include "external_command.h"

#include "crypto.h"
#include "ec_crypto.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each run gets a variable whose value holds both kinds of quotes and a dollar sign, and a HOME
// that differs from the caller's. A value pasted into the command line instead of the environment
// would come out changed.
imagelib::Status runShell(const QString &command, QByteArray *output, const QByteArray &input = QByteArray())
{
    extcmd::Request request;
    request.command = command;
    request.input = input;
    request.environment = {{"FST_TEST_VALUE", "it's \"given\" $HOME"}, {"HOME", "/replaced"}};
    return extcmd::run(request, output);
}

TEST(ExternalCommand, RunsTheCommandLineAsGivenWithInputAndEnvironment)
{
    QByteArray out;
    // cat passes the input through and ends at its end of file, so the test also needs the runner
    // to close the pipe. The two blanks inside "a  b" survive only if the shell, and nothing
    // before it, splits the words.
    ASSERT_TRUE(runShell(QStringLiteral("cat; printf '%s|' \"a  b\" 'c d'"), &out, "stdin bytes\n"));
    EXPECT_EQ(out, QByteArray("stdin bytes\na  b|c d|"));
    // Added variables reach the command unexpanded; a name the caller has is replaced.
    ASSERT_TRUE(runShell(QStringLiteral("printf '%s;%s' \"$FST_TEST_VALUE\" \"$HOME\""), &out));
    EXPECT_EQ(out, QByteArray("it's \"given\" $HOME;/replaced"));
}

TEST(ExternalCommand, ReportsEachKindOfFailure)
{
    // message is matched at the start or anywhere in the error text; an empty one means the
    // command must succeed and print x. Several commands print something before they fail, so
    // output alone must not count as success. yes never ends by itself, so the runner has to stop
    // it at the limit.
    const struct {
        const char *command;
        const char *message;
    } cases[] = {
        {"echo partial; exit 3", "Error: the signing command exited with status 3\n"},
        {"echo partial; kill -KILL $$", "Error: the signing command was killed by signal 9"},
        {"true", "Error: the signing command printed nothing: no signature\n"},
        {"yes", "Error: the signing command printed more than 4096 bytes, which is no signature\n"},
        {"no-such-signer-command 2>/dev/null", "exited with status 127 (the shell did not find the command)"},
        // A signal to its parent is the command's own end, even with a signature printed after it.
        {"kill -TERM $PPID; printf x", "Error: the signing command sent signal 15 (Terminated) to its parent and was ended"},
        {"kill -HUP 0; printf x", "Error: the signing command sent signal 1 (Hangup) to its parent and was ended"},
        // Exits without reading its input: the runner must neither fail on it nor die of SIGPIPE.
        {"exec 0<&-; printf x", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        QByteArray out;
        // Each command is offered 32 bytes of input, and most of them never read it.
        const imagelib::Status status = runShell(QString::fromLatin1(c.command), &out, QByteArray(32, 'd'));
        if (*c.message == '\0') {
            EXPECT_TRUE(status) << cli::errorText(status).toStdString();
            EXPECT_EQ(out, QByteArray("x"));
        } else {
            EXPECT_FALSE(status);
            EXPECT_TRUE(cli::errorText(status).startsWith(QString::fromLatin1(c.message)) ||
                        cli::errorText(status).contains(QString::fromLatin1(c.message)))
                << cli::errorText(status).toStdString();
        }
    }
}

// A FIFO the test holds open for reading: the command (and whatever it
// starts) opens it for writing, and the hang-up says they have all ended.
class AliveGate {
public:
    explicit AliveGate(const QString &path) : path_(QFile::encodeName(path))
    {
        // Opening a FIFO for reading without blocking succeeds even with no writer yet.
        // Close-on-exec keeps this end out of the commands that are started.
        if (::mkfifo(path_.constData(), 0600) == 0)
            fd_ = ::open(path_.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~AliveGate()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    QString path() const { return QFile::decodeName(path_); }
    // Whether the hang-up is there already: the runner returns only once
    // every process of the command has ended.
    bool allEnded() const
    {
        // The timeout of 0 makes this a look and not a wait. On Linux the hang-up appears once a
        // writer has opened the FIFO and the last one has closed it, so a command that never
        // opened it does not pass as ended.
        pollfd p {fd_, POLLHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }

private:
    QByteArray path_;
    int fd_ = -1;
};

TEST(ExternalCommand, EndsTheCommandAndWhatItStartedAtTheTimeLimitOrWhenItIsDone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Opening a FIFO for reading waits for a writer, so cat on this one blocks for good.
    const QString gate = dir.path() + QStringLiteral("/gate"); // nobody writes it
    ASSERT_EQ(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
    // The background sleeps inherit the output pipe, so a runner that waited for its end of file
    // would hang for 1000 seconds. setsid moves a process out of the group, where a signal to the
    // group no longer reaches it.
    const struct {
        const char *name;
        const char *command; // %1: the gate
        int timeout;
        const char *message; // empty: succeeds and prints "sig"
    } cases[] = {
        {"blocks past its time limit", "sleep 1000 & cat '%1'", 1,
         "Error: the signing command did not finish within 1 s\n"},
        {"prints too much, then blocks", "head -c 10000 /dev/zero; cat '%1'", 0,
         "Error: the signing command printed more than 4096 bytes, which is no signature\n"},
        {"leaves a child holding its output", "(sleep 1000 &); printf sig", 0, ""},
        // Out of its process group and session: only the keeper still finds them.
        {"leaves a child in a session of its own", "setsid sleep 1000 & printf sig", 0, ""},
        {"leaves a grandchild in a session of its own", "(setsid sh -c 'sleep 1000 & wait' &); printf sig", 0, ""},
        {"a child in its own session blocks past the time limit", "setsid cat '%1'", 1,
         "Error: the signing command did not finish within 1 s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case goes into the name, so each case has a FIFO of its own and a
        // leftover process of one cannot disturb the next.
        AliveGate alive(dir.path() + QStringLiteral("/alive-") + QString::number(&c - cases));
        ASSERT_TRUE(alive.ok());
        extcmd::Request request;
        // The shell opens the FIFO as descriptor 3, and what it starts inherits it, including
        // processes in a new session. The two parts are filled in separately because %1 means the
        // alive FIFO in the first and the blocking gate in the second.
        request.command = QStringLiteral("exec 3>'%1'; ").arg(alive.path()) + QString::fromLatin1(c.command).arg(gate);
        request.timeoutSeconds = c.timeout;
        QByteArray out;
        const imagelib::Status status = extcmd::run(request, &out);
        if (*c.message == '\0') {
            EXPECT_TRUE(status) << cli::errorText(status).toStdString();
            EXPECT_EQ(out, QByteArray("sig"));
        } else {
            EXPECT_FALSE(status);
            EXPECT_EQ(cli::errorText(status).toStdString(), c.message);
            // What was printed before the failure must not be handed out as a signature.
            EXPECT_TRUE(out.isEmpty());
        }
        EXPECT_TRUE(alive.allEnded()) << "a process of the command outlived the run";
    }
}

TEST(ExternalCommand, GetsOnlyItsStandardStreamsAndNoWithheldVariableInItsFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Open without close-on-exec, as a library's file may be.
    const int inherited = ::open("/dev/null", O_RDONLY);
    // A descriptor below 3 would take the place of a standard stream and make the expected "oooc"
    // meaningless.
    ASSERT_GE(inherited, 3);
    ::setenv("FST_TEST_PIN", "1234", 1);
    ::setenv("FST_TEST_SHOWN", "shown", 1);
    extcmd::Request request;
    // Prints o for an open descriptor of the shell and c for a closed one, for 0, 1, 2 and the
    // inherited one. ${FST_TEST_PIN-withheld} falls back to the word only if the variable is
    // unset, so an emptied variable would show up as a difference.
    request.command = QStringLiteral("for fd in 0 1 2 %1; do [ -e /proc/$$/fd/$fd ] && printf o || printf c; done; "
                                     "printf ' %s %s %s' \"${FST_TEST_PIN-withheld}\" \"$FST_TEST_SHOWN\" \"$PWD\"")
                          .arg(inherited);
    // FST_TEST_ABSENT is not set by the test, so withholding a name that is missing has to do no
    // harm.
    request.withheld = {"FST_TEST_PIN", "FST_TEST_ABSENT"};
    request.workingFolder = dir.path();
    QByteArray out;
    const imagelib::Status status = extcmd::run(request, &out);
    ::close(inherited);
    ::unsetenv("FST_TEST_PIN");
    ::unsetenv("FST_TEST_SHOWN");
    // Checked after the descriptor and the variables are cleaned up, because a fatal failure
    // leaves the function and would leak them into later tests.
    ASSERT_TRUE(status) << cli::errorText(status).toStdString();
    // The canonical path is used because the temporary folder may be reached through a symbolic
    // link, which the working folder seen by the shell need not show.
    EXPECT_EQ(QString::fromLocal8Bit(out),
              QStringLiteral("oooc withheld shown %1").arg(QFileInfo(dir.path()).canonicalFilePath()));
}

// A file that cannot be opened reads as empty, so a note the command never wrote fails the
// comparison with its expected text.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A P-256 key pair as a PEM file for openssl pkeyutl and its X || Y.
struct Key {
    QString pem;
    QByteArray xy;
};

Key makeKey(const QString &folder, const char *name)
{
    Key key;
    key.pem = folder + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".pem");
    EVP_PKEY *pkey = EVP_EC_gen("P-256");
    FILE *f = std::fopen(QFile::encodeName(key.pem).constData(), "w");
    // No cipher and no passphrase, so openssl can read the key without asking for anything.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    unsigned char point[65];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(pkey, "encoded-pub-key", point, sizeof point, &length);
    // The encoded point is 65 bytes: the byte 04, then X and Y. Skipping the first leaves the 64
    // bytes that the signer expects.
    key.xy = QByteArray(reinterpret_cast<const char *>(point + 1), 64);
    EVP_PKEY_free(pkey);
    return key;
}

class CommandSignerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        signing = makeKey(dir.path(), "signing");
        other = makeKey(dir.path(), "other");
        digest = sha256(QByteArray("the signed region"));
        staged = dir.path() + QStringLiteral("/staged image.bin");
        QFile image(staged);
        ASSERT_TRUE(image.open(QIODevice::WriteOnly));
        // i * 7 repeats every 256 bytes, and i / 256 shifts each following block by one: byte 0 is
        // 0 and byte 256 is 1793 mod 256 = 1. Blocks swapped or repeated in a copy would therefore
        // show. 70000 bytes is also more than 64 KiB, so a copy that ended after one buffer of
        // that size would be noticed.
        for (int i = 0; i < 70000; ++i)
            stagedBytes.append(static_cast<char>(i * 7 + i / 256));
        ASSERT_EQ(image.write(stagedBytes), stagedBytes.size());
    }
    // Index 3 has no meaning for the key itself; it reappears in the environment of the command
    // and in the message about public key 3. The scratch folder is the test's own, so leftovers
    // can be searched for there.
    imagelib::CommandSignerSettings settings(const QString &command, const Key &key)
    {
        imagelib::CommandSignerSettings s;
        s.command = command;
        s.curveNid = kNidPrime256v1;
        s.keyIndex = 3;
        s.publicKey = key.xy;
        s.imageFile = staged;
        s.scratchFolder = dir.path();
        return s;
    }
    QTemporaryDir dir;
    Key signing, other;
    QByteArray digest;
    QString staged;
    QByteArray stagedBytes;
};

TEST_F(CommandSignerTest, KeepsTheSignatureThatVerifiesAndRemovesTheDigestFile)
{
    // The command notes what it was given, then signs the digest file (DER).
    const QString note = dir.path() + QStringLiteral("/note");
    // Writes one line per fact, in the order in which the test reads them back: file mode, digest
    // path, digest hex, image path, curve, key index, and whether the input equals the digest
    // file. The first redirection creates the note and the later ones append. arg() replaces %1
    // and %2 but leaves %a and %s alone, since those are not numbers.
    const QString command =
        QStringLiteral("stat -c %a \"$IMAGE_SIGNER_DIGEST_FILE\" > '%1'; "
                       "printf '%s\\n' \"$IMAGE_SIGNER_DIGEST_FILE\" \"$IMAGE_SIGNER_DIGEST_HEX\" "
                       "\"$IMAGE_SIGNER_IMAGE_FILE\" \"$IMAGE_SIGNER_CURVE\" \"$IMAGE_SIGNER_KEY_INDEX\" >> '%1'; "
                       "head -c 32 | cmp -s - \"$IMAGE_SIGNER_DIGEST_FILE\" && echo stdin-is-digest >> '%1'; "
                       "openssl pkeyutl -sign -inkey '%2' -in \"$IMAGE_SIGNER_DIGEST_FILE\"")
            .arg(note, signing.pem);
    imagelib::CommandSigner signer(settings(command, signing));
    QByteArray rs;
    const imagelib::Status status = signer.signDigest(digest, &rs);
    ASSERT_TRUE(status) << cli::errorText(status).toStdString();
    // openssl prints DER, so 64 bytes here show that the signer converted it to r || s.
    ASSERT_EQ(rs.size(), 64);

    QFile noteFile(note);
    ASSERT_TRUE(noteFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = noteFile.readAll().split('\n');
    // Fatal, since the checks below index up to lines[6].
    ASSERT_GE(lines.size(), 7);
    // Owner read and write alone, as seen while the command was running.
    EXPECT_EQ(lines[0], QByteArray("600"));
    EXPECT_FALSE(QFile::exists(QFile::decodeName(lines[1]))) << "digest file left behind";
    EXPECT_EQ(lines[2], digest.toHex());
    // The image is offered through a descriptor of this very process, so the path has its process
    // id in it and not the name of the staged file.
    EXPECT_TRUE(lines[3].startsWith(QByteArray("/proc/") + QByteArray::number(::getpid()) + "/fd/")) << lines[3].data();
    EXPECT_EQ(lines[4], QByteArray("prime256v1"));
    EXPECT_EQ(lines[5], QByteArray("3"));
    EXPECT_EQ(lines[6], QByteArray("stdin-is-digest"));

    // openssl, not the project's code, confirms the signature.
    ossl::PKey key;
    QString why;
    key = publicKeyFromXY(kNidPrime256v1, signing.xy, why);
    EXPECT_EQ(verifyDigestSignature(key.get(), digest, rs), 1);
    const QString derFile = dir.path() + QStringLiteral("/sig.der"), digestPath = dir.path() + QStringLiteral("/d");
    QProcess der;
    // pkeyutl needs DER and files, so Python splits the 64 bytes into two big-endian numbers,
    // encodes them and also writes the digest in binary. This keeps the project's own DER
    // conversion out of the check.
    der.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-c"),
               QStringLiteral("import sys;from cryptography.hazmat.primitives.asymmetric.utils import "
                              "encode_dss_signature as e;r=bytes.fromhex(sys.argv[1]);"
                              "open(sys.argv[2],'wb').write(e(int.from_bytes(r[:32],'big'),int.from_bytes(r[32:],'big')));"
                              "open(sys.argv[3],'wb').write(bytes.fromhex(sys.argv[4]))"),
               QString::fromLatin1(rs.toHex()), derFile, digestPath, QString::fromLatin1(digest.toHex())});
    ASSERT_TRUE(der.waitForFinished(-1)); // no limit of its own: ctest's ends a hang
    QProcess verify;
    verify.start(QStringLiteral("openssl"), {QStringLiteral("pkeyutl"), QStringLiteral("-verify"),
                                             QStringLiteral("-inkey"), signing.pem, QStringLiteral("-in"), digestPath,
                                             QStringLiteral("-sigfile"), derFile});
    ASSERT_TRUE(verify.waitForFinished(-1));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAllStandardError().toStdString();
}

TEST_F(CommandSignerTest, RefusesWhatDoesNotVerifyAndRemovesTheDigestFileOnFailure)
{
    // The first command makes a well-formed signature with the wrong key. The second prints the
    // digest hex twice, 128 digits or 64 bytes, which has the form of a raw signature and so gets
    // as far as the verification. The third cannot be parsed, and the last fails before its output
    // matters.
    const struct {
        QString command;
        const char *message;
    } cases[] = {
        {QStringLiteral("openssl pkeyutl -sign -inkey '%1' -in \"$IMAGE_SIGNER_DIGEST_FILE\"").arg(other.pem),
         "Error: the external signature does not verify with public key 3"},
        {QStringLiteral("printf '%s' \"$IMAGE_SIGNER_DIGEST_HEX$IMAGE_SIGNER_DIGEST_HEX\""),
         "Error: the external signature does not verify with public key 3"},
        {QStringLiteral("echo not a signature"), "Error: the output of the signing command is no signature: "},
        {QStringLiteral("exit 1"), "Error: the signing command exited with status 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        imagelib::CommandSigner signer(settings(c.command, signing));
        QByteArray rs;
        const imagelib::Status status = signer.signDigest(digest, &rs);
        EXPECT_FALSE(status);
        EXPECT_TRUE(cli::errorText(status).startsWith(QString::fromLatin1(c.message))) << cli::errorText(status).toStdString();
        EXPECT_TRUE(rs.isEmpty());
        // The digest file has to be gone on each way out, whether the command, the parsing or the
        // verification failed.
        EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("image_signer-digest-*")}).isEmpty());
    }
}

// As the run's signer in the image library: it names the key set it was
// given, checks the signature with the key at its position, and gives the
// command a copy of the staged image the library names, which nothing can
// change: not the command, not root, and not the staged file through it.
TEST_F(CommandSignerTest, NamesItsKeySetAndGivesTheCommandACopyOfTheStagedImage)
{
    const QString note = dir.path() + QStringLiteral("/note"), seen = dir.path() + QStringLiteral("/seen");
    const QString command =
        QStringLiteral("f=\"$IMAGE_SIGNER_IMAGE_FILE\"; cat \"$f\" > '%1'; "
                       "for change in 'printf X | dd of=\"$f\" bs=1 seek=100 conv=notrunc' 'printf X >> \"$f\"' "
                       "'truncate -s 10 \"$f\"' 'chmod 600 \"$f\" && printf X | dd of=\"$f\" conv=notrunc'; do "
                       "sh -c \"$change\" 2>/dev/null && printf changed >> '%2' || printf refused, >> '%2'; done; "
                       "openssl pkeyutl -sign -inkey '%3' -in \"$IMAGE_SIGNER_DIGEST_FILE\"")
            .arg(seen, note, signing.pem);
    imagelib::CommandSignerSettings s = settings(command, signing);
    // With the single key cleared, the verification key has to come from the set. Position 1 holds
    // the signing key and position 0 a different one, so a signer that ignored the index would
    // refuse the signature.
    s.publicKey.clear();
    s.keyIndex = 1;
    s.keySet.keys = {other.xy, signing.xy};
    imagelib::CommandSigner signer(s);

    imagelib::PublicKeySet named;
    ASSERT_TRUE(signer.publicKeys(kNidPrime256v1, &named));
    // The set comes back in the order given, which matters because the active index refers to a
    // position in it.
    EXPECT_EQ(named.keys, s.keySet.keys);
    EXPECT_EQ(named.active, 1);
    EXPECT_FALSE(signer.publicKeys(kNidBrainpoolP256t1, &named)); // not the keys' curve

    // Same bytes as the configured image under another name. It is announced before signDigest,
    // since that call runs the command which reads the image.
    const QString elsewhere = dir.path() + QStringLiteral("/.image.bin.tmp-1");
    ASSERT_TRUE(QFile::copy(staged, elsewhere));
    EXPECT_FALSE(signer.imageStaged(elsewhere)); // not handed on: nothing to read back
    QByteArray rs;
    const imagelib::Status status = signer.signDigest(digest, &rs);
    ASSERT_TRUE(status) << cli::errorText(status).toStdString();
    // The command copied what it was given, so equal content shows that it received the complete
    // image.
    EXPECT_EQ(contentOf(seen), stagedBytes);
    EXPECT_EQ(contentOf(note), QByteArray("refused,refused,refused,refused,"));
    EXPECT_EQ(contentOf(elsewhere), stagedBytes);
    QString why;
    EXPECT_EQ(verifyDigestSignature(publicKeyFromXY(kNidPrime256v1, signing.xy, why).get(), digest, rs), 1);

    // A position outside the set is refused before anything runs.
    s.keyIndex = 2;
    imagelib::CommandSigner outside(s);
    EXPECT_FALSE(outside.publicKeys(kNidPrime256v1, &named));
    EXPECT_FALSE(outside.signDigest(digest, &rs));
}

} // namespace
