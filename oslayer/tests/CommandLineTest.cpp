// oslayer/processes/CommandLine.h: splitting and quoting command lines by the Windows rules.

#include "oslayer/processes/CommandLine.h"
#include "testing/FileContents.h"

#include <gtest/gtest.h>

#include <filesystem>

using Arguments = std::vector<std::string>;

// Checks splitting, quoting and joining of command lines. Tables pin the exact results first;
// after that the splitter serves as the yardstick, as text built by quoting or joining is fed back
// to it and must give the words it was made from. The program word follows other rules than the
// arguments, so it has its own quoting function and its own cases. The last test applies the same
// check to the command line of the running process.
TEST(CommandLine, SplitsByTheWindowsRules)
{
    // Backslashes matter only in front of a quote, where each pair gives one and an odd one left
    // over makes the quote literal. Three and a quote after a give a, one backslash and a quote;
    // four and a quote give two backslashes and open a quoted part, so b c stays together.
    const struct {
        std::string commandLine;
        Arguments expected;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"prog   a\t\tb   ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\app.exe\" \"a b\" c", {"C:\\Program Files\\app.exe", "a b", "c"}},
        {"prog \"hello\\\"there\"", {"prog", "hello\"there"}},
        {"prog \"hello\\\\\"", {"prog", "hello\\"}},
        {"prog a\\\\\\b", {"prog", "a\\\\\\b"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
        {"prog a\\\\\\\\\"b c\" d", {"prog", "a\\\\b c", "d"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        // Two quotes inside a quoted part give one and end the part; a third opens it again.
        {"prog \"a\"\"b\" c", {"prog", "a\"b c"}},
        {"prog \"a\"\"\"b\" c", {"prog", "a\"b", "c"}},
        {"prog \"open quote", {"prog", "open quote"}},
        // The program part knows no escapes; a quote ends it, a control character too.
        {"C:\\dir\\\"x\" y", {"C:\\dir\\\"x\"", "y"}},
        {"\"p q\"x y", {"p q", "x", "y"}},
        {"prog\na b", {"prog", "\na", "b"}},
        {" a", {"", "a"}},
        {std::string("prog a\0b", 8), {"prog", "a"}},
    };
    for (const auto& entry : cases) {
        // A leading blank means an empty program word. In the last entry the explicit length of 8
        // keeps the null and the b after it in the input, so it is the splitter that ends the line
        // at the null.
        const auto arguments = oslayer::commandLineToArgv(entry.commandLine);
        ASSERT_TRUE(arguments.has_value());
        EXPECT_EQ(*arguments, entry.expected) << entry.commandLine;
    }
}

TEST(CommandLine, EmptyCommandLineGivesTheRunningProgram)
{
    const auto arguments = oslayer::commandLineToArgv("");
    ASSERT_TRUE(arguments.has_value());
    // An empty line does not give an empty list but one word, the path of the running executable.
    EXPECT_EQ(*arguments, Arguments{std::filesystem::read_symlink("/proc/self/exe").string()});
}

TEST(CommandLine, QuotingIsTheInverseOfSplitting)
{
    // A backslash at the end stays single without quotes but is doubled inside them, as it would
    // otherwise escape the closing quote. An empty argument needs its pair of quotes, or it would
    // vanish when split.
    const struct {
        std::string argument;
        std::string quoted;
    } quoting[] = {
        {"plain", "plain"},
        {"back\\slash\\", "back\\slash\\"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a b\\", "\"a b\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"x\\\"y", "\"x\\\\\\\"y\""},
    };
    for (const auto& entry : quoting) {
        EXPECT_EQ(oslayer::quoteArgument(entry.argument), entry.quoted) << entry.argument;
    }
    // The second argument forces quotes around text that needs none.
    EXPECT_EQ(oslayer::quoteArgument("Normal", true), "\"Normal\"");

    // The first word of each list is the program and contains no double quote, because the program
    // part has no escape for one; the awkward quotes are all among the arguments.
    const Arguments awkward[] = {
        {"/usr/bin/prog", "a", "b c", "", "\"", "\\", "\\\\", "\\\"", "x\\", "tab\tand\nline", "\"quoted\""},
        {"/path with blank/prog", "trailing\\\\\\", "  ", "a\"\"b", "\\\\server\\share\\"},
        {"", "first after an empty program"},
    };
    for (const auto& arguments : awkward) {
        const std::string commandLine = oslayer::argvToCommandLine(arguments);
        const auto split = oslayer::commandLineToArgv(commandLine);
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(*split, arguments) << commandLine;
    }
}

// A program text that cannot be written whole (a double quote with a blank, or a leading double
// quote) still stays the first word: no part of it becomes an argument or swallows the ones after it.
TEST(CommandLine, AProgramThatCannotBeWrittenWholeStaysOneWord)
{
    // A quote that cannot be kept is dropped while the blank stays: /opt/a"b c/up comes back as
    // /opt/ab c/up. The last entry has no blank, so it loses its quote only when quoting is
    // forced.
    const struct {
        std::string program;
        std::string splitAs;
        std::string splitAsAlwaysQuoted;
    } programs[] = {
        {"/home/ann/a\" /updateStrategy=Rollback \"/x/up", "/home/ann/a /updateStrategy=Rollback /x/up",
         "/home/ann/a /updateStrategy=Rollback /x/up"},
        {"/opt/a\"b c/up", "/opt/ab c/up", "/opt/ab c/up"},
        {"\"/opt/q\"x", "/opt/qx", "/opt/qx"},
        {"/opt/x\"y/up", "/opt/x\"y/up", "/opt/xy/up"}, // unquoted, it is written whole
    };
    for (const auto& entry : programs) {
        for (const bool alwaysQuote : {false, true}) {
            // Real arguments follow the program, one of them with a blank, so a stray quote in the
            // program would show by joining or splitting them.
            const std::string commandLine =
                oslayer::quoteProgram(entry.program, alwaysQuote) + " /updateStrategy=Move \"b c\"";
            const auto split = oslayer::commandLineToArgv(commandLine);
            ASSERT_TRUE(split.has_value());
            const std::string& program = alwaysQuote ? entry.splitAsAlwaysQuoted : entry.splitAs;
            EXPECT_EQ(*split, (Arguments{program, "/updateStrategy=Move", "b c"})) << commandLine;
        }
    }
    EXPECT_EQ(oslayer::quoteProgram("/opt/up", true), "\"/opt/up\"");
}

TEST(CommandLine, OwnCommandLineSplitsIntoTheProcessArguments)
{
    const std::string content = testing_support::readFile("/proc/self/cmdline");
    Arguments expected;
    // Each argument in this content ends with a null, so stepping one past it reaches the next.
    // Two nulls in a row give an empty argument, which is kept.
    for (std::size_t begin = 0; begin < content.size();) {
        const std::size_t end = content.find('\0', begin);
        expected.push_back(content.substr(begin, end - begin));
        begin = end + 1;
    }
    const auto commandLine = oslayer::getCommandLine();
    ASSERT_TRUE(commandLine.has_value());
    const auto split = oslayer::commandLineToArgv(*commandLine);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(*split, expected);
}
