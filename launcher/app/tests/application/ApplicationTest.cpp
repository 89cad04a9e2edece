// The launcher's application object: construction (settings keys, language, identity, start-up
// shots), the tick, event delivery, and quitting (the Ready run, the problem-report wait, the
// hand-over to a newer instance).

#include "launcher/app/tests/application/ApplicationTestSupport.h"

#include "foundation/ScopedAction.h"
#include "foundation/TracedError.h"
#include "launcher/app/launch/GameLaunchController.h"
#include "launcher/app/GearStoreHandler.h"
#include "launcher/app/InternetMonitor.h"
#include "launcher/frontend/MetricsManager.h"
#include "launcher/app/LauncherInstance.h"
#include "launcher/app/update/LauncherUpdateScheduler.h"
#include "launcher/app/PreparedTlsContext.h"
#include "launcher/app/ShutdownController.h"
#include "launcher/app/TimeScale.h"
#include "installation/InstanceId.h"
#include "installation/LauncherFolders.h"
#include "diagnostics/ProblemReport.h"
#include "diagnostics/ProblemReportSender.h"
#include "online/Authenticator.h"
#include "online/RefreshTokenProvider.h"
#include "online/SslManager.h"
#include "oslayer/security/CodeSigning.h"
#include "oslayer/system/NationalLanguage.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/registry/RegistryStore.h"
#include "oslayer/seeds/CodeSigningSeeds.h"
#include "oslayer/seeds/LanguageSeeds.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "oslayer/seeds/RegistrySeeds.h"
#include "launcher/frontend/SteamApiUtils.h"
#include "steamlayer/SteamTestControls.h"
#include "testing/CodeSigningFixtures.h"
#include "testing/FileContents.h"
#include "testing/ManualClock.h"
#include "testing/Polling.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

