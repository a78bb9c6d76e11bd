/*
 * Splits command lines into options with values, looks names up, reads numbers and clears secret
 * values from argument memory. Every name comparison here ends in sameOptionName, so all lookups
 * share one rule. takeArguments needs an existing QCoreApplication.
 */
#include "commands.h"

#include <QCoreApplication>

bool sameOptionName(const QString &name, const char *spelling)
{
    return name.compare(QLatin1String(spelling), Qt::CaseInsensitive) == 0;
}

bool Commands::is(std::initializer_list<const char *> spellings) const
{
    for (const char *s : spellings) {
        if (sameOptionName(name, s))
            return true;
    }
    return false;
}

SplitStatus splitCommands(const QStringList &args, int maxCommands, std::vector<Commands> &out)
{
    out.clear();
    int cursor = 0;
    while (cursor < args.size()) {
        // Also reached by a 26th value: the inner loop stops at kMaxValues, so the next value
        // stands where an option must. For example, "-a x y -b" gives -a with two values and -b
        // with none.
        if (!args[cursor].startsWith('-'))
            return SplitStatus::NotAnOption;
        if (static_cast<int>(out.size()) == maxCommands)
            return SplitStatus::TooManyOptions;
        Commands command;
        command.name = args[cursor++];
        while (cursor < args.size() && !args[cursor].startsWith('-') && command.values.size() < kMaxValues)
            command.values.append(args[cursor++]);
        command.numberOfValues = command.values.size();
        out.push_back(command);
    }
    return SplitStatus::Ok;
}

bool isKnownCommand(const QStringList &table, const QString &name)
{
    for (const QString &known : table) {
        if (sameOptionName(name, known.toLatin1().constData()))
            return true;
    }
    return false;
}

void blankOptionValues(int argc, char **argv, std::initializer_list<const char *> options)
{
    bool inSecret = false;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (arg[0] == '-') {
            Commands probe;
            probe.name = QString::fromLocal8Bit(arg);
            inSecret = probe.is(options);
            // The option name stays readable; the flag holds for all its values until the next
            // argument with "-".
            continue;
        }
        if (inSecret) {
            for (char *p = arg; *p != '\0'; ++p)
                *p = '\0';
        }
    }
}

QStringList takeArguments(int argc, char **argv, const QString &applicationName, const QString &version)
{
    QCoreApplication::setApplicationName(applicationName);
    QCoreApplication::setApplicationVersion(version);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    // Must come before the blanking, or the password in args would be empty too.
    const QStringList args = QCoreApplication::arguments().mid(1);
    blankOptionValues(argc, argv, {"-pwd", "--password"});
    return args;
}

uint32_t optionNumber(const QString &text, bool *ok)
{
    // The prefix is matched in lower case only. "0x1F" gives 31, "010" gives 10 rather than octal
    // 8, and 4294967296 sets ok to false and returns 0.
    if (text.startsWith(QLatin1String("0x")))
        return text.toUInt(ok, 16);
    return text.toUInt(ok, 10);
}
