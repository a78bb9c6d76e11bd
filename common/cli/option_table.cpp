/*
 * Prints the answers that end a run: the version, the help and the refusal of an unknown option
 * name. The answer and refuse functions leave through program::exit, while printInvalidCommand
 * returns, so that its caller can add the help.
 */
#include "option_table.h"

#include "exit.h"

namespace cli {

void printInvalidCommand(const QString &name)
{
    MessageOut("Error: Invalid command ", MSG_ERROR);
    MessageOut(QStringLiteral("'") + name + QStringLiteral("'\n\n"), MSG_INFO);
}

void answerVersion(const QString &version)
{
    MessageOut(QStringLiteral("Version: ") + version + QStringLiteral("\n"), MSG_INFO);
    program::exit(0);
}

void answerVersion(const StandardOptions &how)
{
    if (how.showVersion)
        how.showVersion();
    else
        MessageOut(QStringLiteral("Version: ") + how.version + QStringLiteral("\n"), MSG_INFO);
    program::exit(0);
}

void answerHelp(const std::function<void()> &showHelp)
{
    if (showHelp)
        showHelp();
    program::exit(0);
}

void refuseInvalidCommand(const QString &name, const StandardOptions &how)
{
    if (how.invalid)
        how.invalid(name);
    printInvalidCommand(name);
    // Calling an empty std::function throws, so showHelp is tested along with the flag.
    if (how.helpAfterInvalid && how.showHelp)
        how.showHelp();
    program::exit(how.invalidStatus);
}

} // namespace cli