namespace application_test {
namespace {

namespace fs = std::filesystem;
using holvex::fundamentals::language::QuvLanguage;
using orv::launcher::Application;
using testing_support::linesAt;

using testing_support::readFile;

/// A launcher.ini value as another program would read it, once the launcher has written back what
/// it changed (as it does shortly after a change, and at the latest when it quits).
QVariant iniValue(Application* application, const fs::path& ini, const QString& key)
{
    // With a null application the write-back is skipped and the file is read as it stands on disk.
    // A running launcher commits first, since its latest changes may still be in memory only.
    if (application != nullptr) {
        application->launcherSettings().commit();
    }
    QSettings settings(QString::fromStdString(ini.string()), QSettings::IniFormat);
    // QSettings needs its codec set before the first access to the data, so this comes straight
    // after the construction; writeIni sets the same one.
    settings.setIniCodec("UTF-8");
    return settings.value(key);
}

// Puts values into launcher.ini as another program would. Keys that are not listed stay in the
// file, so a test that wants an ini of exactly these values removes the old one first. A key with
// slashes, such as "EditionsLastPlayed/42/nexvalePrime", is stored under a section named by its
// first part.
void writeIni(const fs::path& ini, const std::vector<std::pair<QString, QVariant>>& values)
{
    QSettings settings(QString::fromStdString(ini.string()), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    for (const auto& [key, value] : values) {
        settings.setValue(key, value);
    }
    // The values have to be on disk before a launcher is started, as it reads the file while it is
    // constructed.
    settings.sync();
}

bool hasLine(const testing_support::LogCapture& capture, Poco::Message::Priority priority, const std::string& text)
{
    // Only a whole line at exactly this priority matches. A message with a varying part, such as a
    // process number, has to be looked for with the capture's own contains or count.
    const auto lines = linesAt(capture, priority);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

/// Both information lines were logged, the first before the second.
void expectInformationInOrder(const testing_support::LogCapture& capture, const std::string& earlier,
                              const std::string& later)
{
    const auto lines = linesAt(capture, Poco::Message::PRIO_INFORMATION);
    // Index of the first line equal to the text, or the number of lines when it is missing.
    const auto position = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    // A missing earlier line fails here: its position is then the number of lines, which no
    // position of the later line exceeds.
    EXPECT_LT(position(earlier), position(later)) << capture.dump();
    // This catches a missing later line, which the check above lets through. With 10 lines, the
    // earlier at 3 and the later missing, 3 < 10 holds there, while 10 < 10 fails here.
    EXPECT_LT(position(later), static_cast<std::ptrdiff_t>(lines.size())) << capture.dump();
}

/// A report of its own kind per test, so the sender's throttle never drops it.
class TestReport : public holvex::problem_reports::ProblemReport {
public:
    // The subtype is what tells one test's report from another's, so each send in this file passes
    // a name of its own.
    explicit TestReport(std::string subtype) : ProblemReport("launcher_test", std::move(subtype)) {}

protected:
    void addData(Poco::JSON::Object&) const override {}
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(ApplicationTest, AnUnknownOrUnreadableGameDirectoryFailsTheConstructionClearly)
{
    const std::string file = (gameDirectory / "launcher-configuration.json").string();
    const struct {
        const char* name;
        QStringList arguments;
        // The full expected message, or the marker "file" when the message only has to contain the
        // path of the missing configuration file.
        std::string message;
    } cases[] = {
        {"no game directory", {"--launcher-headless"},
         "The game's directory is unknown: the launcher was started without launcher-game-directory."},
        {"no game file", gameArguments(), "file"},
    };
    // Removed before both cases. The first gives no game directory at all, while the second names
    // a directory whose configuration file is gone.
    fs::remove(file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the parsing error is caught. An exception of another type leaves the test body and
        // fails the test, so the type is checked along with the message.
        try {
            start(c.arguments);
            ADD_FAILURE() << "the construction did not fail";
        } catch (const orv::configuration::ConfigurationParsingError& error) {
            if (c.message == "file") {
                EXPECT_NE(error.message().find(file), std::string::npos) << error.message();
            } else {
                EXPECT_EQ(error.message(), c.message);
            }
        }
        EXPECT_EQ(application, nullptr);
        // Qt permits one application object per process. Had the failed construction left one
        // behind, the next start could not build its own.
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
    }
    // Nothing of a failed construction stays behind: the next one succeeds.
    writeGameConfiguration(gameDirectory, "nexvalePrime", "quv", {{"default", "game.exe"}}, "default");
    EXPECT_EQ(start(gameArguments()).initialGameId(), orv::environment::nexvalePrimeGameId);
}

TEST_F(ApplicationTest, TheTlsContextPreparedAheadIsTheOneTheApplicationUses)
{
    // A copy of the trust store that is gone by the time the application is built: only the
    // context read from it ahead can serve.
    const fs::path copy = recordingFile().parent_path() / "prepared-certificates.pem";
    fs::copy_file(machine.server().trustStorePath(), copy, fs::copy_options::overwrite_existing);
    auto prepared = std::make_shared<orv::launcher::PreparedTlsContext>(copy.string());
    // The wait lets the reading finish before the copy is removed in the next step; without it the
    // two would race.
    prepared->wait();
    fs::remove(copy);

    orv::launcher::ApplicationSettings settings = testSettings();
    // The path must name the same file the context was prepared from, even though that file no
    // longer exists. The second half of the test shows that a context for another path is not
    // taken.
    settings.trustStorePath = copy.string();
    settings.preparedTlsContext = prepared;
    EXPECT_NO_THROW(start(gameArguments(), std::move(settings)));
    EXPECT_FALSE(holvex::http::SslManager::clientContext().isNull());
    stop();

    // One prepared for another file is left alone: the application reads its own store.
    settings = testSettings();
    // The settings were moved into the first start and are built anew. The store named here is
    // still missing, so the construction can only succeed by taking the context prepared for the
    // other file. The exception expected below therefore shows that it was not taken.
    settings.trustStorePath = copy.string();
    settings.preparedTlsContext = std::make_shared<orv::launcher::PreparedTlsContext>(machine.server().trustStorePath());
    EXPECT_THROW(start(gameArguments(), std::move(settings)), holvex::error_handling::NonRecoverableErrorNotification);
}

TEST_F(ApplicationTest, TheLanguageIsChosenOnceAndStored)
{
    // The launcher's language table is SystemLanguage's; here: what the application feeds it and
    // keeps. (stored before, game language, platform, interface language) -> stored after.
    const struct {
        const char* name;
        // An empty text means that no language key is written to the ini at all, as opposed to a
        // key with an empty value.
        const char* stored;
        const char* gameLanguage;
        const char* platform;
        oslayer::LangId interface;
        const char* expected;
    } cases[] = {
        {"no game language, not Steam, unknown interface language", "", "", "quv", 0x0416, "en-US"},
        {"an unsupported game language goes to the interface language", "", "nl-NL", "quv", 0x0407, "de-DE"},
        {"a supported game language wins", "", "pl-PL", "steam", 0x0407, "pl-PL"},
        {"a stored language stays", "fr-FR", "pl-PL", "quv", 0x0407, "fr-FR"},
        {"Steam's language when the game names none", "", "", "steam", 0x0407, "ja-JP"},
    };
    // The registry value is seeded once and is there for every row. It decides only the last one:
    // the third row is a Steam game too, yet its own pl-PL comes before the Japanese set here, and
    // the others are not Steam games.
    ASSERT_EQ(oslayer::registrySeedValue({oslayer::RegistryHive::CurrentUser, "SOFTWARE\\Valve\\Steam"},
                                         oslayer::RegistryValue::string("Language", "japanese")),
              oslayer::ERROR_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old application has to end before its ini is removed, as it writes its changes back
        // when it quits at the latest and could bring the file back with the previous row's
        // language.
        stop();
        fs::remove(launcherIni());
        // A language file left in the game directory by an earlier row must not take part in this
        // row's choice.
        fs::remove(gameDirectory / "launcher-language.json");
        writeGameConfiguration(gameDirectory, "nexvalePrime", c.platform, {{"default", "game.exe"}}, "default",
                               c.gameLanguage);
        if (*c.stored != '\0') {
            writeIni(launcherIni(), {{"language", QString::fromLatin1(c.stored)}});
        }
        ASSERT_EQ(oslayer::setUserUiLanguage(c.interface), oslayer::ERROR_SUCCESS);
        // The last check of the loop also expects the error line to be absent for a stored
        // language, so lines of the row before have to go.
        capture.clear();

        auto& app = start(gameArguments());

        EXPECT_EQ(iniValue(application.get(), launcherIni(), "language").toString().toStdString(), c.expected);
        EXPECT_EQ(holvex::fundamentals::language::toCode(app.language()), c.expected);
        // The launch metric asks before the choice: without a stored language it reads English.
        EXPECT_EQ(hasLine(capture, Poco::Message::PRIO_ERROR,
                          "Failed to retrieve language from settings. Returning default."),
                  *c.stored == '\0');
    }
}

TEST_F(ApplicationTest, TheInstanceIdIsCreatedOnceAndCarriedByMetricsAndProblemReports)
{
    start(gameArguments());
    const std::string created = iniValue(application.get(), launcherIni(), "instanceId").toString().toStdString();
    // Lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12, which makes 36 characters with
    // the four hyphens.
    EXPECT_TRUE(std::regex_match(created, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << created;
    EXPECT_EQ(application->instanceId(), created);

    // A second run keeps it.
    stop();
    // The first run's requests carry the same id and could meet the count below on their own,
    // without the second run having sent anything.
    machine.server().clearRequests();
    auto& app = start(gameArguments());
    EXPECT_EQ(app.instanceId(), created);
    EXPECT_EQ(iniValue(application.get(), launcherIni(), "instanceId").toString().toStdString(), created);

    // The launch metric (sent from the metrics executor's thread) and a problem report (sent from
    // the sender's threads) carry the same value.
    ASSERT_TRUE(holvex::problem_reports::ProblemReportSender::instance()->send<TestReport>("instance_id"));
    // Two is the least that can do, one request for the metric and one for the report. Since two
    // requests might also be of one kind, the flags further down check that both kinds were among
    // them. The text behind the check is only built when the wait fails.
    ASSERT_TRUE(runUntil([&] {
        int seen = 0;
        for (const auto& request : machine.server().requests()) {
            seen += request.hasHeader("X-Instance") ? 1 : 0;
        }
        return seen >= 2;
    })) << [&] {
        std::string text;
        for (const auto& request : machine.server().requests()) {
            text += request.method + " " + request.uri + " X-Instance=" + request.header("X-Instance") + "\n";
        }
        return text + capture.dump();
    }();
    bool metric = false;
    bool report = false;
    for (const auto& request : machine.server().requests()) {
        if (!request.hasHeader("X-Instance")) {
            continue;
        }
        EXPECT_EQ(request.header("X-Instance"), created) << request.path;
        // A report is known by its path and the launch metric by its body. Other requests that
        // carry the header still have their id compared.
        report = report || request.path.find("/events") != std::string::npos;
        metric = metric || request.body.find("app_launched") != std::string::npos;
    }
    EXPECT_TRUE(metric);
    EXPECT_TRUE(report);
}

// The updater stores an id of its own in launcher.ini while the launcher starts (after the launcher
// read the file): the launcher takes that id, and the file keeps it.
TEST_F(ApplicationTest, AnInstanceIdTheUpdaterStoredWhileTheLauncherStartedIsKept)
{
    std::string updaterId;
    auto settings = testSettings();
    // The factory is called while the application is being constructed, which gives the test a
    // moment in the middle of the start. It stores an id in the ini there and then returns an
    // ordinary scheduler, so the rest of the start is unchanged. The lambda refers to locals of
    // this test, which is sound because it runs within start.
    settings.updateScheduler = [&](orv::launcher::TickTimePoint lastCheck) {
        updaterId = orv::launcher::readInstanceId(launcherIni().string());
        return std::make_unique<orv::launcher_application::LauncherUpdateScheduler>(lastCheck);
    };
    auto& app = start(gameArguments(), std::move(settings));
    // Had the factory not run, the id would be empty; the size check keeps the comparison below
    // from resting on such a value.
    ASSERT_EQ(updaterId.size(), 36u);
    EXPECT_EQ(app.instanceId(), updaterId);
    EXPECT_EQ(iniValue(application.get(), launcherIni(), "instanceId").toString().toStdString(), updaterId);
}

TEST_F(ApplicationTest, TheApplicationPresentsItselfAsTheLauncherOrUnderAutomationAsTheBrowser)
{
    const struct {
        // The automation switch is given once as two arguments and once joined with an equals
        // sign, since both forms have to yield the version.
        QStringList extra;
        const char* name;
        const char* version;
    } cases[] = {
        {{}, "ORVlauncher", "2.7.2.46"},
        {{"--launcher-selenium", "118.0.5993.70"}, "Chrome", "118.0.5993.70"},
        {{"--launcher-selenium=96.0"}, "Chrome", "96.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(gameArguments() + c.extra);
        EXPECT_EQ(QCoreApplication::applicationName().toStdString(), c.name);
        EXPECT_EQ(QCoreApplication::applicationVersion().toStdString(), c.version);
        EXPECT_EQ(QCoreApplication::organizationName().toStdString(), "QuvCorp Holdings");
        EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    }
}

TEST_F(ApplicationTest, AMissingGamepadBackendLeavesTheLauncherWithoutGamepadSupport)
{
    auto& app = start(gameArguments());
    EXPECT_EQ(app.gamepadManager(), nullptr);
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_ERROR, "GamepadManager initialization failed."));
    EXPECT_FALSE(app.hasSteamApiSession());
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_DEBUG, "Steam API is disabled, won't use Steam Utils."));
}

TEST_F(ApplicationTest, ASteamGameWithoutARunningSteamClientRunsWithoutTheSteamApi)
{
    writeGameConfiguration(gameDirectory, "nexvalePrime", "steam", {{"default", "game.exe"}}, "default");
    auto& app = start(gameArguments());
    EXPECT_FALSE(app.hasSteamApiSession());
    EXPECT_EQ(app.steamUtils(), nullptr);
    // This error is what tells a failed attempt from no attempt: the debug line checked next is
    // also logged for a game that does not use Steam at all.
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_ERROR, "Steam API init failure."));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_DEBUG, "Steam API is disabled, won't use Steam Utils."));
}

