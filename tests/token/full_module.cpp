// A PKCS#11 module for tests that forwards every call to a real module (the
// path in FST_REAL_PKCS11_MODULE) but runs out of room at the Nth key pair:
// the C_GenerateKeyPair call numbered FST_FULL_AT_KEYPAIR (from 1, counted in
// the process) returns CKR_DEVICE_MEMORY without making anything, as a token
// whose memory is full does. Every other call, the key pairs before it
// included, is the real module's.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST_PTR g_real = nullptr;
unsigned long g_calls = 0;

CK_RV generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    const char *at = std::getenv("FST_FULL_AT_KEYPAIR");
    if (at != nullptr && ++g_calls == std::strtoul(at, nullptr, 10))
        return CKR_DEVICE_MEMORY;
    return g_real->C_GenerateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount,
                                     publicKey, privateKey);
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
