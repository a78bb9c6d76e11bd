// image_signer: wraps a boot binary in an image header and signs it with a
// password-protected key file or a key held in a PKCS#11 token.

#include "signer.h"
#include "json_console.h"
#include "signer_report.h"

#include "commands.h"
#include "interrupt_cleanup.h"
#include "messages.h"
#include "signedImage.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    program::keepClosedStandardStreams();
    QCoreApplication app(argc, argv);
    program::installInterruptCleanup();
    // The password and the token PIN are blanked out of the process's arguments.
    const QStringList args = takeArguments(argc, argv, QStringLiteral("Velkan Signing Tool"), SingingToolVersion);

    // With --json the text goes to standard error, the report to standard output.
    signerreport::begin(args);
    printBanner(QStringLiteral("Velkor Signing Tool"), SingingToolVersion, 21);

    SignedImage image;
    keysource::SourceOptions token;
    image.ecdsaAlgorithm = 1;
    image.optionFlags = 0;
    signerreport::watch(image);

    if (argc < 2)
        interactiveMode(image);
    else
        parseCommandLine(args, image, token);
    runSigning(image, token);
}