TEST_F(ApplicationTest, OnASteamDeckTheGameGetsTheDeckArgument)
{
    ::setenv("SteamEnv", "1", 1);
    ::setenv("SteamDeck", "1", 1);
    writeGameConfiguration(gameDirectory, "nexvalePrime", "steam", {{"default", "game.exe"}}, "default");
    // The two variables are set only around the construction and removed right after, so later
    // tests in this process do not inherit them. SteamEnv alone is enough for a Steam session, as
    // the tick test further down shows; SteamDeck adds the device.
    auto& app = start(gameArguments() + QStringList{"-windowed"});
    ::unsetenv("SteamEnv");
    ::unsetenv("SteamDeck");
    EXPECT_TRUE(app.hasSteamApiSession());
    ASSERT_NE(app.steamUtils(), nullptr);
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_DEBUG, "Running 'nexvalePrime' on Steam Deck."));
    // The player's own argument keeps its place and the deck argument follows it.
    EXPECT_EQ(app.gameLaunchController().arguments(), (QStringList{"-windowed", "-runningOnSteamDeck"}));
}

TEST_F(ApplicationTest, ModsModeSetsTheLaunchControllersModsState)
{
    const struct {
        QStringList extra;
        bool modded;
    } cases[] = {{{"--launcher-mods-mode", "enabled"}, true},
                 {{"--launcher-mods-mode", "disabled"}, false},
                 {{}, false}};
    for (const auto& c : cases) {
        auto& app = start(gameArguments() + c.extra);
        EXPECT_EQ(app.gameLaunchController().modsEnabled(), c.modded);
        // The state and the argument have to agree: the game learns of mods through "-modded",
        // which must be missing both for "disabled" and when the option is not given.
        EXPECT_EQ(app.gameLaunchController().arguments().contains("-modded"), c.modded);
    }
}

TEST_F(ApplicationTest, HeadlessModeDetectsNothingWhileAWindowedRunDetectsGamesAndGoodies)
{
    for (const bool headless : {false, true}) {
        SCOPED_TRACE(headless ? "headless" : "windowed");
        auto& app = start(headless ? gameArguments() + QStringList{"--launcher-headless"} : gameArguments());
        // The spies can be attached after the start because detection waits for the event loop,
        // which has not run yet at this point.
        QSignalSpy games(&app, &Application::gamesDetected);
        QSignalSpy goodies(&app, &Application::goodiesDetected);
        // A windowed run detects 500 ms after the loop starts; a headless one is given as long and more.
        runUntil([&] { return !headless && !games.isEmpty() && !goodies.isEmpty(); },
                 headless ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(10000));
        // In the headless pass the condition above can never become true, so the full 1500 ms go
        // by, three times the detection delay, before the count of 0 is taken. The windowed pass
        // ends as soon as both signals have come.
        EXPECT_EQ(games.count(), headless ? 0 : 1);
        EXPECT_EQ(goodies.count(), headless ? 0 : 1);
        EXPECT_EQ(hasLine(capture, Poco::Message::PRIO_INFORMATION,
                          "Headless launch detected, proceeding to launch the game."),
                  headless);
        // The headless pass comes first and logs the line that the windowed pass expects to be
        // absent.
        capture.clear();
    }
}

// Enabled once the launch request handling has landed.
TEST_F(ApplicationTest, HeadlessModeLaunchesTheLastPlayedEditionOfTheLastKnownUser)
{
    const struct {
        const char* name;
        std::vector<std::pair<QString, QVariant>> ini;
        // Path relative to the game directory. With user 42 and "vulkan" recorded for that user,
        // bin/vulkan.exe is expected; with the same edition recorded under user 7, it is the
        // fallback game.exe.
        const char* executable;
        const char* user;
    } cases[] = {
        {"the recorded edition", {{"lastKnownUserId", "42"}, {"EditionsLastPlayed/42/nexvalePrime", "vulkan"}},
         "bin/vulkan.exe", "42"},
        {"another user's edition does not count",
         {{"lastKnownUserId", "42"}, {"EditionsLastPlayed/7/nexvalePrime", "vulkan"}}, "game.exe", "42"},
        {"nobody known: the fallback edition", {}, "game.exe", "0"},
        {"an edition the game no longer lists: the fallback edition",
         {{"lastKnownUserId", "42"}, {"EditionsLastPlayed/42/nexvalePrime", "retired"}}, "game.exe", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        fs::remove(launcherIni());
        // The existence of this file is the sign that the game ran, so one left by the previous
        // row would end the wait at once.
        fs::remove(recordingFile());
        writeIni(launcherIni(), c.ini);
        capture.clear();
        start(gameArguments() + QStringList{"--launcher-headless", "-gameArgument"});

        ASSERT_TRUE(runUntil([&] { return fs::exists(recordingFile()); }));
        const auto recording = testing_support::expectRecording(recordingFile());
        // The first recorded argument is the program's own path. The launcher's switches must not
        // reach the game, so "-gameArgument" is the only other entry although
        // "--launcher-headless" was given beside it.
        EXPECT_EQ(recording.arguments,
                  (std::vector<std::string>{(gameDirectory / c.executable).string(), "-gameArgument"}));
        EXPECT_EQ(recording.workingDirectory, gameDirectory.string());
        EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION,
                            "Headless launch detected, proceeding to launch the game."));
        EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_DEBUG,
                            std::string("User ID provider will return '") + c.user + "'."));
    }
}

