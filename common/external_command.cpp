#include "external_command.h"

#include "ec_crypto.h"
#include "signature_forms.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace extcmd {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool makePipe(Fd &readEnd, Fd &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// The caller's environment with the request's variables put in.
std::vector<QByteArray> environmentFor(const Request &request)
{
    std::vector<QByteArray> entries;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const QByteArray entry(*e);
        bool replaced = false;
        for (const auto &var : request.environment)
            replaced = replaced || entry.startsWith(var.first + '=');
        if (!replaced)
            entries.push_back(entry);
    }
    for (const auto &var : request.environment)
        entries.push_back(var.first + '=' + var.second);
    return entries;
}

QString signalName(int sig)
{
    const char *description = ::strsignal(sig);
    return description != nullptr ? QStringLiteral("%1 (%2)").arg(sig).arg(QString::fromLocal8Bit(description))
                                  : QString::number(sig);
}

} // namespace

imagelib::Status run(const Request &request, QByteArray *output)
{
    using imagelib::Status;
    output->clear();

    // The input goes into the pipe before the command starts: it is far
    // below the pipe's capacity, and a command that never reads it cannot
    // make the write fail (or raise SIGPIPE) by exiting first.
    Fd inRead, inWrite, outRead, outWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite))
        return Status::failure(QStringLiteral("Error: cannot run %1: %2\n").arg(request.what, systemError(errno)));
    if (request.input.size() > 4096 ||
        ::write(inWrite.get(), request.input.constData(), static_cast<size_t>(request.input.size())) !=
            static_cast<ssize_t>(request.input.size()))
        return Status::failure(QStringLiteral("Error: cannot run %1: its input cannot be passed\n").arg(request.what));
    inWrite.reset();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    // The command gets default signal handling and no blocked signals,
    // whatever the caller has set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray command = request.command.toLocal8Bit();
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char *argv[] = {shell, dashC, const_cast<char *>(command.constData()), nullptr};
    std::vector<QByteArray> env = environmentFor(request);
    std::vector<char *> envp;
    for (QByteArray &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, shell, &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    inRead.reset();
    outWrite.reset();
    if (spawned != 0)
        return Status::failure(
            QStringLiteral("Error: cannot run %1 through /bin/sh: %2\n").arg(request.what, systemError(spawned)));

    // Read to end of file, or until the output is too long: then the pipe is
    // closed, which ends a command that goes on writing.
    bool tooLong = false;
    QString readError;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            readError = systemError(errno);
            break;
        }
        if (n == 0)
            break;
        if (static_cast<size_t>(output->size()) + static_cast<size_t>(n) > request.maxOutput) {
            tooLong = true;
            break;
        }
        output->append(buffer, static_cast<int>(n));
    }
    outRead.reset();

    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid)
        return Status::failure(
            QStringLiteral("Error: cannot wait for %1: %2\n").arg(request.what, systemError(errno)));

    if (tooLong) {
        output->clear();
        return Status::failure(QStringLiteral("Error: %1 printed more than %2 bytes, which is no signature\n")
                                   .arg(request.what)
                                   .arg(request.maxOutput));
    }
    if (WIFSIGNALED(status))
        return Status::failure(
            QStringLiteral("Error: %1 was killed by signal %2\n").arg(request.what, signalName(WTERMSIG(status))));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        const int code = WEXITSTATUS(status);
        QString hint;
        if (code == 127)
            hint = QStringLiteral(" (the shell did not find the command)");
        else if (code == 126)
            hint = QStringLiteral(" (the shell could not execute the command)");
        return Status::failure(
            QStringLiteral("Error: %1 exited with status %2%3\n").arg(request.what).arg(code).arg(hint));
    }
    if (!readError.isEmpty())
        return Status::failure(
            QStringLiteral("Error: cannot read the output of %1: %2\n").arg(request.what, readError));
    if (output->isEmpty())
        return Status::failure(QStringLiteral("Error: %1 printed nothing: no signature\n").arg(request.what));
    return Status::success();
}

} // namespace extcmd

namespace imagelib {

namespace {

// The digest file of one signing: 0600 from its creation (mkstemp), removed
// when the object goes, whatever path the signing took.
class DigestFile {
public:
    ~DigestFile()
    {
        if (!path_.isEmpty())
            ::unlink(path_.constData());
    }
    bool create(const QString &folder, const QByteArray &digest, QString &error)
    {
        const QString base = folder.isEmpty() ? QDir::tempPath() : folder;
        QByteArray name = QFile::encodeName(base + QStringLiteral("/image_signer-digest-XXXXXX"));
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            error = QStringLiteral("Error: cannot create the digest file in %1: %2\n")
                        .arg(base, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        path_ = name;
        const bool written = ::fchmod(fd, 0600) == 0 &&
                             ::write(fd, digest.constData(), static_cast<size_t>(digest.size())) == digest.size();
        const int writeErrno = errno;
        if (::close(fd) != 0 || !written) {
            error = QStringLiteral("Error: cannot write the digest file %1: %2\n")
                        .arg(QFile::decodeName(path_), QString::fromLocal8Bit(std::strerror(writeErrno)));
            return false;
        }
        return true;
    }
    const QByteArray &path() const { return path_; }

private:
    QByteArray path_;
};

} // namespace

Status CommandSigner::signDigest(const QByteArray &digest, QByteArray *signature)
{
    const char *curve = curveGroupName(settings_.curveNid);
    if (digest.size() != 32 || curve == nullptr)
        return Status::failure(QStringLiteral("Error: the signing command needs a SHA-256 digest and a supported curve\n"));
    QString error;
    ossl::PKey key = publicKeyFromXY(settings_.curveNid, settings_.publicKey, error);
    if (!key)
        return Status::failure(
            QStringLiteral("Error: public key %1 cannot check the external signature: %2\n").arg(settings_.keyIndex).arg(error));

    DigestFile digestFile;
    if (!digestFile.create(settings_.scratchFolder, digest, error))
        return Status::failure(error);

    extcmd::Request request;
    request.command = settings_.command;
    request.input = digest;
    request.maxOutput = sigforms::kMaxInput;
    request.environment = {
        {"IMAGE_SIGNER_DIGEST_HEX", digest.toHex()},
        {"IMAGE_SIGNER_DIGEST_FILE", digestFile.path()},
        {"IMAGE_SIGNER_IMAGE_FILE", QFile::encodeName(settings_.imageFile)},
        {"IMAGE_SIGNER_CURVE", QByteArray(curve)},
        {"IMAGE_SIGNER_KEY_INDEX", QByteArray::number(settings_.keyIndex)},
    };
    QByteArray output;
    const Status ran = extcmd::run(request, &output);
    if (!ran)
        return ran;

    const sigforms::Reading reading =
        sigforms::readSignature(reinterpret_cast<const uint8_t *>(output.constData()), static_cast<size_t>(output.size()));
    if (!reading.ok())
        return Status::failure(QStringLiteral("Error: the output of the signing command is no signature: %1\n")
                                   .arg(QString::fromStdString(reading.error)));
    for (const sigforms::RawSignature &candidate : reading.candidates) {
        const QByteArray rs(reinterpret_cast<const char *>(candidate.data()), static_cast<int>(candidate.size()));
        if (verifyDigestSignature(key.get(), digest, rs) == 1) {
            *signature = rs;
            return Status::success();
        }
    }
    return Status::failure(QStringLiteral("Error: the external signature does not verify with public key %1 (%2, the "
                                          "signing key's position): the command signed with another key or "
                                          "another digest\n")
                               .arg(settings_.keyIndex)
                               .arg(QString::fromLatin1(curve)));
}

} // namespace imagelib
