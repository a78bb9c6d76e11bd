// Splitting a command line into options and their values, the same way in
// every program: an option begins with "-", the arguments after it that do not
// begin with "-" are its values (at most 25), and option names are compared
// without regard to letter case.
#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// One option as found on a command line.
struct Commands {
    QString name;
    int numberOfValues = 0;
    QStringList values; // at most kMaxValues entries

    // The first value, or an empty text when the option has none.
    QString value() const { return values.isEmpty() ? QString() : values.first(); }
    // Whether the name is one of the given spellings (case-insensitive).
    bool is(std::initializer_list<const char *> spellings) const;
};

constexpr int kMaxValues = 25;

enum class SplitStatus {
    Ok,
    NotAnOption,    // an argument in option position does not begin with "-"
    TooManyOptions, // more options than the caller allows
};

// Splits args (the arguments after the program name). On NotAnOption or
// TooManyOptions, out holds the options split so far.
SplitStatus splitCommands(const QStringList &args, int maxCommands, std::vector<Commands> &out);

// A number value of an option, as every program reads one: hexadecimal after
// "0x", else decimal, 32 bits unsigned; *ok false when it is neither.
uint32_t optionNumber(const QString &text, bool *ok);

// Whether two option names are the same: compared without regard to letter
// case. Every lookup of an option name goes through here.
bool sameOptionName(const QString &name, const char *spelling);

// One row of a program's option table: a spelling and what it does.
template <typename Opt>
struct OptionName {
    const char *name;
    Opt opt;
};

// The row of a name in a table, or nullptr.
template <typename Opt, size_t N>
const OptionName<Opt> *findOption(const OptionName<Opt> (&table)[N], const QString &name)
{
    for (const OptionName<Opt> &row : table) {
        if (sameOptionName(name, row.name))
            return &row;
    }
    return nullptr;
}

// The spellings of a table, in table order.
template <typename Opt, size_t N>
QStringList optionNames(const OptionName<Opt> (&table)[N])
{
    QStringList names;
    for (const OptionName<Opt> &row : table)
        names << QString::fromLatin1(row.name);
    return names;
}

// Whether name equals one of the table's names without regard to letter case.
bool isKnownCommand(const QStringList &table, const QString &name);

// Overwrites, in the process's own argument memory, the values that follow
// any of the given option names (compared without regard to letter case), so
// that ps and /proc/<pid>/cmdline no longer show them. Call it once the
// arguments have been copied (QCoreApplication copies them when constructed).
void blankOptionValues(int argc, char **argv, std::initializer_list<const char *> options);

// Start-up shared by the programs: names the application (organisation
// "Quorvane") and returns its arguments after the program name. They are
// copied before the values of the password options are blanked out of the
// process's argument memory (Qt reads that memory again on every call).
QStringList takeArguments(int argc, char **argv, const QString &applicationName, const QString &version);
