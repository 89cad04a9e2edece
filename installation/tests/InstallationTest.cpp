// The installed launcher's folders, environment, user agent and update failure reasons.

#include "environment/EnvironmentSettings.h"
#include "foundation/files/FileReading.h"
#include "foundation/windows/InteractiveUser.h"
#include "foundation/windows/KnownFolders.h"
#include "installation/LauncherEnvironment.h"
#include "installation/LauncherFolders.h"
#include "installation/UpdateFailureReason.h"
#include "installation/UserAgent.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/security/AccessRights.h"
#include "oslayer/system/SystemInfo.h"
#include "oslayer/seeds/SystemInfoSeeds.h"
#include "testing/LogCapture.h"
#include "testing/MachineEnvironment.h"
#include "testing/PipeSwapper.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <QDir>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

testing_support::MachineEnvironment* const machine = testing_support::addMachineEnvironment();

TEST(LauncherFolders, DataDirectoryIsTheCleanedProgramsFolderOfLocalApplicationDataAndNeverChanges)
{
    const QString localAppData = QString::fromStdString(holvex::file_system::localAppDataFolder());
    ASSERT_TRUE(localAppData.startsWith(QString::fromStdString(machine->root->path().string())))
        << localAppData.toStdString();

    const QString directory = orv::launcher::launcherDataDirectory();
    EXPECT_EQ(directory, QDir::cleanPath(localAppData) + "/Programs/Falkrin Orv/ORVlauncher");
    EXPECT_FALSE(directory.contains("//"));
    EXPECT_FALSE(directory.contains("/./"));
    EXPECT_EQ(orv::launcher::configDirectory(), directory + "/config");
    EXPECT_EQ(orv::launcher::locksDirectory(), directory.toStdString() + "/locks");
    EXPECT_EQ(orv::launcher::selfUpdateSettingsPath(), directory + "/config/self-update.ini");
    EXPECT_EQ(orv::launcher::launcherSettingsPath(), directory + "/config/launcher.ini");
    EXPECT_EQ(orv::launcher::logsDirectory(), directory + "/logs");

    testing_support::TemporaryMachineRoot otherMachine;
    EXPECT_EQ(orv::launcher::launcherDataDirectory(), directory);
    EXPECT_EQ(orv::launcher::configDirectory(), directory + "/config");
}

TEST(LauncherFolders, TheTrustStoreLiesInTheResourcesBesideTheProgram)
{
    const fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(orv::launcher::applicationDirectory().toStdString(), program.parent_path().string());
    EXPECT_EQ(orv::launcher::certificatesPath(), program.parent_path().string() + "/resources/certificates.pem");
}

/// A config folder of its own for each case.
class LauncherEnvironmentTest : public ::testing::Test {
protected:
    void writeEnvironmentIni(const std::string& content)
    {
        fs::create_directories(folder);
        std::ofstream(folder / "environment.ini", std::ios::binary) << content;
    }

    bool updatesEnabled() const
    {
        return orv::launcher::LauncherEnvironment(QString::fromStdString(folder.string()), "").updatesEnabled;
    }

    testing_support::TemporaryMachineRoot root;
    fs::path folder = root.path() / "config";
};

TEST_F(LauncherEnvironmentTest, UpdatesAreOnWithoutTheFileAndOffWhenTheFileLacksTheKey)
{
    EXPECT_TRUE(updatesEnabled());

    const struct {
        const char* content;
        bool enabled;
    } cases[] = {
        {"", false},
        {"[other]\nupdatesEnabled=true\n", false},
        {"[updates]\n", false},
        {"[updates]\nupdatesEnabled=true\n", true},
        {"[updates]\nupdatesEnabled=false\n", false},
        {"[updates]\nupdatesEnabled=1\n", true},
    };
    for (const auto& entry : cases) {
        writeEnvironmentIni(entry.content);
        EXPECT_EQ(updatesEnabled(), entry.enabled) << entry.content;
    }
}

TEST_F(LauncherEnvironmentTest, SomethingOtherThanAFileInItsPlaceCountsAsNoFileWithoutBlocking)
{
    const fs::path ini = folder / "environment.ini";
    fs::create_directories(folder);
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"a pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", ini); }},
        {"a folder", [&] { fs::create_directories(ini / "x"); }},
        {"a file beyond the size limit", [&] {
             std::ofstream(ini, std::ios::binary) << "[updates]\nupdatesEnabled=false\n";
             fs::resize_file(ini, holvex::file_system::maxWholeFileSize + 1);
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(ini);
        make();
        const orv::launcher::LauncherEnvironment environment(QString::fromStdString(folder.string()), "");
        EXPECT_TRUE(environment.updatesEnabled);
    }
}

