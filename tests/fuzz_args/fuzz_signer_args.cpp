// libFuzzer target: image_signer's option parsing, option values, mandatory
// options and input file checks (everything before the run driver).
#include "fuzz_args.h"
#include "signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList args = splitArguments(data, size);
    if (args.isEmpty())
        return 0; // no arguments starts the dialogue, not the parser
    // Each input parses into a run of its own.
    SignerRun run;
    keysource::SourceOptions token;
    try {
        parseCommandLine(args, run, token);
    } catch (const ProgramExit &) {
    }
    return 0;
}
