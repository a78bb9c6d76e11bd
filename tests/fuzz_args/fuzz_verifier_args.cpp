// libFuzzer target: image_verifier's command line and run.
#include "fuzz_args.h"
#include "verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        runVerifier(splitArguments(data, size));
    } catch (const ProgramExit &) {
    }
    return 0;
}
