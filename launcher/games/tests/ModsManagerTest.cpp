// launcher/games/ModsManager.h: running the mod deployment tool, its progress and failures.

#include "launcher/games/ModsManager.h"

#include "testing/FileContents.h"
#include "testing/launcher/GamesTestSupport.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"

#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

using orv::orvmod_handling::ModsManager;
namespace fs = std::filesystem;

using testing_support::readFile;

/// Receives the error logs that the manager asks the desktop to open.
class UrlReceiver : public QObject {
    Q_OBJECT

public:
    std::vector<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

/// A game folder with a mod tool of the test's choice, a temporary folder of its own for the error
/// logs, and a manager whose signals are written down in order.
class ModsManagerTest : public ::testing::Test {
protected:
    ModsManagerTest() : temporaryFolder("TMPDIR", temporaries.path().c_str()) {}

    void SetUp() override
    {
        fs::create_directories(toolPath().parent_path());
        manager = std::make_unique<ModsManager>(holvex::file_system::Path(gameFolder()), nullptr);
        QObject::connect(manager.get(), &ModsManager::deployStarted, [this] { events.push_back("started"); });
        QObject::connect(manager.get(), &ModsManager::deployProgress,
                         [this](int completed) { events.push_back("progress " + std::to_string(completed)); });
        QObject::connect(manager.get(), &ModsManager::deploySucceeded, [this] { events.push_back("succeeded"); });
        QObject::connect(manager.get(), &ModsManager::deployFailed,
                         [this](int exitCode) { events.push_back("failed " + std::to_string(exitCode)); });
    }

    std::string gameFolder() const { return game.path(); }
    fs::path toolPath() const { return fs::path(gameFolder()) / "tools" / "orvmod" / "bin" / "orvMod.exe"; }

