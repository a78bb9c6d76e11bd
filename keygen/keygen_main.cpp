// key_generator's entry point.

#include "keygen.h"
#include "keygen_report.h"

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
    // The passwords are blanked out of the process's arguments.
    const QStringList args = takeArguments(argc, argv, QStringLiteral("Velkan Key Generator"), keygenVersion());

    // A refusal ends the process from inside the run: the settings and the
    // result live as long as the process does.
    KeygenSettings settings;
    KeygenResult result;
    // With --json the text goes to standard error, the report to standard output.
    settings.json = keygenreport::begin(args, result);
    printBanner(QStringLiteral("Velkor Key Generator"), keygenVersion(), 30);

    if (args.isEmpty())
        interactiveMode(settings, result);
    else
        parseCommandLine(args, settings, result);
    // The exit writes the JSON report of the result, with --json.
    exitKeyGen(generateKeys(settings, result));
}
