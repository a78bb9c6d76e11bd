#include "exit.h"

#include "interrupt.h"
#include "json_console.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace program {

namespace {
ExitHook g_hook = nullptr;
}

void beginEnding()
{
    // An interrupt's cleanup that is ending the run already prints the
    // run's one report.
    if (g_hook == nullptr && !claimEnding(Ending::Run)) {
        for (;;)
            ::pause();
    }
}

void exit(int status)
{
    beginEnding();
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