    /// The tool as a shell script with the given body.
    void writeTool(const std::string& body)
    {
        std::ofstream(toolPath(), std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(toolPath(), fs::perms::owner_all);
    }

    bool ended() const
    {
        for (const auto& event : events) {
            if (event == "succeeded" || event.rfind("failed", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    /// Runs the event loop until the deploy ended (up to the time-out), then a little longer so
    /// that a second result or the clean-up would show.
    bool waitForEnd(int timeoutMs = 30000)
    {
        const bool done = QTest::qWaitFor([this] { return ended(); }, timeoutMs);
        QTest::qWait(50);
        return done;
    }

    /// The error logs in the temporary folder.
    std::vector<fs::path> errorLogs() const
    {
        std::vector<fs::path> logs;
        for (const auto& entry : fs::directory_iterator(temporaries.path())) {
            logs.push_back(entry.path());
        }
        return logs;
    }

    QProcess& process() { return *manager->findChild<QProcess*>(); }

    testing_support::TemporaryDirectory game;
    testing_support::TemporaryDirectory temporaries;
    testing_support::ScopedVariable temporaryFolder;
    std::unique_ptr<ModsManager> manager;
    std::vector<std::string> events;
};

TEST_F(ModsManagerTest, RunsTheToolWithItsSixArgumentsInTheLaunchersFolderAndEnvironment)
{
    fs::copy_file(testing_support::recorderPath(), toolPath(), fs::copy_options::overwrite_existing);
    const fs::path record = fs::path(temporaries.path()).parent_path() / ("record-" + std::to_string(::getpid()));
    const testing_support::ScopedVariable output("ORV_RECORDER_OUTPUT", record.c_str());
    testing_support::LogCapture capture;

    manager->deploy();
    ASSERT_TRUE(waitForEnd());

    const auto recording = testing_support::readRecording(record);
    fs::remove(record);
    ASSERT_TRUE(recording.has_value());
    const std::string toolFolder = gameFolder() + "/tools/orvmod/bin";
    EXPECT_EQ(recording->arguments,
              (std::vector<std::string>{toolFolder + "/orvMod.exe", "deploy", "-root=", gameFolder(), "-rttiSchemaPath=",
                                        toolFolder + "/../metadata.json", "-reportProgress"}));
    EXPECT_EQ(recording->workingDirectory, fs::current_path().string());
    EXPECT_EQ(recording->environment.at("ORV_RECORDER_OUTPUT"), record.string());
    EXPECT_EQ(events, (std::vector<std::string>{"started", "succeeded"}));
    EXPECT_EQ(games_test_support::linesWith(capture, {"ORVmod"}),
              (std::vector<std::string>{
                  "D: Running the ORVmod deploy command.\nProgram: " + toolFolder + "/orvMod.exe\nArguments:'deploy', "
                      "'-root=', '" + gameFolder() + "', '-rttiSchemaPath=', '" + toolFolder
                      + "/../metadata.json', '-reportProgress'",
                  "I: The deploy command of ORVmod succeeded.", "D: Executing 'ORVmod Deploy clean-up'."}));
    // A successful deploy leaves no error log behind, and none to open.
    EXPECT_TRUE(errorLogs().empty());
    EXPECT_FALSE(manager->errorLogPath().hasValue());
    EXPECT_STREQ(manager->metaObject()->className(), "orv::orvmod_handling::ModsManager");
}

TEST_F(ModsManagerTest, StageLinesBecomePercentagesAndEverythingElseIsSkipped)
{
    // The pause lets Qt report the start before the first output.
    writeTool("sleep 0.2\nprintf '[DEPLOY] Stage 1/4 - Scanning\\n'\n"
              "printf 'Some chatter\\n[DEPLOY] Stage 3/8 - Copying files\\r\\n'\n"
              "printf '[deploy] Stage 1/2 - lower case\\n[DEPLOY] Stage 1/2 - \\n'\n"
              "printf '[DEPLOY] Stage 5/4 - Beyond\\n[DEPLOY] Stage 1/3 - Third\\n'\n"
              "printf '[DEPLOY] Stage 99999999999/4 - Big\\n[DEPLOY] Stage 1/99999999999 - Big\\n'\n"
              "printf '[DEPLOY] Stage 2/0 - Zero\\n[DEPLOY] Stage 2147483647/1 - Largest\\n'\n"
              "printf '[DEPLOY] Stage 1/2 - \\377\\n'\n"
              // A line that arrives in two reads is two fragments, neither a stage line.
              "sleep 0.3\nprintf '[DEPLOY] Stage 1/'\nsleep 0.3\nprintf '2 - Split\\n'\n"
              "printf '[DEPLOY] Stage 2/2 - Done'");
    testing_support::LogCapture capture;

    manager->deploy();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(events, (std::vector<std::string>{"started", "progress 25", "progress 37", "progress 125", "progress 33",
                                                "progress " + std::to_string(INT_MAX), "progress 50", "progress 100",
                                                "succeeded"}));
    EXPECT_EQ(games_test_support::linesWith(capture, {"progress"}),
              (std::vector<std::string>{
                  "D: ORVmod deploy progress phase 'Scanning' (1/4).",
                  "D: ORVmod deploy progress phase 'Copying files' (3/8).",
                  "D: ORVmod deploy progress phase 'Beyond' (5/4).",
                  "D: ORVmod deploy progress phase 'Third' (1/3).",
                  "W: Failed to get the ORVmod deploy progress position converted.",
                  "W: Failed to get the ORVmod deploy progress total converted.",
                  "D: ORVmod deploy progress phase 'Zero' (2/0).",
                  "W: The ORVmod deploy progress of phase 'Zero' has a total of 0, no progress reported.",
                  "D: ORVmod deploy progress phase 'Largest' (2147483647/1).",
                  "D: ORVmod deploy progress phase '\xEF\xBF\xBD' (1/2).",
                  "D: ORVmod deploy progress phase 'Done' (2/2).",
              }));
}

TEST_F(ModsManagerTest, AFailingToolKeepsItsErrorLogForOpeningUntilADeploySucceeds)
{
    writeTool("echo 'mod 7 is broken' >&2\nexit 3");
    UrlReceiver receiver;
    QDesktopServices::setUrlHandler("file", &receiver, "open");
    testing_support::LogCapture capture;

    manager->deploy();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(events, (std::vector<std::string>{"started", "failed 3"}));
    ASSERT_TRUE(manager->errorLogPath().hasValue());
    const std::string errorLog = manager->errorLogPath().value().text();
    EXPECT_TRUE(std::regex_match(errorLog, std::regex(std::regex_replace(temporaries.path(),
                                                                         std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")
                                                      + "/ORVmod Errors - [A-Za-z0-9]{6}\\.log")))
        << errorLog;
    EXPECT_EQ(errorLogs(), std::vector<fs::path>{errorLog});
    EXPECT_EQ(readFile(errorLog), "mod 7 is broken\n");
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"The deploy command of ORVmod failed with an exit code 3."});

    manager->openErrorLog();
    ASSERT_EQ(receiver.opened.size(), 1u);
    EXPECT_EQ(receiver.opened[0], QUrl::fromLocalFile(QString::fromStdString(errorLog)));
    EXPECT_EQ(receiver.opened[0].toLocalFile().toStdString(), errorLog);
    EXPECT_TRUE(capture.contains("Successfully requested opening of ORVmod error log, '" + errorLog + "'."));

    // Without a desktop to ask, the request fails.
    QDesktopServices::unsetUrlHandler("file");
    capture.clear();
    manager->openErrorLog();
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"Failure requesting the opening of ORVmod error log, '" + errorLog + "'."});

    writeTool("exit 0");
    events.clear();
    manager->deploy();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(events, (std::vector<std::string>{"started", "succeeded"}));
    capture.clear();
    manager->openErrorLog();
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"Cannot open the ORVmod error log as it is not set."});
    // The kept log stays on disk; the successful deploy's own log is gone.
    EXPECT_EQ(errorLogs(), std::vector<fs::path>{errorLog});
}

TEST_F(ModsManagerTest, AToolThatDoesNotStartOrDoesNotExitNormallyFailsWithMinusOne)
{
    testing_support::LogCapture capture;
    manager->deploy();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(events, std::vector<std::string>{"failed -1"});
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"Error during ORVmod deploy command, Qt process error 0."});
    ASSERT_TRUE(manager->errorLogPath().hasValue());
    EXPECT_EQ(errorLogs(), std::vector<fs::path>{manager->errorLogPath().value().text()});
    EXPECT_EQ(readFile(manager->errorLogPath().value().text()), "");

    writeTool("echo dying >&2\nkill -9 $$");
    events.clear();
    capture.clear();
    manager->deploy();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(events, (std::vector<std::string>{"started", "failed -1"}));
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{
                  "Error during ORVmod deploy command, Qt process error 1.",
                  "ORVmod deploy command did not exit normally, Qt exit status 1, Qt process error 1."}));
    EXPECT_EQ(readFile(manager->errorLogPath().value().text()), "dying\n");
    EXPECT_EQ(errorLogs().size(), 2u);
}