TEST_F(ApplicationTest, AHeadlessLaunchThatFailsQuitsAfterTheQuitDelay)
{
    auto& app = start(gameArguments() + QStringList{"--launcher-headless", "--launcher-quit-delay", "0"});
    // The spy is connected before the signal below is emitted, so a shutdown that follows at once
    // is counted too.
    QSignalSpy shutdown(&app.shutdownController(), &orv::launcher_application::ShutdownController::shutdownInitiated);
    // The failure is announced by emitting the controller's signal directly, so the test covers
    // what follows a failed launch and needs no launch that really fails.
    emit app.gameLaunchController().launchFailed();
    ASSERT_TRUE(runUntil([&] { return !shutdown.isEmpty(); }));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_ERROR,
                        "The game failed to launch in headless mode, application will quit in 0 seconds."));
}

TEST_F(ApplicationTest, HostileSettingsValuesReadAsMissing)
{
    // Garbage a user or another program may have left in launcher.ini: the launcher starts, the
    // language is chosen anew, the update check counts as never done.
    std::string notUtf8 = "\xff\xfe\x80 \xc3";
    // The number for the update check is ten times the largest unsigned 64-bit value and so cannot
    // be converted. A negative user id is not a valid one either. The instance id is 100000
    // characters long, which the start has to survive.
    writeIni(launcherIni(), {{"language", QString::fromLatin1(notUtf8.c_str())},
                             {"lastUpdateCheck", "184467440737095516150"},
                             {"lastKnownUserId", "-1"},
                             {"instanceId", QString(100000, QChar('x'))}});
    ASSERT_EQ(oslayer::setUserUiLanguage(0x0407), oslayer::ERROR_SUCCESS);
    auto& app = start(gameArguments());
    EXPECT_EQ(app.language(), QuvLanguage::German);
    // 0 is the id that stands for nobody known, the same as with an empty ini.
    EXPECT_EQ(app.currentUserId(), 0u);
    // A default-constructed time point is how the scheduler is told that no check was ever made.
    EXPECT_EQ(app.updateScheduler().lastCheck(), orv::launcher::TickTimePoint());
}

TEST_F(ApplicationTest, ALauncherIniThatIsNoFileLeavesTheLauncherOnItsDefaults)
{
    // Each entry puts something other than a file in the ini's place. Reading the device would
    // never come to an end, and opening a pipe that has no writer blocks, so a start that simply
    // opened the path could hang in these cases.
    const std::vector<std::pair<const char*, std::function<void()>>> kinds{
        {"device", [&] { fs::create_symlink("/dev/zero", launcherIni()); }},
        {"folder", [&] { fs::create_directories(launcherIni()); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(launcherIni().c_str(), 0600), 0); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        stop();
        // remove_all is needed for the folder kind, and for the link it removes the link itself
        // and leaves the device alone.
        fs::remove_all(launcherIni());
        make();
        capture.clear();
        auto& app = start(gameArguments());
        // An empty file name marks settings that live in memory only, with nothing to write back
        // to.
        EXPECT_TRUE(app.launcherSettings().fileName().isEmpty());
        EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_WARNING,
                            "The settings file '" + launcherIni().string()
                                + "' is not used, as it is not a regular file; the defaults apply."))
            << capture.dump();
        // The run goes on with what it would store kept in memory; the thing in the file's place
        // is left as it is.
        app.launcherSettings().setValue("lastKnownUserId", 42);
        // The commit has no file to go to. It must neither fail nor replace what stands at the
        // path, while the value just set stays readable.
        app.launcherSettings().commit();
        EXPECT_EQ(app.currentUserId(), 42u);
        EXPECT_FALSE(fs::is_regular_file(launcherIni()));
    }
    stop();
    fs::remove_all(launcherIni());
}

TEST_F(ApplicationTest, AWindowWhosePageAndFallbackLaunchBothFailQuitsAfterTheQuitDelay)
{
    // Without its executable the default edition cannot be started, so each launch in this test
    // fails.
    fs::remove(gameDirectory / "game.exe");
    {
        // With the page loaded, a failed launch is the page's to show: the launcher stays.
        auto& app = start(gameArguments() + QStringList{"--launcher-quit-delay", "0"});
        QSignalSpy shutdown(&app.shutdownController(), &orv::launcher_application::ShutdownController::shutdownInitiated);
        app.onFrontEndLoadSucceeded();
        app.onLaunchInitialGame(orv::configuration::EditionName("default"));
        // The quit delay is 0, so a shutdown would follow the failed launch without a pause; half
        // a second without one shows that none was asked for.
        EXPECT_FALSE(runUntil([&] { return !shutdown.isEmpty(); }, std::chrono::milliseconds(500)));
    }
    stop();
    auto& app = start(gameArguments() + QStringList{"--launcher-quit-delay", "0"});
    QSignalSpy shutdown(&app.shutdownController(), &orv::launcher_application::ShutdownController::shutdownInitiated);
    // No launch is requested here as it was above: the failed page makes the launcher start the
    // game itself, and that launch fails as well.
    app.onFrontEndLoadFailed();
    ASSERT_TRUE(runUntil([&] { return !shutdown.isEmpty(); }));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_ERROR,
                        "The GUI failed to load and the game failed to launch, application will quit in 0 seconds."));
}

TEST_F(ApplicationTest, AGameThatStillRunsIsNotStartedAgain)
{
    // The game runs for a while, as a game does: longer than the three clicks take on a loaded
    // machine, each with its look at the process table. The machine seeds its process table: the
    // game the launcher started is listed beside the seeded processes.
    testing_support::ScopedVariable delay("ORV_RECORDER_DELAY_MS", "10000");
    // The rest of the test depends on the seeded process table, so it stops here when there is
    // none.
    ASSERT_TRUE(oslayer::processTableSeeded());
    auto& app = start(gameArguments());
    QSignalSpy launched(&app.gameLaunchController(), &orv::launcher_application::GameLaunchController::launchSucceeded);
    for (int click = 0; click < 3; ++click) {
        app.onLaunchInitialGame(orv::configuration::EditionName("default"));
        // The success signal comes for each click, also when the game is found running. Waiting
        // for it before the next click keeps the three requests apart.
        ASSERT_TRUE(runUntil([&] { return launched.count() == click + 1; })) << capture.dump();
    }
    // Three clicks give one real start and two finds of the running game. The process number
    // varies, so only the start of each line is counted.
    EXPECT_EQ(capture.count("The game was launched under PID "), 1u) << capture.dump();
    EXPECT_EQ(capture.count("The game is already running under PID "), 2u) << capture.dump();
}

