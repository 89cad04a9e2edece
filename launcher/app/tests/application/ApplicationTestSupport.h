#pragma once
// What the application's tests share: one fake machine for the whole test process (the launcher's
// folders and the environment settings are read once per process), its endpoints on a loopback
// HTTPS server whose authority the launcher trusts, a game directory with valid configuration
// files, and a fixture that builds one application at a time from a command line.

#include "launcher/app/Application.h"

#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"

#include <QStringList>

#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace application_test {

/// The fake machine of the test process, made on first use and kept until the process ends.
class TestMachine {
public:
    static TestMachine& instance();

    const std::filesystem::path& root() const { return root_.path(); }
    testing_support::HttpsTestServer& server() { return server_; }
    /// The folder of launcher.ini and environment.ini.
    std::filesystem::path configFolder() const;
    /// The folder whose "desktop-orv-updater" subfolder holds the prefetched updater.
    std::filesystem::path prefetchFolder() const;
    /// The profile folder of the machine's user.
    std::filesystem::path profileFolder() const;

private:
    TestMachine();

    testing_support::TemporaryMachineRoot root_;
    testing_support::HttpsTestServer server_;
};

/// One edition of a game directory: its name and its executable's path in the directory.
struct GameEdition {
    std::string name;
    std::string executable;
};

/// Writes a revision 2 "launcher-configuration.json" (and, with a language code, a
/// "launcher-language.json") into the folder, creating it.
void writeGameConfiguration(const std::filesystem::path& folder, const std::string& gameId,
                            const std::string& platform, const std::vector<GameEdition>& editions,
                            const std::string& fallback, const std::string& languageCode = {});

/// Places the recorder program at the path (a link), creating the folders on the way.
void placeRecorder(const std::filesystem::path& path);

/// Builds the launcher from a command line. Every case starts with no launcher.ini, no recording,
/// no persisted refresh token and a game directory of the first game on the maker's own store
/// (editions "default" -> "game.exe" and "vulkan" -> "bin/vulkan.exe", fallback "default"), both
/// executables the recorder.
class ApplicationTest : public ::testing::Test {
protected:
    ApplicationTest();
    ~ApplicationTest() override;

    /// The settings a test application gets: the server's trust store, no store platforms, no
    /// gamepad backend.
    orv::launcher::ApplicationSettings testSettings() const;

    /// Builds the application from the program path followed by the arguments.
    orv::launcher::Application& start(const QStringList& arguments);
    orv::launcher::Application& start(const QStringList& arguments, orv::launcher::ApplicationSettings settings);
    /// The usual arguments: the game directory.
    QStringList gameArguments() const;

    /// Destroys the application.
    void stop();

    /// Starts a launcher reduced to its single-instance hand-over over this user's locks (it quits
    /// when a newer one asks) and waits until it runs: its process id, or -1 after a test failure.
    pid_t startOlderInstance();
    /// Kills it unless it has ended already, and collects it.
    static void endOlderInstance(pid_t pid);

    /// Runs the application's event loop until the condition holds or the time-out passes.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Runs the event loop until no operation of the application's executors runs or waits: the
    /// start-up's uploads and checks are done (a failed one builds its error report, the first of
    /// the process loading every module's symbols, before it counts as done).
    bool runUntilOperationsAreDone();

    std::filesystem::path launcherIni() const;
    /// Where the recorder writes when it is started by this case.
    std::filesystem::path recordingFile() const { return scratch_ / "recording"; }

    TestMachine& machine;
    std::filesystem::path gameDirectory;
    testing_support::LogCapture capture;
    std::unique_ptr<orv::launcher::Application> application;

private:
    /// The case's own folder on the machine.
    testing_support::TemporaryDirectory caseFolder_;
    std::filesystem::path scratch_;
    std::vector<std::string> argumentTexts_;
    std::vector<char*> argv_;
    int argc_ = 0;
};

} // namespace application_test
