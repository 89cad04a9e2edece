// launcher/app/LauncherLogging.h: the launcher's log file's name and folder.

#include "installation/LauncherFolders.h"
#include "launcher/app/LauncherLogging.h"
#include "testing/FileContents.h"
#include "testing/MachineEnvironment.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] testing_support::MachineEnvironment* const machine = testing_support::addMachineEnvironment();

TEST(LauncherLogging, LogFileNameCarriesTheSecondCountOnlyBesideAnotherInstance)
{
    const std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000) + std::chrono::milliseconds(999)};
    EXPECT_EQ(orv::launcher::launcherLogFileName(false, now), "ORVlauncher.log");
    EXPECT_EQ(orv::launcher::launcherLogFileName(true, now), "ORVlauncher-1700000000.log");
}

TEST(LauncherLogging, LogsGoToTheLogsFolderOfTheDataDirectory)
{
    holvex::logging::LoggingConfiguration configuration;
    configuration.consoleMode = 0;
    orv::launcher::initialiseLogging(orv::launcher::launcherLoggerName, "ORVlauncher.log", configuration);

    const std::string logFile = orv::launcher::launcherDataDirectory().toStdString() + "/logs/ORVlauncher.log";
    // The file channel does not flush every line; closing the loggers writes everything out.
    Poco::Logger::shutdown();
    const std::vector<std::string> lines = testing_support::readLines(logFile);
    ASSERT_FALSE(lines.empty()) << logFile;
    const std::string& firstLine = lines.front();
    EXPECT_TRUE(std::regex_search(firstLine, std::regex(R"(\]\[orv-launcher\]: Log started\. Application version: )")))
        << firstLine;
}

} // namespace
