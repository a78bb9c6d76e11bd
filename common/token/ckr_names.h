// Names of the Cryptoki return codes that the signing tool reports: the codes
// of PKCS#11 v2.20 in ascending order, then CKR_VENDOR_DEFINED. One table,
// built by an X-macro so that a code and its name cannot drift apart.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

// Calls X once per code with nothing between the calls, so X itself must supply any separator, as
// the comma in FST_CKR_ROW does. X must apply # to its argument directly: passed through one more
// macro, the code would be expanded first and its number would be stored as the name. A new code
// goes in at its numeric place, not at the end, and the expected count in ckr_names.cpp changes
// with it; otherwise the build stops there. Each row but the last ends in a backslash, and a line
// comment on a row would swallow the rows below it.
#define FST_CKR_NAMES(X)                                                                                  \
    X(CKR_CANCEL)                                                                                         \
    X(CKR_HOST_MEMORY)                                                                                    \
    X(CKR_SLOT_ID_INVALID)                                                                                \
    X(CKR_GENERAL_ERROR)                                                                                  \
    X(CKR_FUNCTION_FAILED)                                                                                \
    X(CKR_ARGUMENTS_BAD)                                                                                  \
    X(CKR_NO_EVENT)                                                                                       \
    X(CKR_NEED_TO_CREATE_THREADS)                                                                         \
    X(CKR_CANT_LOCK)                                                                                      \
    X(CKR_ATTRIBUTE_READ_ONLY)                                                                            \
    X(CKR_ATTRIBUTE_SENSITIVE)                                                                            \
    X(CKR_ATTRIBUTE_TYPE_INVALID)                                                                         \
    X(CKR_ATTRIBUTE_VALUE_INVALID)                                                                        \
    X(CKR_DATA_INVALID)                                                                                   \
    X(CKR_DATA_LEN_RANGE)                                                                                 \
    X(CKR_DEVICE_ERROR)                                                                                   \
    X(CKR_DEVICE_MEMORY)                                                                                  \
    X(CKR_DEVICE_REMOVED)                                                                                 \
    X(CKR_ENCRYPTED_DATA_INVALID)                                                                         \
    X(CKR_ENCRYPTED_DATA_LEN_RANGE)                                                                       \
    X(CKR_FUNCTION_CANCELED)                                                                              \
    X(CKR_FUNCTION_NOT_PARALLEL)                                                                          \
    X(CKR_FUNCTION_NOT_SUPPORTED)                                                                         \
    X(CKR_KEY_HANDLE_INVALID)                                                                             \
    X(CKR_KEY_SIZE_RANGE)                                                                                 \
    X(CKR_KEY_TYPE_INCONSISTENT)                                                                          \
    X(CKR_KEY_NOT_NEEDED)                                                                                 \
    X(CKR_KEY_CHANGED)                                                                                    \
    X(CKR_KEY_NEEDED)                                                                                     \
    X(CKR_KEY_INDIGESTIBLE)                                                                               \
    X(CKR_KEY_FUNCTION_NOT_PERMITTED)                                                                     \
    X(CKR_KEY_NOT_WRAPPABLE)                                                                              \
    X(CKR_KEY_UNEXTRACTABLE)                                                                              \
    X(CKR_MECHANISM_INVALID)                                                                              \
    X(CKR_MECHANISM_PARAM_INVALID)                                                                        \
    X(CKR_OBJECT_HANDLE_INVALID)                                                                          \
    X(CKR_OPERATION_ACTIVE)                                                                               \
    X(CKR_OPERATION_NOT_INITIALIZED)                                                                      \
    X(CKR_PIN_INCORRECT)                                                                                  \
    X(CKR_PIN_INVALID)                                                                                    \
    X(CKR_PIN_LEN_RANGE)                                                                                  \
    X(CKR_PIN_EXPIRED)                                                                                    \
    X(CKR_PIN_LOCKED)                                                                                     \
    X(CKR_SESSION_CLOSED)                                                                                 \
    X(CKR_SESSION_COUNT)                                                                                  \
    X(CKR_SESSION_HANDLE_INVALID)                                                                         \
    X(CKR_SESSION_PARALLEL_NOT_SUPPORTED)                                                                 \
    X(CKR_SESSION_READ_ONLY)                                                                              \
    X(CKR_SESSION_EXISTS)                                                                                 \
    X(CKR_SESSION_READ_ONLY_EXISTS)                                                                       \
    X(CKR_SESSION_READ_WRITE_SO_EXISTS)                                                                   \
    X(CKR_SIGNATURE_INVALID)                                                                              \
    X(CKR_SIGNATURE_LEN_RANGE)                                                                            \
    X(CKR_TEMPLATE_INCOMPLETE)                                                                            \
    X(CKR_TEMPLATE_INCONSISTENT)                                                                          \
    X(CKR_TOKEN_NOT_PRESENT)                                                                              \
    X(CKR_TOKEN_NOT_RECOGNIZED)                                                                           \
    X(CKR_TOKEN_WRITE_PROTECTED)                                                                          \
    X(CKR_UNWRAPPING_KEY_HANDLE_INVALID)                                                                  \
    X(CKR_UNWRAPPING_KEY_SIZE_RANGE)                                                                      \
    X(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)                                                               \
    X(CKR_USER_ALREADY_LOGGED_IN)                                                                         \
    X(CKR_USER_NOT_LOGGED_IN)                                                                             \
    X(CKR_USER_PIN_NOT_INITIALIZED)                                                                       \
    X(CKR_USER_TYPE_INVALID)                                                                              \
    X(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)                                                                 \
    X(CKR_USER_TOO_MANY_TYPES)                                                                            \
    X(CKR_WRAPPED_KEY_INVALID)                                                                            \
    X(CKR_WRAPPED_KEY_LEN_RANGE)                                                                          \
    X(CKR_WRAPPING_KEY_HANDLE_INVALID)                                                                    \
    X(CKR_WRAPPING_KEY_SIZE_RANGE)                                                                        \
    X(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)                                                                 \
    X(CKR_RANDOM_SEED_NOT_SUPPORTED)                                                                      \
    X(CKR_RANDOM_NO_RNG)                                                                                  \
    X(CKR_DOMAIN_PARAMS_INVALID)                                                                          \
    X(CKR_BUFFER_TOO_SMALL)                                                                               \
    X(CKR_SAVED_STATE_INVALID)                                                                            \
    X(CKR_INFORMATION_SENSITIVE)                                                                          \
    X(CKR_STATE_UNSAVEABLE)                                                                               \
    X(CKR_CRYPTOKI_NOT_INITIALIZED)                                                                       \
    X(CKR_CRYPTOKI_ALREADY_INITIALIZED)                                                                   \
    X(CKR_MUTEX_BAD)                                                                                      \
    X(CKR_MUTEX_NOT_LOCKED)                                                                               \
    X(CKR_FUNCTION_REJECTED)                                                                              \
    X(CKR_VENDOR_DEFINED)

