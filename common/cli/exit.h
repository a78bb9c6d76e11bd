// The one way the programs end a run early: standard output is flushed and
// the process exits with the status. A test harness (the fuzz targets) can
// install a hook that leaves by throwing instead, so that a refusal ends one
// parse and not the whole process.
#pragma once

namespace program {

// A hook must not return: it throws.
using ExitHook = void (*)(int status);

[[noreturn]] void exit(int status);
// For a run that prints its final report before exit(): from here on the
// run ends the process. When an interrupt's cleanup is ending it already,
// waits for that end instead, so that only one report is printed.
void beginEnding();
void setExitHook(ExitHook hook);

} // namespace program
