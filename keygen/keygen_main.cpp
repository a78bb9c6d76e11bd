// key_generator's entry point.

#include "keygen.h"

#include "commands.h"
#include "messages.h"

#include <QCoreApplication>

namespace {

void printBanner()
{
    const QString rule = QStringLiteral("    \033[01m  ") + QString(67, QLatin1Char('-')) + QStringLiteral("\n");
    MessageOut(rule, MSG_TITLE);
    MessageOut(QString(22, QLatin1Char(' ')) + QStringLiteral("Velkor Key Generator ") + KeyGenVersion +
                   QString(30, QLatin1Char(' ')) + QStringLiteral("\n"),
               MSG_TITLE);
    MessageOut(rule + QStringLiteral("\n"), MSG_TITLE);
}

} // namespace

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

    printBanner();

    if (args.isEmpty())
        interactiveMode();
    else
        parseCommandLine(args);
    generateKeys();
}
