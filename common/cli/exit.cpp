#include "exit.h"

#include "json_console.h"

#include <cstdio>
#include <cstdlib>

namespace program {

namespace {
ExitHook g_hook = nullptr;
}

void exit(int status)
{
    status = writeReportAtExit(status);
    std::fflush(stdout);
    if (g_hook != nullptr)
        g_hook(status);
    std::exit(status);
}

void setExitHook(ExitHook hook)
{
    g_hook = hook;
}

} // namespace program
