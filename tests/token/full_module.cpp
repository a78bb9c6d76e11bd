// A PKCS#11 module for tests that forwards every call to a real module (the
// path in FST_REAL_PKCS11_MODULE) but runs out of room at the Nth key pair:
// the C_GenerateKeyPair call numbered FST_FULL_AT_KEYPAIR (from 1, counted in
// the process) returns CKR_DEVICE_MEMORY without making anything, as a token
// whose memory is full does. Every other call, the key pairs before it
// included, is the real module's.
//
// It can also hold the program right after the real module made the key pair
// numbered FST_HOLD_AT_KEYPAIR, until the test lets it go, so that a signal
// arrives at that very point (the same gate as tests/tools/rename_gate.cpp):
//   FST_GATE_REACHED_FD   a pipe's write end: one byte "r" once held
//   FST_GATE_RELEASE_FD   a pipe's read end: the program goes on once a byte
//                         arrives (or the test closes its end)
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST_PTR g_real = nullptr;
unsigned long g_calls = 0;

unsigned long numberFrom(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::strtoul(value, nullptr, 10) : 0;
}

void hold()
{
    const char one = 'r';
    const int reached = static_cast<int>(numberFrom("FST_GATE_REACHED_FD"));
    const int release = static_cast<int>(numberFrom("FST_GATE_RELEASE_FD"));
    while (::write(reached, &one, 1) < 0 && errno == EINTR) {
    }
    char go = 0;
    while (::read(release, &go, 1) < 0 && errno == EINTR) {
    }
}

CK_RV generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    ++g_calls;
    if (g_calls == numberFrom("FST_FULL_AT_KEYPAIR"))
        return CKR_DEVICE_MEMORY;
    const CK_RV rv = g_real->C_GenerateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate,
                                               privateCount, publicKey, privateKey);
    if (g_calls == numberFrom("FST_HOLD_AT_KEYPAIR"))
        hold();
    return rv;
}

CK_RV loadReal()
{
    if (g_real != nullptr)
        return CKR_OK;
    const char *path = std::getenv("FST_REAL_PKCS11_MODULE");
    void *handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto get = handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
    if (get == nullptr || get(&g_real) != CKR_OK)
        return CKR_GENERAL_ERROR;
    g_list = *g_real;
    g_list.C_GenerateKeyPair = generateKeyPair;
    return CKR_OK;
}

} // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    const CK_RV rv = loadReal();
    if (rv == CKR_OK)
        *list = &g_list;
    return rv;
}

extern "C" CK_RV C_Initialize(CK_VOID_PTR args)
{
    const CK_RV rv = loadReal();
    return rv == CKR_OK ? g_real->C_Initialize(args) : rv;
}
