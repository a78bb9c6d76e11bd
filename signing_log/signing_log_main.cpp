// signing_log's entry point.
#include "signing_log_run.h"

#include "interrupt_cleanup.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    program::installInterruptCleanup();
    QStringList args = app.arguments();
    args.removeFirst();
    return runSigningLog(args);
}
