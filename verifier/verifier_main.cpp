// image_verifier's entry point.
#include "verifier.h"
#include "json_console.h"

#include "commands.h"
#include "interrupt_cleanup.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    program::keepClosedStandardStreams();
    QCoreApplication app(argc, argv);
    program::installInterruptCleanup();
    // runVerifier ends the process itself and sets the exit status, so control does not come back
    // to main here.
    runVerifier(takeArguments(argc, argv, QStringLiteral("Velkan Image Verifier"), verifierVersion()));
}
