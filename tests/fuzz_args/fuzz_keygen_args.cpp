// libFuzzer target: key_generator's option parsing, path resolution and checks.
#include "fuzz_args.h"
#include "keygen.h"
#include "keygen_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList args = splitArguments(data, size);
    if (args.isEmpty())
        return 0; // no arguments starts the dialogue, not the parser
    KeygenSettings settings;
    KeygenResult result;
    try {
        parseCommandLine(args, settings, result);
    } catch (const ProgramExit &) {
    }
    return 0;
}
