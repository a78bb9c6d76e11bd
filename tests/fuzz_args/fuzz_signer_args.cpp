// libFuzzer target: image_signer's option parsing, option values, mandatory
// options and input file checks (everything before the run driver).
#include "fuzz_args.h"
#include "signedImage.h"
#include "signer.h"
#include "signer_external.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList args = splitArguments(data, size);
    if (args.isEmpty())
        return 0; // no arguments starts the dialogue, not the parser
    outputFileName.clear();
    dumpFileName.clear();
    doNotPrompt = false;
    isDumpFile = false;
    isOnlyDumpCommand = false;
    answerYes = false;
    keySource = &keysource::defaultSource();
    privateKeyNumber = 0;
    SignedImage image;
    keysource::SourceOptions token;
    externalSigning = ExternalSigning{};
    image.ecdsaAlgorithm = 1;
    image.optionFlags = 0;
    try {
        parseCommandLine(args, image, token);
    } catch (const ProgramExit &) {
    }
    return 0;
}
