/*
 * Turns a Cryptoki return code into its name by binary search in a table whose order and row count
 * are checked at compile time, and serves Pkcs11Session's error text from the same lookup.
 */
#include "ckr_names.h"
#include "pkcs11_session.h"

#include <algorithm>
#include <iterator>

namespace ckr {

#define FST_CKR_ROW(code) {code, #code},
constexpr Name kNames[] = {FST_CKR_NAMES(FST_CKR_ROW)};
#undef FST_CKR_ROW
constexpr size_t kNameCount = std::size(kNames);

static constexpr bool ascending()
{
    for (size_t i = 1; i < kNameCount; ++i)
        if (kNames[i - 1].code >= kNames[i].code)
            return false;
    return true;
}
static_assert(ascending(), "the return-code table must stay sorted by code");
static_assert(kNameCount == 85, "84 standard codes and CKR_VENDOR_DEFINED");

const char *name(CK_RV rv)
{
    const Name *end = kNames + kNameCount;
    // lower_bound gives the first row not below rv, so 0 lands on CKR_CANCEL and the equality test
    // after it answers "unknown error".
    const Name *it = std::lower_bound(kNames, end, rv, [](const Name &n, CK_RV code) { return n.code < code; });
    return (it != end && it->code == rv) ? it->name : "unknown error";
}

} // namespace ckr

std::string Pkcs11Session::displayPKCS11Error(CK_RV rv)
{
    return ckr::name(rv);
}