namespace ckr {

// One row of the table. It stays a plain aggregate whose members keep this order, because each row
// is written as {code, #code} and the whole array is a compile-time constant. That lets the order
// and the count be checked by static_assert, and leaves nothing to construct at start-up, so a
// name can be looked up at any point of the program's run, the destructors of static objects
// included.
struct Name {
    // The search key. Codes must rise strictly from row to row: a duplicate is refused at compile
    // time as well as a step down, since a binary search could reach just one of two equal rows.
    // CKR_OK has no row, so success has no name here, and callers should look a code up after they
    // have found it to be a failure.
    CK_RV code;
    // Points to the string literal made from the macro's argument, so it is the code's spelling in
    // the PKCS#11 header, such as "CKR_PIN_INCORRECT". The literal lives as long as the program:
    // name() hands this pointer out as it is, and a caller may keep it but must not free it or
    // write through it.
    const char *name;
};

// The table itself, ascending by code (lookups rely on that order).
extern const Name kNames[];
// The number of rows, needed because the array is declared above without a bound: a file that
// includes this header cannot take its size, and must walk from kNames to kNames + kNameCount. The
// extern declarations also matter to the definitions in ckr_names.cpp. A constexpr variable at
// namespace scope is otherwise private to its own file, and other files that use the table would
// then fail to link.
extern const size_t kNameCount;

// The code's name, or "unknown error" for a code that is not in the table
// (CKR_OK and the vendor codes other than CKR_VENDOR_DEFINED included).
const char *name(CK_RV rv);

} // namespace ckr