TEST_F(ModsManagerTest, AnAbortKillsTheToolAndEndsTheDeployWithMinusTwo)
{
    writeTool("exec sleep 30");
    testing_support::LogCapture capture;
    manager->deploy();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !events.empty(); }, 30000));
    const qint64 processId = process().processId();
    ASSERT_GT(processId, 0);

    QElapsedTimer clock;
    clock.start();
    manager->abortDeploy();
    ASSERT_TRUE(waitForEnd());
    EXPECT_LT(clock.elapsed(), 2000);

    EXPECT_EQ(events, (std::vector<std::string>{"started", "failed -2"}));
    EXPECT_EQ(::kill(static_cast<pid_t>(processId), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(games_test_support::linesWith(capture, {"abort", "Abort"}),
              (std::vector<std::string>{"I: Aborting ORVmod deployment...",
                                        "D: The ORVmod deploy was aborted, Qt process error 1.",
                                        "I: ORVmod deployment was aborted."}));
    // Nothing is kept of an aborted deploy.
    EXPECT_FALSE(manager->errorLogPath().hasValue());
    EXPECT_TRUE(errorLogs().empty());

    // The next deploy is not taken for aborted.
    writeTool("exit 0");
    events.clear();
    manager->deploy();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(events, (std::vector<std::string>{"started", "succeeded"}));
}

TEST_F(ModsManagerTest, AnAbortWhileTheToolIsStillStartingEndsWithOneResult)
{
    // Killed before it reports itself started: Qt reports a start and a crash.
    writeTool("exec sleep 30");
    manager->deploy();
    ASSERT_EQ(process().state(), QProcess::Starting);
    manager->abortDeploy();
    ASSERT_TRUE(waitForEnd());
    QTest::qWait(200);
    EXPECT_EQ(events, (std::vector<std::string>{"started", "failed -2"}));

    // A start that failed before the abort reached it: Qt reports the failed start only.
    fs::remove(toolPath());
    events.clear();
    testing_support::LogCapture capture;
    manager->deploy();
    ::usleep(200 * 1000);
    ASSERT_EQ(process().state(), QProcess::Starting);
    manager->abortDeploy();
    ASSERT_TRUE(waitForEnd());
    QTest::qWait(200);
    EXPECT_EQ(events, std::vector<std::string>{"failed -2"});
    EXPECT_EQ(games_test_support::linesWith(capture, {"abort", "Abort"}),
              (std::vector<std::string>{"I: Aborting ORVmod deployment...",
                                        "D: The ORVmod deploy was aborted, Qt process error 0.",
                                        "I: ORVmod deployment was aborted."}));
    EXPECT_FALSE(manager->errorLogPath().hasValue());
    EXPECT_TRUE(errorLogs().empty());
}

TEST_F(ModsManagerTest, RequestsThatDoNotFitTheStateAreIgnoredWithALine)
{
    testing_support::LogCapture capture;
    manager->abortDeploy();
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"Ignoring ORVmod deploy abort request, as it's not in progress."});
    EXPECT_TRUE(events.empty());

    writeTool("sleep 0.3\nexit 5");
    manager->deploy();
    capture.clear();
    manager->deploy();
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"Ignoring ORVmod deploy request, as a deploy is already in progress."});
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(events, (std::vector<std::string>{"started", "failed 5"}));
    EXPECT_EQ(errorLogs().size(), 1u) << "one deploy, one log";
}

