// key_generator's entry point.

#include "keygen.h"

#include "commands.h"
#include "messages.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Velkan Key Generator"));
    QCoreApplication::setApplicationVersion(KeyGenVersion);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));

    // Take our own copy of the arguments, then blank the passwords out of the
    // process's argument memory so that ps no longer shows them.
    const QStringList args = QCoreApplication::arguments().mid(1);
    blankOptionValues(argc, argv, {"-pwd", "--password"});

    printBanner(QStringLiteral("Velkor Key Generator"), KeyGenVersion, 30);

    if (args.isEmpty())
        interactiveMode();
    else
        parseCommandLine(args);
    generateKeys();
}
