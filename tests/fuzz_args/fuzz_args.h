// Included once by each argument-parsing fuzz target (it defines the
// target's LLVMFuzzerInitialize): the input is split into
// arguments at line breaks and NUL bytes, the programs' exits become an
// exception, and their output goes to /dev/null.
#pragma once

#include "exit.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ProgramExit {
    int status;
};

inline void throwOnExit(int status)
{
    throw ProgramExit {status};
}

// Quiet, non-interactive process state for a fuzz run: prompts see end of
// input, output is discarded, exits throw.
inline void fuzzSetUp()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    program::setExitHook(throwOnExit);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzSetUp();
    return 0;
}

inline QStringList splitArguments(const uint8_t *data, size_t size, int maxArguments = 40)
{
    QStringList args;
    QByteArray current;
    for (size_t i = 0; i < size && args.size() < maxArguments; ++i) {
        if (data[i] == '\n' || data[i] == '\0') {
            args << QString::fromUtf8(current);
            current.clear();
        } else {
            current.append(static_cast<char>(data[i]));
        }
    }
    if (!current.isEmpty() && args.size() < maxArguments)
        args << QString::fromUtf8(current);
    return args;
}
