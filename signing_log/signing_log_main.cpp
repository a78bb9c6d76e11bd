// signing_log's entry point.
#include "signing_log_run.h"

#include "interrupt_cleanup.h"
#include "json_console.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    program::keepClosedStandardStreams();
    QCoreApplication app(argc, argv);
    program::installInterruptCleanup();
    QStringList args = app.arguments();
    // The program's own name goes, so that the command stands at args[0], where parse() looks for
    // it.
    args.removeFirst();
    return runSigningLog(args);
}