// ---------------------------------------------------------------------------------------------
// Running

TEST_F(ApplicationTest, TheTickServicesTheExecutors)
{
    auto& app = start(gameArguments());
    // Atomic because the work runs on a thread of the executor. The two variables below need no
    // such care, as the result is delivered on this thread.
    std::atomic<bool> ran{false};
    bool delivered = false;
    std::thread::id deliveredOn;
    app.applicationExecutor().execute<int>(
        "tick test", [&](const holvex::fundamentals::AbortSignal&) { ran = true; return 7; },
        [&](int&& value) {
            delivered = value == 7;
            deliveredOn = std::this_thread::get_id();
        },
        [](const std::exception&) {});
    // Without the event loop nothing is delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After 200 ms the work has had time to finish, yet its result stays queued until a tick of
    // the event loop fetches it.
    EXPECT_FALSE(delivered);
    ASSERT_TRUE(runUntil([&] { return delivered; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}

TEST_F(ApplicationTest, OneTickServicesTheExecutorsInOrderAndRunsTheSteamCallbacksLast)
{
    ::setenv("SteamEnv", "1", 1);
    writeGameConfiguration(gameDirectory, "nexvalePrime", "steam", {{"default", "game.exe"}}, "default");
    auto& app = start(gameArguments());
    ::unsetenv("SteamEnv");
    ASSERT_NE(app.steamUtils(), nullptr);
    // Let the start-up's own uploads and checks finish first.
    runUntil([] { return false; }, std::chrono::milliseconds(1000));
    // A start-up operation still under way could hold up the executors this test submits to, so
    // they have to be idle first.
    ASSERT_TRUE(runUntilOperationsAreDone());

    std::vector<std::string> order;
    std::atomic<int> finished{0};
    // Submits one operation that raises the counter on the executor's thread and, when its result
    // is delivered, appends the name to the order. The order needs no lock, since the deliveries
    // all happen within the tick on this thread. The name is captured by value because the
    // callback outlives this call.
    const auto submit = [&](holvex::scheduling::OperationExecutor& executor, const std::string& name) {
        executor.execute<int>(
            name, [&finished](const holvex::fundamentals::AbortSignal&) { return ++finished; },
            [&order, name](int&&) { order.push_back(name); }, [](const std::exception&) {});
    };
    // Submitted in the reverse order of the tick.
    submit(app.applicationExecutor(), "application");
    submit(app.storeHandler().executor(), "store handler");
    submit(app.internetMonitor().connectivityChecker().executor(), "connectivity checker");
    submit(app.metricsManager().executor(), "metrics");
    submit(app.authenticator().executor(), "authenticator");
    // Gives the Steam side something to deliver, so that its place in the tick can be seen in the
    // same list.
    steamlayer::test_controls::queueGamepadTextDismissal(true, "typed");
    QObject::connect(app.steamUtils(), &orv::steam_sdk::SteamApiUtils::enteredGamepadText, &app,
                     [&order] { order.push_back("steam callbacks"); });
    // The wait polls without running the event loop; runUntil would let the loop tick and deliver
    // results before the single tick under test.
    ASSERT_TRUE(testing_support::waitUntil([&] { return finished.load() >= 5; }, std::chrono::seconds(10)))
        << finished.load() << " of the five operations finished";
    ASSERT_EQ(finished.load(), 5);
    // The counter goes up inside the operation, a moment before the executor has its result ready
    // for delivery. The pause covers that gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Called directly, so exactly one tick is seen. Everything must be delivered by it, in the
    // order checked below, which is the reverse of the submission.
    app.processData();

    EXPECT_EQ(order, (std::vector<std::string>{"authenticator", "metrics", "connectivity checker", "store handler",
                                               "application", "steam callbacks"}));
    // Clears what was set up for Steam, so nothing of it reaches a later test in this process.
    steamlayer::test_controls::reset();
}

TEST_F(ApplicationTest, AnExceptionOfAReceiverIsLoggedAndTheLoopGoesOn)
{
    auto& app = start(gameArguments());
    QObject receiver;
    bool after = false;
    // Qt does not carry exceptions through its event loop, so the application has to catch them
    // where it delivers each event. Two kinds are thrown, as both have to be logged by their
    // message alone.
    QTimer::singleShot(0, &receiver, [] { throw std::runtime_error("a slot failed"); });
    QTimer::singleShot(0, &receiver, [] {
        throw holvex::error_handling::TracedError("a traced failure");
    });
    // Due after the two failing timers, so it only fires when the loop outlived both.
    QTimer::singleShot(10, &receiver, [&] { after = true; });
    ASSERT_TRUE(runUntil([&] { return after; }));
    EXPECT_EQ(linesAt(capture, Poco::Message::PRIO_CRITICAL),
              (std::vector<std::string>{"Error while processing event: a slot failed",
                                        "Error while processing event: a traced failure"}));
    (void)app;
}

TEST_F(ApplicationTest, AFinishedUpdateCheckStoresItsTime)
{
    auto& app = start(gameArguments());
    // The clock is read in whole seconds before and after the signal, and the stored time has to
    // lie between the two, ends included. This holds also when a second turns over in between.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    emit app.updateScheduler().updateChecked();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    app.launcherSettings().commit();
    bool isNumber = false;
    // Conversion of a missing or malformed value also yields 0, so the flag is needed to tell it
    // from a number.
    const qulonglong stored = iniValue(application.get(), launcherIni(), "lastUpdateCheck").toULongLong(&isNumber);
    ASSERT_TRUE(isNumber);
    EXPECT_GE(static_cast<long long>(stored), before);
    EXPECT_LE(static_cast<long long>(stored), after);
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION, "Completed Launcher update check."));

    // The next run's scheduler starts from it.
    stop();
    auto& next = start(gameArguments());
    // The stored value has whole seconds only, and the scheduler's time is cut to the same unit,
    // so the two must be equal with no tolerance.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(next.updateScheduler().lastCheck().time_since_epoch())
                  .count(),
              static_cast<long long>(stored));
}

