// libFuzzer target: key_generator's option parsing, path resolution and checks.
#include "fuzz_args.h"
#include "keygen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList args = splitArguments(data, size);
    if (args.isEmpty())
        return 0; // no arguments starts the dialogue, not the parser
    password.clear();
    passwordTable.clear();
    numberPassword = 1;
    numberKeys = 1;
    isKeyNumberCommand = false;
    publicKeyPath.clear();
    privateKeyPath.clear();
    hashPath.clear();
    absolutePath.clear();
    brainpoolP256t1 = false;
    aes128 = false;
    wrongParameterECC = false;
    wrongParameterAES = false;
    try {
        parseCommandLine(args);
    } catch (const ProgramExit &) {
    }
    return 0;
}
