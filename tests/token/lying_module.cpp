// A PKCS#11 module for tests that forwards every call to a real module (the
// path in FST_REAL_PKCS11_MODULE) but returns damaged signatures and claims
// that every signature verifies: a token gone wrong, which the signing tool
// must not turn into a written image. With FST_LYING_SLOT_COUNT set it also
// reports that many slots when asked for the count (a hostile module).
#include "forwarding_module.h"

#include <cstdlib>
#include <cstring>

namespace {

void replace(CK_FUNCTION_LIST &list)
{
    list.C_Sign = [](CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                     CK_ULONG_PTR signatureLength) -> CK_RV {
        const CK_RV rv = g_real->C_Sign(session, data, length, signature, signatureLength);
        if (rv == CKR_OK && signature != nullptr && *signatureLength > 0)
            signature[*signatureLength - 1] ^= 0x01;
        return rv;
    };
    if (std::getenv("FST_LYING_SLOT_COUNT") != nullptr) {
        list.C_GetSlotList = [](CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) -> CK_RV {
            if (slots != nullptr)
                return g_real->C_GetSlotList(present, slots, count);
            *count = std::strtoull(std::getenv("FST_LYING_SLOT_COUNT"), nullptr, 0);
            return CKR_OK;
        };
    }
    list.C_Verify = [](CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) -> CK_RV {
        return CKR_OK;
    };
}

} // namespace