TEST_F(ApplicationTest, APersistedRefreshTokenStartsTheSignInBeforeTheLoop)
{
    // The pass without a token has to come first: a saved token stays in the store after the pass
    // that saved it.
    for (const bool persisted : {false, true}) {
        SCOPED_TRACE(persisted ? "persisted token" : "no token");
        if (persisted) {
            ASSERT_TRUE(holvex::authentication::RefreshTokenProvider().saveRefreshToken("persisted-refresh-token"))
                << capture.dump();
        }
        auto& app = start(gameArguments());
        QSignalSpy started(&app, &Application::signInStarted);
        // Starts at -1, so a timer that never fired cannot be mistaken for a count of 0.
        int startedAtLoopStart = -1;
        // A zero-delay timer fires on the first turn of the loop. What the spy has counted by then
        // was emitted earlier, within exec but ahead of the loop.
        QTimer::singleShot(0, &app, [&] {
            startedAtLoopStart = started.count();
            QCoreApplication::quit();
        });
        EXPECT_EQ(app.exec(), 0);
        EXPECT_EQ(startedAtLoopStart, persisted ? 1 : 0);
        stop();
    }
}

// ---------------------------------------------------------------------------------------------
// Quitting

/// The prefetched updater: a script that counts its runs and then becomes the recorder. The running
/// program (this test executable) and the copy are signed by one maker whose root the machine trusts.
class QuitTest : public ApplicationTest {
protected:
    // Seeds the trusted root first, then signs this executable and the updater copy with one
    // signer. It throws when the executable's path cannot be found, as no quitting test makes
    // sense without that signature.
    QuitTest()
    {
        oslayer::seedCodeSigningTrustRoot(signing.rootCertificateFile());
        maker = signing.issueSigner("Falkrin Orv Test Signing", "7001");
        // Cases running at once sign the executable alike: the same signer subject and serial
        // number, each from its own root, which only the copy's signature must chain to.
        std::string self;
        if (oslayer::getModuleFileName(self) == 0) {
            throw std::runtime_error("the test executable's path is unknown");
        }
        signing.sign(self, maker);
        // The script adds a line to the runs file and then replaces itself with the recorder,
        // which notes the arguments and the working directory. A second start would therefore show
        // as a second line even though the recording looks the same.
        writeUpdater(updaterCopy(), "#!/bin/sh\necho run >> '" + runsFile().string() + "'\nexec '" +
                                        testing_support::recorderPath() + "' \"$@\"\n");
    }

    // Takes the trusted root away again, so tests that follow in this process do not run with it.
    ~QuitTest() override { oslayer::seedCodeSigningTrustRoot(""); }

    fs::path updaterCopy() const { return machine.prefetchFolder() / "desktop-orv-updater" / "ORVupdater.exe"; }
    /// Writes an updater script, signed by the maker.
    void writeUpdater(const fs::path& path, const std::string& script) const
    {
        fs::create_directories(path.parent_path());
        // The stream is a temporary and is closed at the end of this statement, so the whole
        // script is on disk before it is signed.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
        fs::permissions(path, fs::perms::owner_all);
        // Signing comes last, as a change of the content afterwards breaks the signature. One of
        // the tests below relies on just that.
        signing.sign(path.string(), maker);
    }

    fs::path runsFile() const { return recordingFile().string() + ".runs"; }
    // Each run appends exactly one line, so the number of line ends is the number of runs.
    int updaterRuns() const
    {
        const std::string text = readFile(runsFile());
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    testing_support::CodeSigningFixtures signing;
    std::string maker;
};

TEST_F(QuitTest, WithAnUpdateReadyQuittingStartsThePrefetchedUpdaterOnceInTheReadyStrategy)
{
    auto& app = start(gameArguments());
    emit app.updateScheduler().updateAvailable();
    // The signal alone only announces the update. The loop is run until the application reports it
    // as ready, since quitting acts on that state.
    ASSERT_TRUE(runUntil([&] { return app.isUpdateReady(); }, std::chrono::seconds(1)));
    // A quit requested before exec has no effect in Qt, so it is queued to happen on the first
    // turn of the loop.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    EXPECT_EQ(app.exec(), 0);

    const auto recording = testing_support::expectRecording(recordingFile());
    // Leaves time for a second, unwanted start to write its line before the runs are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(updaterRuns(), 1);
    const std::string folder = orv::launcher::launcherDataDirectory().toStdString();
    EXPECT_EQ(recording.workingDirectory, (machine.prefetchFolder() / "desktop-orv-updater").string());
    ASSERT_FALSE(recording.arguments.empty());
    // The program's own path comes first and is skipped. The remaining arguments are compared as a
    // whole, so an extra one or another order fails.
    EXPECT_EQ(std::vector<std::string>(recording.arguments.begin() + 1, recording.arguments.end()),
              (std::vector<std::string>{"/clientUpdatePath=" + folder, "/disableUpdateMessageBox",
                                        "/noElevationRequired", "/previousClientVersion=2.7.2.46",
                                        "/redistUpdatePath=" + folder, "/updateClient", "/updateRedist",
                                        "/updateStrategy=Ready"}));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION,
                        "The updater was successfully launched in the ready strategy."));
}

TEST_F(QuitTest, WithAnUpdateReadyACopyChangedAfterSigningIsNotStarted)
{
    // The last byte of the copy changes after it was signed; the script would still run.
    std::string script = readFile(updaterCopy());
    ASSERT_EQ(script.back(), '\n');
    // A space in place of the final line end keeps the length and leaves a script the shell can
    // still run. If it does not run, that is because of the signature and not because the script
    // is broken.
    script.back() = ' ';
    // Rewriting the existing file keeps its permissions, so the copy remains executable.
    std::ofstream(updaterCopy(), std::ios::binary | std::ios::trunc) << script;

    auto& app = start(gameArguments());
    emit app.updateScheduler().updateAvailable();
    // The update still counts as ready, because the copy's signature is checked when the updater
    // is about to be started and not when the update is announced.
    ASSERT_TRUE(runUntil([&] { return app.isUpdateReady(); }, std::chrono::seconds(1)));
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    EXPECT_EQ(app.exec(), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(updaterRuns(), 0);
    EXPECT_FALSE(fs::exists(recordingFile()));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_ERROR,
                        "Could not run updater immediately! The updater '" + updaterCopy().string() +
                            "' is not started: its signature does not verify (error 0x80096010)."))
        << capture.dump();
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION,
                        "The updater failed to be launched in the ready strategy."));
}

