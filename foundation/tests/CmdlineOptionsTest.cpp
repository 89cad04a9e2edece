// foundation/CmdlineOptions.h: the updater's command line parsed and written back.

#include "foundation/CmdlineOptions.h"
#include "foundation/StringUtils.h"
#include "oslayer/processes/CommandLine.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>


using holvex::commandline::CmdlineOptions;
using Arguments = std::vector<std::string>;

TEST(CmdlineOptions, ParsesOptionsAndWritesThemBackInNameOrder)
{
    const CmdlineOptions options(Arguments{"/updateStrategy=Normal", "/silent"});
    EXPECT_EQ(options.updateStrategy(), std::string("Normal"));
    EXPECT_TRUE(options.silent());
    EXPECT_EQ(options.givenOptions(), (std::map<std::string, std::string>{{"silent", ""}, {"updateStrategy", "Normal"}}));
    EXPECT_EQ(options.parseErrors(), "");
    EXPECT_EQ(options.toArguments(), (Arguments{"/silent", "/updateStrategy=\"Normal\""}));

    // Every option, with "=" or ":" before a value, and a copy keeps them all.
    const CmdlineOptions all(Arguments{
        "/updateRedist", "/updateClient", "/clientUpdatePath=/opt/client", "/launchViaAutoStart",
        "/redistUpdatePath:/opt/redist", "/forceUpdate", "/previousClientVersion=2.3.4.5", "/verify",
        "/noUpdatePending", "/noElevationRequired", "/disableUpdateMessageBox", "/globalRedistUpdatePath=/g"});
    const CmdlineOptions copy = all;
    for (const CmdlineOptions* parsed : {&all, &copy}) {
        EXPECT_EQ(parsed->parseErrors(), "");
        EXPECT_TRUE(parsed->updateRedist() && parsed->updateClient() && parsed->launchViaAutoStart()
                    && parsed->forceUpdate() && parsed->verify() && parsed->noUpdatePending()
                    && parsed->noElevationRequired() && parsed->disableUpdateMessageBox());
        EXPECT_FALSE(parsed->silent());
        EXPECT_EQ(parsed->clientUpdatePath(), std::string("/opt/client"));
        EXPECT_EQ(parsed->redistUpdatePath(), std::string("/opt/redist"));
        EXPECT_EQ(parsed->globalRedistUpdatePath(), std::string("/g"));
        EXPECT_EQ(parsed->previousClientVersion(), "2.3.4.5");
        EXPECT_FALSE(parsed->updateStrategy().hasValue());
        EXPECT_EQ(parsed->givenOptions().size(), 12u);
    }
}

TEST(CmdlineOptions, BadOptionsBecomeParseErrors)
{
    const struct {
        Arguments arguments;
        std::string errors;
        bool silent;
        std::string strategy;
    } cases[] = {
        {{"/silent", "/silent"}, "Ignoring duplicate option /silent; ", true, ""},
        {{"/updateStrategy=A", "/updateStrategy=B"}, "Ignoring duplicate option /updateStrategy=B; ", false, "A"},
        {{"/bogus", "/silent"}, "Failed parsing option /bogus, ignoring; ", true, ""},
        {{"/silent=yes"}, "Failed parsing option /silent=yes, ignoring; ", false, ""},
        {{"/update=x"}, "Failed parsing option /update=x, ignoring; ", false, ""},
        {{"/", "/=x"}, "Failed parsing option /, ignoring; Failed parsing option /=x, ignoring; ", false, ""},
        // Names match as Poco's option set matches them: any case, an unambiguous prefix.
        {{"/SILENT", "/updateS=Full"}, "", true, "Full"},
    };
    for (const auto& entry : cases) {
        const CmdlineOptions options(entry.arguments);
        EXPECT_EQ(options.parseErrors(), entry.errors) << entry.arguments[0];
        EXPECT_EQ(options.silent(), entry.silent) << entry.arguments[0];
        EXPECT_EQ(options.updateStrategy().valueOrDefault(), entry.strategy) << entry.arguments[0];
    }
}