TEST_F(LauncherEnvironmentTest, AFileSwappedForAPipeAgainAndAgainNeverHoldsUpTheRead)
{
    fs::create_directories(folder);
    testing_support::PipeSwapper swapper(folder / "environment.ini", "[updates]\nupdatesEnabled=false\n");
    auto reads = std::async(std::launch::async, [this, &swapper] {
        int read = 0;
        for (int attempt = 0; swapper.keepReading(attempt, read); ++attempt) {
            const orv::launcher::LauncherEnvironment environment(QString::fromStdString(folder.string()), "");
            read += environment.updatesEnabled ? 0 : 1;
        }
        return read;
    });
    const bool ended = swapper.endsWithin(reads, std::chrono::seconds(20));
    EXPECT_TRUE(ended) << "a read blocked on the pipe";
    EXPECT_GE(swapper.pipes(), 20);
    EXPECT_GT(reads.get(), 0) << "the file was never read";
}

// A file another handle holds without sharing for longer than the readers wait (a write in place
// on a slow disk) may pin the install or name its channel: the run takes no update on the
// defaults, and says why. Released, the same files are read as they are; an oversized
// environment.json still counts as no file.
TEST_F(LauncherEnvironmentTest, AnEnvironmentFileThatCannotBeReadTurnsUpdatesOffForTheRun)
{
    writeEnvironmentIni("[updates]\nupdatesEnabled=true\n");
    const fs::path json = root.path() / "environment.json";
    std::ofstream(json, std::ios::binary) << R"({"updateChannel": "beta"})";
    const QString config = QString::fromStdString(folder.string());
    const auto read = [&] {
        return std::make_unique<orv::launcher::LauncherEnvironment>(
            config, holvex::environment::EnvironmentSettings::load(json.string()));
    };

    const struct {
        const char* name;
        fs::path held;
        const char* warning;
    } cases[] = {
        {"environment.ini", folder / "environment.ini", "environment.ini' cannot be read; updates are off for this run."},
        {"environment.json", json,
         "'environment.json' cannot be read, so the update channel is not known; updates are off for this run."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        testing_support::LogCapture capture;
        {
            const holvex::operating_system::UniqueHandle hold(
                oslayer::createFile(entry.held.string(), oslayer::GENERIC_WRITE, 0, oslayer::OPEN_EXISTING, 0));
            ASSERT_TRUE(hold.isValid());
            EXPECT_FALSE(read()->updatesEnabled);
        }
        std::size_t warned = 0;
        for (const std::string& line : testing_support::linesAt(capture, Poco::Message::PRIO_WARNING)) {
            warned += line.find(entry.warning) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(warned, 1u) << capture.dump();

        const auto released = read();
        EXPECT_TRUE(released->updatesEnabled);
        EXPECT_EQ(released->environment, "beta");
    }

    fs::resize_file(json, holvex::file_system::maxWholeFileSize + 1);
    EXPECT_TRUE(read()->updatesEnabled);
}

TEST_F(LauncherEnvironmentTest, TheEnvironmentIsTheSettingsNameOrMaster)
{
    const QString config = QString::fromStdString(folder.string());
    EXPECT_EQ(orv::launcher::LauncherEnvironment(config, "").environment, "master");
    const orv::launcher::LauncherEnvironment beta(config, "beta");
    EXPECT_EQ(beta.environment, "beta");
    EXPECT_EQ(beta.path, config + "/environment.ini");
}

TEST(UserAgent, NamesTheVersionTheApplicationTheSystemAndItsBitness)
{
    oslayer::seedOsVersion(oslayer::OsVersion{oslayer::OsFamily::Windows, "", 10, 0, 19045});
    // This host is a 64-bit machine, the same as the 64-bit Windows the bitness stands for.
    EXPECT_EQ(orv::launcher::buildUserAgent("ORVlauncher"), "ORVlauncher/2.7.2.46 (ORVlauncher) (win10 64-bit)");
    oslayer::seedOsVersion(oslayer::OsVersion{oslayer::OsFamily::Windows, "", 10, 0, 22631});
    EXPECT_EQ(orv::launcher::buildUserAgent("ORVupdater"), "ORVlauncher/2.7.2.46 (ORVupdater) (win11 64-bit)");
    oslayer::seedOsVersion(std::nullopt);
}

TEST(UpdateFailureReason, ReturnCodesAndExitCodesMapToTheReasonsAndTheirNames)
{
    using holvex::updater_metadata::UpdateFailureReason;
    using holvex::updater_metadata::toString;
    const struct {
        int exitCode;
        const char* name;
    } cases[] = {
        {-21, "disk"},  {235, "disk"},    {-20, "network"}, {-18, "network"}, {0, "other"},     {1, "other"},
        {229, "other"}, {-54, "other"},   {-15, "unknown"}, {4, "unknown"},   {200, "unknown"}, {0x1ec, "network"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(toString(holvex::updater_metadata::updateFailureReasonOfExitCode(entry.exitCode)), entry.name)
            << entry.exitCode;
    }
    EXPECT_EQ(holvex::updater_metadata::toUpdateFailureReason(holvex::fundamentals::toReturnCode(-21)),
              UpdateFailureReason::Disk);
    try {
        toString(static_cast<UpdateFailureReason>(4));
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type UpdateFailureReason(4) to its weak type "
                     "mapping.");
    }
}

} // namespace