TEST_F(QuitTest, AnUpdateFoundInTheBackgroundIsAppliedAtQuit)
{
    // The launcher folder's updater prefetches; its prefetched copy finds an update in the
    // background and applies it at quit. Each run notes which copy ran in which strategy.
    const fs::path strategies = recordingFile().string() + ".strategies";
    // Builds a script that notes its copy's name and the strategy, then does the rest given.
    // Called with "/updateStrategy=BackgroundPrefetch", the launcher folder's copy writes
    // "launcher BackgroundPrefetch", the prefix being cut off by the shell.
    const auto script = [&](const std::string& copy, const std::string& rest) {
        return "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /updateStrategy=*) echo \"" + copy +
               " ${a#/updateStrategy=}\" >> '" + strategies.string() + "';; esac; done\n" + rest;
    };
    writeUpdater(fs::path(orv::launcher::launcherDataDirectory().toStdString()) / "ORVupdater.exe",
                 script("launcher", "exit 0\n"));
    // In the background strategy the copy ends with exit code 1, which the launcher takes as an
    // update found. In other strategies it becomes the recorder, so only the run at quit leaves a
    // recording.
    writeUpdater(updaterCopy(), script("prefetched", "case \"$*\" in *BackgroundNormal*) exit 1;; esac\nexec '" +
                                                         testing_support::recorderPath() + "' \"$@\"\n"));

    holvex::scheduling::SleepController sleepController;
    auto settings = testSettings();
    settings.updateScheduler = [&sleepController](orv::launcher::TickTimePoint lastCheck) {
        auto system = holvex::updater_metadata::UpdateSchedulerSystem::real();
        // The answer is fixed, so that the checks do not depend on the network of the machine
        // running the test.
        system.networkAdapterAvailable = [] { return true; };
        return std::make_unique<orv::launcher_application::LauncherUpdateScheduler>(
            std::make_unique<orv::launcher_application::internals::LauncherUpdateParameters>(),
            std::make_unique<holvex::process_launching::ProcessLauncher>(), lastCheck, sleepController,
            [] { return true; }, system);
    };
    auto& app = start(gameArguments(), std::move(settings));
    // What exec does once it holds the locks; never checked before, the first check is due a
    // second after the start.
    app.updateScheduler().start();
    // Two updater runs have to finish before this holds, first the prefetch and then the
    // background check, hence the long limit.
    ASSERT_TRUE(runUntil([&] { return app.isUpdateReady(); }, std::chrono::seconds(20))) << capture.dump();
    app.launcherSettings().commit();
    EXPECT_TRUE(iniValue(application.get(), launcherIni(), "lastUpdateCheck").isValid());
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    EXPECT_EQ(app.exec(), 0);

    const auto recording = testing_support::expectRecording(recordingFile());
    EXPECT_NE(std::find(recording.arguments.begin(), recording.arguments.end(), "/updateStrategy=Ready"),
              recording.arguments.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The whole file is compared, which fixes the order of the three runs and shows that none was
    // repeated.
    EXPECT_EQ(readFile(strategies), "launcher BackgroundPrefetch\nprefetched BackgroundNormal\nprefetched Ready\n");
    // The scheduler inside the application uses the sleep controller, a local of this test. The
    // application belongs to the fixture and would outlive it, so it has to be stopped here.
    stop();
}

TEST_F(QuitTest, WithoutAnUpdateNoUpdaterIsStarted)
{
    auto& app = start(gameArguments());
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    EXPECT_EQ(app.exec(), 0);
    // This line shows that the check was made and found nothing, unlike the next test, where the
    // check is skipped and the line must be missing.
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_DEBUG, "Checking if the updater is ready."));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION, "No update is ready to be applied."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(updaterRuns(), 0);
}

TEST_F(QuitTest, WithAnotherInstanceDetectedNoUpdaterIsStarted)
{
    auto& app = start(gameArguments());
    // With an update announced, the other instance is the only reason left for not starting the
    // updater.
    emit app.updateScheduler().updateAvailable();
    // Another launcher holding the locks of this user.
    const pid_t other = startOlderInstance();
    ASSERT_GT(other, 0);

    // Called directly because exec would first ask the other instance to quit, and then there
    // would be none left to detect.
    app.runUpdater();
    // Ended before the checks, so the process is gone whatever they find.
    endOlderInstance(other);

    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION,
                        "Detected another running instance. Skipping checking if an update is ready."));
    EXPECT_FALSE(hasLine(capture, Poco::Message::PRIO_DEBUG, "Checking if the updater is ready."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(updaterRuns(), 0);
}

TEST_F(QuitTest, AShutdownRequestOfANewerInstanceQuitsWithoutTheUpdater)
{
    auto& app = start(gameArguments());
    emit app.updateScheduler().updateAvailable();
    // Both live outside the callback, as the connection must last while the request travels and
    // the loop winds down.
    std::unique_ptr<orv::launcher_application::SingleInstanceClient> client;
    std::unique_ptr<OrvSingleInstanceReplica> replica;
    // The newer instance is played by this same process: a client connects to the launcher's own
    // channel from within its loop and asks it to shut down. An update was announced above, so the
    // request has to win over it.
    QTimer::singleShot(0, &app, [&] {
        client = std::make_unique<orv::launcher_application::SingleInstanceClient>(
            orv::launcher_application::singleInstanceChannelAddress());
        replica.reset(client->node().acquire<OrvSingleInstanceReplica>());
        ASSERT_TRUE(replica->waitForSource(30000));
        replica->shutdown();
    });
    QTimer guard;
    guard.setSingleShot(true);
    // Turns a request that never arrives into a failure after ten seconds; otherwise exec would
    // not return.
    QObject::connect(&guard, &QTimer::timeout, &app, [] { ADD_FAILURE() << "no shutdown"; QCoreApplication::quit(); });
    guard.start(10000);

    EXPECT_EQ(app.exec(), 0);

    EXPECT_FALSE(app.runsUpdaterAtQuit());
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION, "Received a shutdown command from another instance."));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_DEBUG, "Immediate shutdown requested."));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION, "Self-updates disabled, skipping."));
    EXPECT_FALSE(hasLine(capture, Poco::Message::PRIO_DEBUG, "Checking if the updater is ready."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(updaterRuns(), 0);
    // The replica was acquired from the client's node, so it is released before the client.
    replica.reset();
    client.reset();

    // The locks are gone with the loop: a next launcher of this process takes over without a
    // hand-over.
    stop();
    capture.clear();
    auto& next = start(gameArguments());
    QTimer::singleShot(0, &next, &QCoreApplication::quit);
    EXPECT_EQ(next.exec(), 0);
    EXPECT_FALSE(hasLine(capture, Poco::Message::PRIO_INFORMATION, "Another instance is running."));
}

TEST_F(ApplicationTest, ExecAsksAnOlderInstanceToQuitAndTakesOver)
{
    const pid_t older = startOlderInstance();
    ASSERT_GT(older, 0);
    auto& app = start(gameArguments());
    // The hand-over's own waits run events too: quit only once this launcher has published its
    // channel (a quit inside the hand-over would end those waits). The older one gave up its locks
    // by then; its process may still be ending on a loaded machine.
    bool olderGoneAtLoopStart = false;
    int olderStatus = -1;
    // Looks every 20 ms whether the hand-over is done. The log line is used as the sign because
    // the application logs it when its channel is up.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (capture.contains("Single instance remoting is enabled.")) {
            // Stopped first so the callback cannot run again: a second waitpid on a process
            // already collected would fail.
            poll.stop();
            // Once waitpid returns the process number, the child is collected and its exit status
            // is kept for the check below. WNOHANG makes each look return at once.
            olderGoneAtLoopStart = testing_support::waitUntil(
                [&] { return ::waitpid(older, &olderStatus, WNOHANG) == older; }, std::chrono::seconds(20));
            QCoreApplication::quit();
        }
    });
    poll.start(20);

    EXPECT_EQ(app.exec(), 0);

    // Needed only when the wait above did not collect the process. After it did, the number no
    // longer belongs to the older instance.
    if (!olderGoneAtLoopStart) {
        endOlderInstance(older);
    }
    ASSERT_TRUE(olderGoneAtLoopStart) << "the older instance had not ended when this one published its channel";
    // A normal exit with status 0 shows that the older instance ended by itself and was not
    // killed.
    EXPECT_TRUE(WIFEXITED(olderStatus) && WEXITSTATUS(olderStatus) == 0) << olderStatus;
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION, "Another instance is running."));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION, "Requesting the other instance to shutdown."));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_INFORMATION,
                        "The other instance has shutdown, continuing with start-up."));
    EXPECT_TRUE(hasLine(capture, Poco::Message::PRIO_DEBUG, "Single instance remoting is enabled."));
}

