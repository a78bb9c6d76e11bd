// The one form of a program's option table: each row is one option with
// every spelling of its name, how many values it takes and its line of the
// help. Names are looked up without regard to letter case (commands.h).
// takeStandardOptions() is the start of every program's parse: an unknown
// name is refused with the help, then help and version are answered
// (answerStandardOptions() alone, for a program that refuses an unknown
// name in words of its own).
#pragma once

#include "commands.h"
#include "messages.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

namespace cli {

// How many values an option takes: from min to max (kMaxValues: as many as
// a command line gives one option).
struct Arity {
    int min = 0;
    int max = 0;
    bool fits(int n) const { return n >= min && n <= max; }
};
inline constexpr Arity kNoValue {0, 0};
inline constexpr Arity kOneValue {1, 1};
inline constexpr Arity kAnyValues {0, kMaxValues};

template <typename Opt>
struct Option {
    Opt opt;
    // Every spelling, the first ones as the help shows them; unused slots
    // stay null. A row without any is a further line of the help of the
    // option before it (a note printed as a message of its own).
    std::array<const char *, 4> names;
    Arity arity;
    // The option's text in the help, printed as it is; null when another
    // row's text tells of it too.
    const char *help = nullptr;
};

template <typename Opt, std::size_t N>
class OptionTable {
public:
    explicit constexpr OptionTable(const Option<Opt> (&rows)[N]) : rows_(&rows) {}

    // The row of a name, or nullptr.
    const Option<Opt> *find(const QString &name) const
    {
        for (const Option<Opt> &row : *rows_) {
            for (const char *spelling : row.names) {
                if (spelling != nullptr && sameOptionName(name, spelling))
                    return &row;
            }
        }
        return nullptr;
    }
    // The row of a name spelled exactly as one of the row's spellings,
    // letter case too, or nullptr: for a program whose names have always
    // been case-sensitive.
    const Option<Opt> *findExact(const QString &name) const
    {
        for (const Option<Opt> &row : *rows_) {
            for (const char *spelling : row.names) {
                if (spelling != nullptr && name == QLatin1String(spelling))
                    return &row;
            }
        }
        return nullptr;
    }
    const Option<Opt> *find(Opt opt) const
    {
        for (const Option<Opt> &row : *rows_) {
            if (row.opt == opt)
                return &row;
        }
        return nullptr;
    }
    // Every spelling, row by row.
    QStringList names() const
    {
        QStringList all;
        for (const Option<Opt> &row : *rows_) {
            for (const char *spelling : row.names) {
                if (spelling != nullptr)
                    all << QString::fromLatin1(spelling);
            }
        }
        return all;
    }
    // The help texts of the rows, in order, each as MSG_INFO.
    void printHelpLines() const
    {
        for (const Option<Opt> &row : *rows_) {
            if (row.help != nullptr)
                MessageOut(QString::fromLatin1(row.help), MSG_INFO);
        }
    }
    // The help texts of a part of the table: from the first row of first
    // to the last row of last, in order, each as MSG_INFO (a help with
    // headings between its parts).
    void printHelpLines(Opt first, Opt last) const
    {
        const Option<Opt> *from = find(first);
        const Option<Opt> *to = nullptr;
        for (const Option<Opt> &row : *rows_) {
            if (row.opt == last)
                to = &row;
        }
        if (from == nullptr || to == nullptr)
            return;
        for (const Option<Opt> *row = from; row <= to; ++row) {
            if (row->help != nullptr)
                MessageOut(QString::fromLatin1(row->help), MSG_INFO);
        }
    }
    const Option<Opt> *begin() const { return *rows_; }
    const Option<Opt> *end() const { return *rows_ + N; }

private:
    const Option<Opt> (*rows_)[N];
};

// Every option name of the program that links it, in table order: each
// program defines it (for its manual page and completion tests too).
QStringList programOptionNames();

// What a program does with the names every program knows.
struct StandardOptions {
    QString version;              // printed as "Version: <version>\n"
    std::function<void()> showHelp;
    // Told the unknown name before anything is printed: a report keeps it,
    // or a JSON front end refuses the run itself (and does not return).
    std::function<void(const QString &name)> invalid;
    bool helpAfterInvalid = true; // the help follows the refusal
    int invalidStatus = 1;
    // Prints the version answer in place of the line above: a program whose
    // console is plain text (no colours) words it itself.
    std::function<void()> showVersion;
    // A help option is answered before any version option, wherever the two
    // stand on the command line (else the first of them is answered).
    bool helpBeforeVersion = false;
};

// Prints the refusal of an unknown option name: "Error: Invalid command "
// and the quoted name, then an empty line.
void printInvalidCommand(const QString &name);
// The program's version line and help: ends the run with status 0.
[[noreturn]] void answerVersion(const QString &version);
// The same, or how.showVersion's answer when it has one.
[[noreturn]] void answerVersion(const StandardOptions &how);
[[noreturn]] void answerHelp(const std::function<void()> &showHelp);
[[noreturn]] void refuseInvalidCommand(const QString &name, const StandardOptions &how);

// Ends the run with the answer of the first help or version option among
// the names (see StandardOptions::helpBeforeVersion); names the table does
// not know are left to the caller.
template <typename Opt, std::size_t N>
void answerStandardOptions(const OptionTable<Opt, N> &table, const std::vector<Commands> &commands, Opt help,
                           Opt version, const StandardOptions &how)
{
    const auto is = [&table](const Commands &command, Opt opt) {
        const Option<Opt> *row = table.find(command.name);
        return row != nullptr && row->opt == opt;
    };
    const Commands *first = nullptr; // the first help or version option
    bool anyHelp = false;
    for (const Commands &command : commands) {
        const bool isHelp = is(command, help);
        anyHelp = anyHelp || isHelp;
        if (first == nullptr && (isHelp || is(command, version)))
            first = &command;
    }
    if (first == nullptr)
        return;
    if (is(*first, help) || (anyHelp && how.helpBeforeVersion))
        answerHelp(how.showHelp);
    answerVersion(how);
}

// Looks up every option of the command line before any takes effect: an
// unknown name ends the run with its refusal, then the first help or
// version option ends it with its answer. Returns the rows, in command-line
// order.
template <typename Opt, std::size_t N>
std::vector<const Option<Opt> *> takeStandardOptions(const OptionTable<Opt, N> &table,
                                                     const std::vector<Commands> &commands, Opt help, Opt version,
                                                     const StandardOptions &how)
{
    std::vector<const Option<Opt> *> rows;
    for (const Commands &command : commands) {
        const Option<Opt> *row = table.find(command.name);
        if (row == nullptr)
            refuseInvalidCommand(command.name, how);
        rows.push_back(row);
    }
    answerStandardOptions(table, commands, help, version, how);
    return rows;
}

} // namespace cli
