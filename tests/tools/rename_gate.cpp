// LD_PRELOAD gate for the interrupt tests: holds a program right after its
// Nth successful rename into a folder until the test lets it go, so that a
// signal can be sent at that very point of a commit.
//   FST_GATE_DIR          the folder (absolute, as the program names it)
//   FST_GATE_AFTER        which rename into it holds the program (default 1)
//   FST_GATE_REACHED_FD   a pipe's write end: one byte "r" once held
//   FST_GATE_RELEASE_FD   a pipe's read end: the program goes on once a byte
//                         arrives (or the test closes its end)
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using RenameFn = int (*)(const char *, const char *);

int descriptor(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::atoi(value) : -1;
}

bool inFolder(const char *path, const char *folder)
{
    const size_t length = std::strlen(folder);
    return std::strncmp(path, folder, length) == 0 && path[length] == '/' &&
           std::strchr(path + length + 1, '/') == nullptr;
}

int g_renames = 0;

// The gate's pipes stay out of the program's child processes.
__attribute__((constructor)) void closeOnExec()
{
    for (const char *name : {"FST_GATE_REACHED_FD", "FST_GATE_RELEASE_FD"}) {
        const int fd = descriptor(name);
        if (fd >= 0)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void hold()
{
    const char one = 'r';
    while (::write(descriptor("FST_GATE_REACHED_FD"), &one, 1) < 0 && errno == EINTR) {
    }
    char go = 0;
    while (::read(descriptor("FST_GATE_RELEASE_FD"), &go, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

extern "C" int rename(const char *from, const char *to)
{
    static const auto real = reinterpret_cast<RenameFn>(::dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    const int saved = errno;
    const char *folder = std::getenv("FST_GATE_DIR");
    const char *after = std::getenv("FST_GATE_AFTER");
    if (result == 0 && folder != nullptr && inFolder(to, folder) && ++g_renames == (after ? std::atoi(after) : 1))
        hold();
    errno = saved;
    return result;
}
