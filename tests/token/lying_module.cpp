// A PKCS#11 module for tests that forwards every call to a real module (the
// path in FST_REAL_PKCS11_MODULE) but returns damaged signatures and claims
// that every signature verifies: a token gone wrong, which the signing tool
// must not turn into a written image. With FST_LYING_SLOT_COUNT set it also
// reports that many slots when asked for the count (a hostile module).
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST_PTR g_real = nullptr;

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
    g_list.C_Sign = [](CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                       CK_ULONG_PTR signatureLength) -> CK_RV {
        const CK_RV rv = g_real->C_Sign(session, data, length, signature, signatureLength);
        if (rv == CKR_OK && signature != nullptr && *signatureLength > 0)
            signature[*signatureLength - 1] ^= 0x01;
        return rv;
    };
    if (std::getenv("FST_LYING_SLOT_COUNT") != nullptr) {
        g_list.C_GetSlotList = [](CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) -> CK_RV {
            if (list != nullptr)
                return g_real->C_GetSlotList(present, list, count);
            *count = std::strtoull(std::getenv("FST_LYING_SLOT_COUNT"), nullptr, 0);
            return CKR_OK;
        };
    }
    g_list.C_Verify = [](CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) -> CK_RV {
        return CKR_OK;
    };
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