TEST_F(ModsManagerTest, WithoutAnErrorLogTheDeployRunsAndAnEarlierKeptLogIsLeftAlone)
{
    writeTool("echo first >&2\nexit 3");
    manager->deploy();
    ASSERT_TRUE(waitForEnd());
    const std::string keptLog = manager->errorLogPath().value().text();

    std::ofstream(game.path() + "/a file") << "not a folder";
    writeTool("echo second >&2\nexit 4");
    // A temporary folder that is a file, and one that does not exist (Qt then gives no folder).
    for (const char* folder : {"/a file", "/no such folder"}) {
        const testing_support::ScopedVariable unusable("TMPDIR", (game.path() + folder).c_str());
        testing_support::LogCapture capture;
        events.clear();
        manager->deploy();
        ASSERT_TRUE(waitForEnd());

        EXPECT_EQ(events, (std::vector<std::string>{"started", "failed 4"})) << folder;
        EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_WARNING),
                  std::vector<std::string>{"Failed to open the temporary file for logging ORVmod errors."})
            << folder;
        EXPECT_EQ(manager->errorLogPath().value().text(), keptLog) << folder;
        EXPECT_EQ(readFile(keptLog), "first\n") << folder;
    }
    EXPECT_EQ(errorLogs(), std::vector<fs::path>{keptLog});
}

TEST_F(ModsManagerTest, DestroyingTheManagerEndsARunningToolWithoutASignal)
{
    writeTool("exec sleep 30");
    manager->deploy();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !events.empty(); }, 30000));
    const qint64 processId = process().processId();

    manager.reset();
    QTest::qWait(50);

    EXPECT_EQ(events, std::vector<std::string>{"started"});
    EXPECT_EQ(::kill(static_cast<pid_t>(processId), 0), -1);
    EXPECT_TRUE(errorLogs().empty());
}

} // namespace

#include "ModsManagerTest.moc"
