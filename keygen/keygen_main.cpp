// key_generator's entry point.

#include "keygen.h"
#include "json_console.h"
#include "keygen_report.h"

#include "commands.h"
#include "interrupt_cleanup.h"
#include "messages.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    program::keepClosedStandardStreams();
    QCoreApplication app(argc, argv);
    program::installInterruptCleanup();
    // The passwords are blanked out of the process's arguments.
    const QStringList args = takeArguments(argc, argv, QStringLiteral("Velkan Key Generator"), KeyGenVersion);

    // With --json the text goes to standard error, the report to standard output.
    keygenreport::begin(args);
    printBanner(QStringLiteral("Velkor Key Generator"), KeyGenVersion, 30);

    if (args.isEmpty())
        interactiveMode();
    else
        parseCommandLine(args);
    generateKeys();
}
