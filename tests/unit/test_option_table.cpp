/*
 * Checks the command line option table on a small table of four rows: lookup by spelling and by
 * enum value, the list of spellings, arity bounds, and the handling of help and version. The
 * lookup tests share one constant table. The tests of help and version build a list of Commands,
 * pass it with the table to the cli functions, and look at the rows returned or at the callback
 * that ran. Answering a standard option ends the program, so an exit hook that throws brings
 * control back to the test.
 */
#include "option_table.h"

#include "exit.h"

#include <gtest/gtest.h>

namespace {

enum class Opt { Input, Flags, Help, Version };

// The spelling -F2 has a capital so that the exact and the case-blind lookups give different
// answers for -f2. Flags takes zero to two values, which gives the arity test a range with two
// distinct ends.
const cli::Option<Opt> kRows[] = {
    {Opt::Input, {"-in", "--input"}, cli::kOneValue, "--input -in : the input\n"},
    {Opt::Flags, {"-f", "--flag", "-F2"}, {0, 2}, nullptr},
    {Opt::Help, {"-?", "-h", "--help"}, cli::kNoValue, "--help -h -? : help\n"},
    {Opt::Version, {"-v", "--version"}, cli::kNoValue, nullptr},
};
const cli::OptionTable<Opt, 4> kTable(kRows);

TEST(OptionTable, FindsEverySpellingWithoutRegardToCaseAndNothingElse)
{
    EXPECT_EQ(kTable.find(QStringLiteral("--INPUT"))->opt, Opt::Input);
    EXPECT_EQ(kTable.find(QStringLiteral("-f2"))->opt, Opt::Flags);
    EXPECT_EQ(kTable.find(QStringLiteral("-H"))->opt, Opt::Help);
    EXPECT_EQ(kTable.find(QStringLiteral("--inp")), nullptr);
    EXPECT_EQ(kTable.find(QStringLiteral("")), nullptr);
    EXPECT_EQ(kTable.find(Opt::Version)->names[1], std::string("--version"));
}

TEST(OptionTable, FindExactMatchesLetterCaseToo)
{
    EXPECT_EQ(kTable.findExact(QStringLiteral("-F2"))->opt, Opt::Flags);
    EXPECT_EQ(kTable.findExact(QStringLiteral("--help"))->opt, Opt::Help);
    EXPECT_EQ(kTable.findExact(QStringLiteral("-f2")), nullptr);
    EXPECT_EQ(kTable.findExact(QStringLiteral("--Input")), nullptr);
}

TEST(OptionTable, NamesAreEverySpellingInRowOrder)
{
    EXPECT_EQ(kTable.names(), QStringList({"-in", "--input", "-f", "--flag", "-F2", "-?", "-h", "--help", "-v",
                                           "--version"}));
}

TEST(OptionTable, ArityBoundsAreInclusive)
{
    const cli::Arity a = kTable.find(Opt::Flags)->arity;
    EXPECT_TRUE(a.fits(0));
    EXPECT_TRUE(a.fits(2));
    EXPECT_FALSE(a.fits(3));
    EXPECT_FALSE(cli::kOneValue.fits(0));
    EXPECT_TRUE(cli::kAnyValues.fits(kMaxValues));
}

TEST(OptionTable, StandardOptionsReturnTheRowsInCommandLineOrder)
{
    // The names differ in case from the table and stand in the reverse of its row order: Flags is
    // the second row but comes first here, so a result in table order would fail.
    std::vector<Commands> commands(2);
    commands[0].name = QStringLiteral("-F");
    commands[1].name = QStringLiteral("-IN");
    cli::StandardOptions how;
    const auto rows = cli::takeStandardOptions(kTable, commands, Opt::Help, Opt::Version, how);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->opt, Opt::Flags);
    EXPECT_EQ(rows[1]->opt, Opt::Input);
}

struct Exited {
    int status;
};

// Turns an exit into an exception that carries the status, so the test process lives on and the
// status can be checked.
void throwOnExit(int status)
{
    throw Exited {status};
}

struct AnswerCase {
    const char *name;
    QStringList options;
    bool helpBeforeVersion;
    const char *answer; // "help", "version" or "" when the run goes on
};

class StandardAnswer : public testing::TestWithParam<AnswerCase> {};

// Which of help and version a command line is answered with; names the
// table does not know are the caller's to refuse.
TEST_P(StandardAnswer, IsTheFirstOfHelpAndVersionUnlessHelpComesFirst)
{
    std::vector<Commands> commands;
    for (const QString &name : GetParam().options)
        commands.push_back(Commands {name, 0, {}});
    std::string answered;
    cli::StandardOptions how;
    how.showHelp = [&answered] { answered = "help"; };
    how.showVersion = [&answered] { answered = "version"; };
    how.helpBeforeVersion = GetParam().helpBeforeVersion;
    program::setExitHook(throwOnExit);
    // -1 stands for no exit: it is kept when the call returns, while an answered option must throw
    // 0.
    int status = -1;
    try {
        cli::answerStandardOptions(kTable, commands, Opt::Help, Opt::Version, how);
    } catch (const Exited &e) {
        status = e.status;
    }
    program::setExitHook(nullptr);
    EXPECT_EQ(answered, GetParam().answer);
    EXPECT_EQ(status, answered.empty() ? -1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    OptionTable, StandardAnswer,
    testing::Values(AnswerCase {"VersionBeforeHelp", {"-v", "-H"}, false, "version"},
                    AnswerCase {"HelpWinsWhenAsked", {"-in", "-v", "-h"}, true, "help"},
                    AnswerCase {"HelpFirst", {"-?", "--version"}, false, "help"},
                    AnswerCase {"VersionAloneWhenHelpWins", {"--bogus", "--VERSION"}, true, "version"},
                    AnswerCase {"UnknownNamesAreLeftAlone", {"--bogus", "-in"}, true, ""}),
    [](const testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

} // namespace
