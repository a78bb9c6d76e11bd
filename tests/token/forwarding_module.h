// The part every test module shares: a PKCS#11 module that forwards every
// call to a real module (the path in FST_REAL_PKCS11_MODULE), with the
// functions the including file's replace() puts in its list instead. Include
// it once, after defining replace(CK_FUNCTION_LIST &list) in an anonymous
// namespace; g_real is the real module's list.
#pragma once

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST_PTR g_real = nullptr;

void replace(CK_FUNCTION_LIST &list);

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
    replace(g_list);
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
