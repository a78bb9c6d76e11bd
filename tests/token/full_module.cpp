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
#include "forwarding_module.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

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

void replace(CK_FUNCTION_LIST &list)
{
    list.C_GenerateKeyPair = generateKeyPair;
}

} // namespace