TEST_F(ApplicationTest, AHeadlessLaunchWaitsUntilTheHandOverIsDone)
{
    // The hand-over's waits run events, the zero-delay shot of the headless launch among them.
    const pid_t older = startOlderInstance();
    ASSERT_GT(older, 0);
    auto& app = start(gameArguments() + QStringList{"--launcher-headless"});
    QTimer poll;
    // The loop is left as soon as the launch line appears, too early or not; the order of the two
    // lines is judged after exec has returned.
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (capture.contains("Headless launch detected, proceeding to launch the game.")) {
            QCoreApplication::quit();
        }
    });
    poll.start(20);

    EXPECT_EQ(app.exec(), 0);
    endOlderInstance(older);

    expectInformationInOrder(capture, "The other instance has shutdown, continuing with start-up.",
                             "Headless launch detected, proceeding to launch the game.");
}

TEST_F(ApplicationTest, APlayRequestDuringTheHandOverWaitsForItAndTheLauncherStillQuits)
{
    const pid_t older = startOlderInstance();
    ASSERT_GT(older, 0);
    auto& app = start(gameArguments() + QStringList{"--launcher-quit-delay", "0"});
    // The page asks to play while the hand-over's waits run events.
    QTimer::singleShot(0, &app, [&app] { app.onLaunchInitialGame(orv::configuration::EditionName("default")); });
    // The launcher is expected to quit by itself once the game has started, as the quit delay is
    // 0. The guard turns a launcher that stays into a failure.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &app, [] { ADD_FAILURE() << "the launcher did not quit"; QCoreApplication::quit(); });
    guard.start(20000);

    EXPECT_EQ(app.exec(), 0);
    endOlderInstance(older);

    expectInformationInOrder(capture, "The other instance has shutdown, continuing with start-up.",
                             "Requested to launch the game.");
    // The request was only held back during the hand-over, not dropped: the game really ran.
    EXPECT_TRUE(fs::exists(recordingFile()));
}

/// The quit delay bounds the wait for queued problem reports; the clock is the application's.
TEST_F(ApplicationTest, TheProblemReportWaitEndsAfterTheQuitDelayOrWaitsWithoutLimitForZero)
{
    const auto sender = holvex::problem_reports::ProblemReportSender::instance();
    for (const int quitDelay : {5, 0}) {
        SCOPED_TRACE(quitDelay);
        testing_support::ManualClock clock;
        auto settings = testSettings();
        // The application gets a pointer to a clock local to this pass, so it has to be stopped
        // before the pass ends.
        settings.clock = &clock;
        auto& app = start(gameArguments() + QStringList{"--launcher-quit-delay", QString::number(quitDelay)},
                          std::move(settings));
        // The start-up's upload fails here and builds its error report on its own thread, holding
        // the stack-trace lock that the wait's own time-out error needs; the first report of the
        // process also loads every module's symbols. Both are done before the wait is timed.
        static_cast<void>(holvex::error_handling::TracedError("symbols loaded").what());
        // The count of running operations is read under the executor's lock.
        ASSERT_TRUE(runUntil([&app] {
            const auto lock = app.metricsManager().executor().lock();
            return app.metricsManager().executor().runningOperationCount() == 0;
        }));
        capture.clear();
        // Held only now, after the start-up's upload is done, so the report sent next is what
        // stays pending.
        machine.server().holdResponses();
        // The delay is part of the subtype, so the second pass sends a report of another kind and
        // the throttle lets it through.
        ASSERT_TRUE(sender->send<TestReport>("quit_delay_" + std::to_string(quitDelay)));
        ASSERT_GT(sender->pendingReportCount(), 0u);

        // Meanwhile an hour passes on the application's clock, then the report's answer comes:
        // with a quit delay once the wait returned (or after a minute, when it wrongly waits on),
        // without one half a second later.
        const bool timedOut = quitDelay != 0;
        std::atomic<bool> released{false};
        std::atomic<bool> returned{false};
        // The 250 ms let the wait below begin before the clock jumps. With a delay of 5, the hour
        // exceeds it and the wait must return while the answer is still held. With 0, the
        // condition stays false, so the answer is released after the full 500 ms and only that may
        // end the wait.
        std::thread helper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            clock.advance(std::chrono::hours(1));
            testing_support::waitUntil([&] { return timedOut && returned; },
                                       timedOut ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(500));
            // Set before the answer goes out, so a wait that ends because of the answer is certain
            // to find the flag set.
            released = true;
            machine.server().releaseResponses();
        });
        app.waitForProblemReports();
        // Read before the helper is told of the return. In the other order the helper could
        // release the answer in between, and a correct time-out would look like a wait that went
        // on.
        const bool releasedBeforeReturn = released;
        returned = true;
        helper.join();

        EXPECT_EQ(releasedBeforeReturn, !timedOut);
        EXPECT_EQ(hasLine(capture, Poco::Message::PRIO_WARNING,
                          "ORVlauncher will be closed without sending all the queued problem reports due to "
                          "timeout."),
                  timedOut);
        // The held report is answered by now; letting it leave the queue keeps it out of the next
        // pass.
        runUntil([&] { return sender->pendingReportCount() == 0; });
        stop();
    }
}

TEST(TimeScaleTest, TheFactorIsAWholeNumberOfAtLeastOne)
{
    // The whole text has to be digits: a sign, a leading space or a trailing letter gives 1, as
    // does an unset variable. The largest factor taken is 2147483647; one more falls back to 1 and
    // is not cut to the limit.
    const struct {
        const char* text;
        std::int64_t factor;
    } cases[] = {{nullptr, 1}, {"", 1},      {"abc", 1},  {"0", 1}, {"-4", 1}, {"+4", 1},   {"4x", 1},
                 {" 4", 1},    {"1", 1},     {"60", 60},  {"2147483647", 2147483647}, {"2147483648", 1},
                 {"99999999999999999999999", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "<unset>" : c.text);
        EXPECT_EQ(orv::launcher::parseTimeScale(c.text), c.factor);
    }
}

} // namespace
} // namespace application_test
