// image_signer: wraps a boot binary in an image header and signs it with a
// password-protected key file or a key held in a PKCS#11 token.

#include "signer.h"
#include "signer_report.h"

#include "commands.h"
#include "interrupt_cleanup.h"
#include "json_console.h"
#include "messages.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    program::keepClosedStandardStreams();
    QCoreApplication app(argc, argv);
    program::installInterruptCleanup();
    // The password and the token PIN are blanked out of the process's arguments.
    const QStringList args = takeArguments(argc, argv, QStringLiteral("Velkan Signing Tool"), signerVersion());

    // With --json the text goes to standard error, the report to standard output.
    SignerRun run;
    keysource::SourceOptions token;
    run.settings.json = signerreport::begin(args, run);
    printBanner(QStringLiteral("Velkor Signing Tool"), signerVersion(), 21);

    if (argc < 2)
        interactiveMode(run);
    else
        parseCommandLine(args, run, token);
    runSigning(run, token);
    signerreport::printWritten(run);
    dumpIfAsked(run);
    exitSign(0);
}
