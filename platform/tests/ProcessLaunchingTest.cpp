// platform/ProcessLaunching.h: start requests, success ranges, errors and their texts.

#include "platform/ProcessLaunching.h"

#include "foundation/CmdlineOptions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace holvex::process_launching;

TEST(StartInfo, DefaultRequestAndItsText)
{
    const StartInfo request;
    EXPECT_TRUE(request.command.empty());
    EXPECT_TRUE(request.arguments.empty());
    EXPECT_EQ(request.elevationMode, ElevationMode::DontChange);
    EXPECT_TRUE(request.bringToForeground);
    EXPECT_TRUE(request.waitForExit);
    EXPECT_EQ(request.successRange, SuccessRange::Zero);
    EXPECT_EQ(toString(request),
              "Command: , Initial Directory: , Elevation Mode: DontChange, Arguments: {  }, Success Range: Zero.");
    EXPECT_EQ(fmt::format("{}", request), toString(request));
}

TEST(StartInfo, SensitiveArgumentsAreShortenedInTextsButHandedOverWhole)
{
    StartInfo request;
    request.command = "/games/ORVupdater.exe";
    request.initialDirectory = "/games";
    request.elevationMode = ElevationMode::Deelevate;
    request.successRange = SuccessRange::Zero | SuccessRange::GreaterThanZero;
    const std::string secret = "token-0123456789abcdef";
    request.arguments = {{"/silent", false}, {secret, true}};

    const std::string text = toString(request);
    EXPECT_EQ(text, "Command: /games/ORVupdater.exe, Initial Directory: /games, Elevation Mode: Deelevate, Arguments: "
                    "{ /silent toke...cdef }, Success Range: Zero|GreaterThanZero.");
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(toPlainArguments(request.arguments), (std::vector<std::string>{"/silent", secret}));
}

TEST(SuccessRange, NamesAndAcceptedCodes)
{
    struct Case {
        SuccessRange range;
        const char* text;
        bool negative;
        bool zero;
        bool positive;
    };
    const Case cases[] = {
        {SuccessRange::None, "None", false, false, false},
        {SuccessRange::LessThanZero, "LessThanZero", true, false, false},
        {SuccessRange::Zero, "Zero", false, true, false},
        {SuccessRange::Zero | SuccessRange::GreaterThanZero, "Zero|GreaterThanZero", false, true, true},
        {static_cast<SuccessRange>(7), "LessThanZero|Zero|GreaterThanZero", true, true, true},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(toString(entry.range), entry.text);
        EXPECT_EQ(isSuccess(entry.range, -27), entry.negative);
        EXPECT_EQ(isSuccess(entry.range, INT32_MIN), entry.negative);
        EXPECT_EQ(isSuccess(entry.range, 0), entry.zero);
        EXPECT_EQ(isSuccess(entry.range, 229), entry.positive);
    }
}

TEST(ElevationMode, NamesAndTheUnknownValue)
{
    EXPECT_EQ(toString(ElevationMode::Elevate), "Elevate");
    EXPECT_EQ(toString(ElevationMode::ElevateAllowSystemImpersonation), "ElevateAllowSystemImpersonation");
    EXPECT_EQ(toString(ElevationMode::DontChange), "DontChange");
    EXPECT_EQ(toString(ElevationMode::Deelevate), "Deelevate");
    try {
        toString(static_cast<ElevationMode>(4));
        FAIL() << "no logic error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type ElevationMode(4) to its weak type mapping.");
    }
}

TEST(ProcessError, MessagesCarryTheExitCodeSentenceOnlyWhenThereIsACode)
{
    EXPECT_EQ(ProcessError("Could not start.", ProcessError::noExitCode).message(), "Could not start.");
    EXPECT_EQ(ProcessError("Could not start.", 0).message(), "Could not start. Which gave the exit code 0.");

    const ProcessError withPid(Pid(42), "It failed.", -1);
    EXPECT_EQ(withPid.message(),
              "Failed performing an operation upon the process ID 42. Which gave the exit code -1.\nSpecific Reason: It failed.");
    const ProcessError copy(withPid);
    EXPECT_EQ(copy.exitCode(), -1);
    EXPECT_EQ(ProcessError(Pid(42), "").message(), "Failed performing an operation upon the process ID 42.");

    const std::runtime_error cause("socket closed");
    const ProcessError caused("Failed to launch process 'x'.", cause);
    EXPECT_EQ(caused.rootException(), "socket closed");
    EXPECT_EQ(caused.exitCode(), ProcessError::noExitCode);

    const NonExistentProcessError gone(Pid(7), "Will not proceed.");
    EXPECT_EQ(gone.message(), "The process 7 no longer exists.\nSpecific Reason: Will not proceed.");
    EXPECT_EQ(gone.exitCode(), ProcessError::noExitCode);
    EXPECT_EQ(NonExistentProcessError(Pid(7), "").message(), "The process 7 no longer exists.");
}

TEST(ProcessArguments, UpdaterOptionsArriveAsTheUpdaterParsesThem)
{
    // Arguments are handed over byte-exact, so the option texts lose their command-line quoting here:
    // the started updater must read back the very values that were set.
    holvex::commandline::CmdlineOptions options({});
    const std::string path = "/games/new \"client\" \\";
    options.setSilent().setClientUpdatePath(path).setRedistUpdatePath("");
    const ProcessArguments arguments = toProcessArguments(options);
    EXPECT_EQ(toPlainArguments(arguments),
              (std::vector<std::string>{"/clientUpdatePath=" + path, "/redistUpdatePath=", "/silent"}));
    for (const auto& argument : arguments) {
        EXPECT_FALSE(argument.sensitive);
    }
    const holvex::commandline::CmdlineOptions parsed(toPlainArguments(arguments));
    EXPECT_EQ(parsed.parseErrors(), "");
    EXPECT_EQ(parsed.clientUpdatePath(), path);
    EXPECT_EQ(parsed.redistUpdatePath(), std::string());
    EXPECT_TRUE(parsed.silent());
}

} // namespace