TEST(CmdlineOptions, ProgramPathAndPlainArgumentsStayUnprocessed)
{
    const CmdlineOptions options(
        Arguments{"/usr/lib/orv/ORVupdater.exe", "plain", "/silent", "/tmp/a=b", "other", "/clientUpdatePath=/x/y"});
    EXPECT_EQ(options.unprocessedArguments(), (Arguments{"/usr/lib/orv/ORVupdater.exe", "plain", "/tmp/a=b", "other"}));
    EXPECT_EQ(options.parseErrors(), "");
    EXPECT_TRUE(options.silent());
    EXPECT_EQ(options.clientUpdatePath(), std::string("/x/y"));
}

TEST(CmdlineOptions, ValueOptionWithoutEqualsTakesTheNextArgument)
{
    const CmdlineOptions next(Arguments{"/updateStrategy", "Normal", "/clientUpdatePath", "/tmp/path"});
    EXPECT_EQ(next.updateStrategy(), std::string("Normal"));
    EXPECT_EQ(next.clientUpdatePath(), std::string("/tmp/path"));
    EXPECT_EQ(next.unprocessedArguments(), (Arguments{"/updateStrategy", "/clientUpdatePath"}));

    const CmdlineOptions last(Arguments{"/silent", "/updateStrategy"});
    EXPECT_FALSE(last.updateStrategy().hasValue());
    EXPECT_EQ(last.parseErrors(), "");
    EXPECT_EQ(last.unprocessedArguments(), Arguments{"/updateStrategy"});
}

TEST(CmdlineOptions, FreshOptionsAndSetters)
{
    CmdlineOptions options(Arguments{});
    EXPECT_EQ(options.previousClientVersion(), "1.1.0.0");
    EXPECT_FALSE(options.silent() || options.verify() || options.updateClient());
    EXPECT_FALSE(options.clientUpdatePath().hasValue());
    EXPECT_TRUE(options.toArguments().empty());

    options.setClientUpdatePath("/tmp/a b").setDisableUpdateMessageBox().setVerify().setClientUpdatePath("/tmp/c d");
    EXPECT_EQ(options.clientUpdatePath(), std::string("/tmp/c d"));
    EXPECT_TRUE(options.disableUpdateMessageBox());
    EXPECT_TRUE(options.verify());
    EXPECT_EQ(options.toArguments(),
              (Arguments{"/clientUpdatePath=\"/tmp/c d\"", "/disableUpdateMessageBox", "/verify"}));

    // An empty value keeps its "=": written bare it would swallow the next argument.
    CmdlineOptions empty(Arguments{});
    empty.setRedistUpdatePath("").setSilent();
    EXPECT_EQ(empty.toArguments(), (Arguments{"/redistUpdatePath=\"\"", "/silent"}));
}

TEST(CmdlineOptions, ArgumentsSurviveTheWindowsCommandLine)
{
    const std::string values[] = {
        "/tmp/a b\\", "Normal", "", "two  blanks", "quote\"inside", "\"quoted\"", "trailing\\\\",
        "\\\\server\\share\\", "back\\\"slash", "tab\there", "ends in quote\"", "=equals=", "/slash/path",
    };
    for (const auto& value : values) {
        CmdlineOptions launcher(Arguments{});
        launcher.setClientUpdatePath(value).setUpdateStrategy("Normal");
        const std::string commandLine =
            "\"/opt/orv/ORVupdater.exe\" " + holvex::fundamentals::join(launcher.toArguments(), " ");

        const auto arguments = oslayer::commandLineToArgv(commandLine);
        ASSERT_TRUE(arguments.has_value());
        const CmdlineOptions updater(*arguments);
        EXPECT_EQ(updater.clientUpdatePath(), value) << commandLine;
        EXPECT_EQ(updater.updateStrategy(), std::string("Normal")) << commandLine;
        EXPECT_EQ(updater.parseErrors(), "") << commandLine;
        EXPECT_EQ(updater.unprocessedArguments(), Arguments{"/opt/orv/ORVupdater.exe"}) << commandLine;
    }
}

TEST(CmdlineOptions, CommandLineArgumentsAreThoseOfThisProcess)
{
    const std::string content = testing_support::readFile("/proc/self/cmdline");
    Arguments expected;
    for (std::size_t begin = 0; begin < content.size();) {
        const std::size_t end = content.find('\0', begin);
        if (end > begin) {
            expected.push_back(content.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    testing_support::LogCapture capture;
    const Arguments arguments = holvex::commandline::getCommandLineArguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(arguments, expected);
}
