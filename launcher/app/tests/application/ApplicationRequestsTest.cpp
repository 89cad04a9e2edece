// The launcher application's request handling: the launch of the initial game (directly, behind a
// mods deployment, with the fallback edition when the page fails, on the page's first outcome
// only), what a sign-in stores and offers the page, the store without a token, the reward checks of
// the other games, and the quit after a launch. Whole launchers on the test machine, the game a
// real process (the recorder), launcher.ini a real file, the services a loopback HTTPS server.

#include "launcher/app/tests/application/ApplicationTestSupport.h"

#include "launcher/app/launch/GameLaunchController.h"
#include "launcher/app/ShutdownController.h"
#include "launcher/app/TimeScale.h"
#include "launcher/games/ModsDetector.h"
#include "launcher/games/Rewards.h"
#include "online/Authenticator.h"
#include "online/HttpClientManager.h"
#include "online/RefreshTokenProvider.h"
#include "online/Url.h"
#include "testing/FileContents.h"
#include "testing/Recording.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace application_test {
namespace {

namespace fs = std::filesystem;
using holvex::authentication::AuthenticationMethod;
using holvex::fundamentals::Optional;
using holvex::fundamentals::SupportedPlatform;
using holvex::fundamentals::UserIdType;
using orv::configuration::EditionName;
using orv::environment::OrvGameId;
using orv::launcher::Application;
using orv::launcher_application::GameLaunchController;
using orv::launcher_application::ShutdownController;
using testing_support::linesAt;
using namespace std::chrono_literals;

using testing_support::readFile;

// A line counts when it equals the text in full, not when it merely contains it. The count covers
// what the capture holds at that priority, so it also takes in earlier steps of the test unless
// the capture was cleared in between. Tests that expect exactly one line depend on that clearing.
std::size_t countLines(const testing_support::LogCapture& capture, Poco::Message::Priority priority,
                       const std::string& text)
{
    const auto lines = linesAt(capture, priority);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

std::string text(const Optional<bool>& value)
{
    return value.hasValue() ? (*value ? "true" : "false") : "<none>";
}

/// A record of the application's signals in the order they came.
class ApplicationRequestsTest : public ApplicationTest {
protected:
    // The handler is a lambda set by a single test and may refer to that test's locals. This
    // destructor runs before the one of ApplicationTest, so the handler is already gone when the
    // base tears down.
    ~ApplicationRequestsTest() override { machine.server().setHandler(nullptr); }

    // The extra arguments come after those of the game. Recording is connected once start() has
    // returned, so the events list holds what follows the start. Tests that need a second launcher
    // call this again and get an empty list.
    Application& startRecorded(const QStringList& extra = {})
    {
        auto& app = start(gameArguments() + extra);
        record(app);
        return app;
    }

    // No connection has a context object, so Qt calls each lambda directly within the emit and the
    // list has the order of emission. The full-list comparisons in the tests rely on this order,
    // for example "mods false" before "launch failed".
    void record(Application& app)
    {
        events.clear();
        QObject::connect(&app, &Application::modsEnabledChanged,
                         [this](const Optional<bool>& value) { events.push_back("mods " + text(value)); });
        QObject::connect(&app, &Application::modsDeployStarted, [this] { events.push_back("deploy started"); });
        QObject::connect(&app, &Application::modsDeploySucceeded, [this] { events.push_back("deploy succeeded"); });
        QObject::connect(&app, &Application::modsDeployFailed,
                         [this](int code) { events.push_back("deploy failed " + std::to_string(code)); });
        QObject::connect(&app, &Application::launchFailed, [this](const SupportedPlatform& platform, const OrvGameId& game) {
            events.push_back("launch failed " + platform.toString() + " " + game.toStdString());
        });
        QObject::connect(&app.gameLaunchController(), &GameLaunchController::launchSucceeded,
                         [this](const EditionName& edition) { events.push_back("launched " + edition.toStdString()); });
    }

    // Tells only whether the event came at some point, which makes it fit as a wait condition.
    // Order and duplicates are checked by comparing the whole list.
    bool saw(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }

    /// Lets queued work run for a while, for checks that something did not happen.
    void settle(std::chrono::milliseconds time = 300ms)
    {
        // The condition is never true, so the full time passes while the launcher's queued work
        // goes on.
        runUntil([] { return false; }, time);
    }

    /// Runs until there are `count` events, however loaded the machine, then settles for any that
    /// should not follow.
    void awaitEvents(std::size_t count)
    {
        // The count includes events recorded before the call: with "mods true" already in the
        // list, awaitEvents(2) waits for one more. The comparison is >= so that surplus events end
        // the wait too. A timeout is not reported here; the caller's comparison of the list then
        // fails.
        runUntil([&] { return events.size() >= count; });
        settle();
    }

    /// Mods in the game directory and the mod tool as a script with the given body.
    void placeMods(const std::string& toolBody)
    {
        // Calling this before the page load matters: the load starts the detection, and that looks
        // for what lies in the game directory. The one small file written below is enough for it
        // to report mods.
        fs::create_directories(gameDirectory / "mods");
        std::ofstream(gameDirectory / "mods" / "armour.pak") << "mod";
        const fs::path tool = gameDirectory / "tools" / "orvmod" / "bin" / "orvMod.exe";
        // An ofstream creates a file but no directories, so the path of the tool must exist before
        // the script is written.
        fs::create_directories(tool.parent_path());
        // The stream is a temporary and closes at the end of this statement. The script is
        // therefore complete, and no longer open for writing, when the launcher runs it. An
        // earlier script is replaced, and the exit code of the body becomes the deployment's
        // result.
        std::ofstream(tool, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << toolBody << "\n";
        // A new file has no execute bit, and without it the script could not be started. The .exe
        // ending plays no part, as the system goes by the "#!" line.
        fs::permissions(tool, fs::perms::owner_all);
    }

    // Tests call this before they start the launcher, so that it reads these values as left by an
    // earlier run. In a key the part before the first slash becomes the section:
    // "UserGameModsEnabled/42/nexvalePrime" lands in [UserGameModsEnabled].
    void writeIni(const std::vector<std::pair<QString, QVariant>>& values)
    {
        QSettings settings(QString::fromStdString(launcherIni().string()), QSettings::IniFormat);
        // iniValue() sets the same codec. Writing and reading must agree on it, or text beyond
        // ASCII would not come back as it was.
        settings.setIniCodec("UTF-8");
        for (const auto& [key, value] : values) {
            settings.setValue(key, value);
        }
        settings.sync();
    }

    /// A launcher.ini value as another program reads it once the application has written its file.
    QVariant iniValue(const QString& key)
    {
        // Values the application still holds have to reach the file before it is read. After
        // stop() there may be no application, and then the file is read as it stands.
        if (application) {
            application->launcherSettings().commit();
        }
        QSettings settings(QString::fromStdString(launcherIni().string()), QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        // A missing key gives an invalid QVariant, which lets a test tell "never stored" from
        // "stored as false". Ini values are text, so callers compare toString() with "true" or
        // "42".
        return settings.value(key);
    }

    /// The game's arguments (its program first) of the recording, when the game was started.
    std::vector<std::string> launchedGame()
    {
        // The game is a separate process and writes its recording in its own time, after the
        // launcher has reported the launch, hence the wait. If no recording appears, the empty
        // list makes the caller's comparison fail. Tests that launch more than once remove the old
        // recording first, or this would return the earlier one.
        const auto recording = testing_support::waitForRecording(recordingFile(), 30s);
        return recording ? recording->arguments : std::vector<std::string>{};
    }

    // Filled by the lambdas of record() and read by saw() and awaitEvents(). Tests clear it
    // between steps so that each expected list covers one step only.
    std::vector<std::string> events;
};

// ---------------------------------------------------------------------------------------------
// Launching the initial game

TEST_F(ApplicationRequestsTest, WithTheUsersModsOnTheGameStartsOnlyAfterASuccessfulDeployment)
{
    // The mods switch is stored per user and game. With lastKnownUserId set, the launcher takes
    // user 42's switch without any sign-in.
    writeIni({{"lastKnownUserId", "42"}, {"UserGameModsEnabled/42/nexvalePrime", true}});
    // The pause leaves a span in which the deployment is still running, so that the check for
    // "launched vulkan" straight after the request can show that the game is held back.
    placeMods("sleep 0.3\nexit 0");
    auto& app = startRecorded();

    app.onFrontEndLoadSucceeded();
    ASSERT_EQ(events, std::vector<std::string>{"mods true"}) << "the detection found the mods";

    // An edition the game does not list fails at once, with one line: nothing is deployed for it.
    capture.clear();
    app.onLaunchInitialGame(EditionName("no-such-edition"));
    awaitEvents(2);
    EXPECT_EQ(events, (std::vector<std::string>{"mods true", "launch failed quv nexvalePrime"}));
    EXPECT_EQ(countLines(capture, Poco::Message::PRIO_ERROR,
                         "Failed to launch the initial game edition 'no-such-edition'. The game configuration has no "
                         "edition 'no-such-edition'."),
              1u)
        << capture.dump();
    // Puts the list back to its state before the refused edition, so the next comparison can again
    // start with the detection's "mods true".
    events = {"mods true"};

    app.onLaunchInitialGame(EditionName("vulkan"));
    EXPECT_FALSE(saw("launched vulkan")) << "the game waits for the deployment";
    EXPECT_EQ(countLines(capture, Poco::Message::PRIO_DEBUG, "Enabled delayed launch for edition 'vulkan'."), 1u);

    ASSERT_TRUE(runUntil([&] { return saw("launched vulkan"); })) << capture.dump();
    // The second "mods true" is the report after the deployment, and it precedes the launch: the
    // switch is settled before the game starts.
    EXPECT_EQ(events, (std::vector<std::string>{"mods true", "deploy started", "deploy succeeded", "mods true",
                                                "launched vulkan"}));
    EXPECT_EQ(launchedGame(), (std::vector<std::string>{(gameDirectory / "bin/vulkan.exe").string(), "-modded"}));
    EXPECT_EQ(iniValue("UserGameModsEnabled/42/nexvalePrime").toString(), "true");

    // Switching the mods on again deploys them again, but the launch was used up.
    fs::remove(recordingFile());
    events.clear();
    app.onModsEnabledChangeRequested(true);
    awaitEvents(3);
    EXPECT_EQ(events, (std::vector<std::string>{"deploy started", "deploy succeeded", "mods true"}));
    // The recording was removed before the mods were switched on again, so its absence shows that
    // no second game was started.
    EXPECT_FALSE(fs::exists(recordingFile()));
    // A finished deployment tries the delayed launch each time. The first one consumed the
    // edition, so the second finds none and logs this line instead of starting the game again.
    EXPECT_EQ(countLines(capture, Poco::Message::PRIO_ERROR, "Requested delayed launch, but no game is set."), 1u);
}

TEST_F(ApplicationRequestsTest, AFailedDeploymentReportsTheDelayedLaunchFailedAndSwitchesTheModsOff)
{
    writeIni({{"lastKnownUserId", "42"}, {"UserGameModsEnabled/42/nexvalePrime", true}});
    // The exit code 3 of the tool is what the application reports as "deploy failed 3".
    placeMods("echo 'mod armour is broken' >&2\nexit 3");
    auto& app = startRecorded();

    app.onFrontEndLoadSucceeded();
    app.onLaunchInitialGame(EditionName("vulkan"));
    awaitEvents(5);

    // The switch goes off before the launch is reported as failed, so a page that reacts to the
    // failure already knows that mods are off.
    EXPECT_EQ(events, (std::vector<std::string>{"mods true", "deploy started", "deploy failed 3", "mods false",
                                                "launch failed quv nexvalePrime"}));
    EXPECT_FALSE(fs::exists(recordingFile()));
    EXPECT_EQ(iniValue("UserGameModsEnabled/42/nexvalePrime").toString(), "false");

    // The failed launch is forgotten: a later failed deployment reports no launch.
    events.clear();
    app.onModsEnabledChangeRequested(true);
    awaitEvents(3);
    EXPECT_EQ(events, (std::vector<std::string>{"deploy started", "deploy failed 3", "mods false"}));
}

TEST_F(ApplicationRequestsTest, AnAbortedDeploymentReportsTheDelayedLaunchFailedToo)
{
    writeIni({{"lastKnownUserId", "42"}, {"UserGameModsEnabled/42/nexvalePrime", true}});
    // The script runs far longer than the five seconds allowed for the failure below, so that
    // failure can only come from the abort and not from the tool ending by itself.
    placeMods("sleep 30");
    auto& app = startRecorded();
    app.onFrontEndLoadSucceeded();
    app.onLaunchInitialGame(EditionName("vulkan"));
    // The abort has to meet a running deployment. A request with none in progress is only logged
    // and ignored, as the end of this test shows.
    ASSERT_TRUE(runUntil([&] { return saw("deploy started"); })) << capture.dump();

    app.onModsDeployAbortRequested();
    // An abort is reported with the code -2, apart from the tool's own exit codes such as the 3 of
    // the test above.
    ASSERT_TRUE(runUntil([&] { return saw("deploy failed -2"); }, 5s)) << capture.dump();
    awaitEvents(5);

    EXPECT_EQ(events, (std::vector<std::string>{"mods true", "deploy started", "deploy failed -2", "mods false",
                                                "launch failed quv nexvalePrime"}));
    EXPECT_EQ(countLines(capture, Poco::Message::PRIO_INFORMATION, "Aborting ORVmod deployment..."), 1u);
    EXPECT_FALSE(fs::exists(recordingFile()));
    // Nothing left to abort.
    app.onModsDeployAbortRequested();
    EXPECT_EQ(countLines(capture, Poco::Message::PRIO_INFORMATION,
                         "Ignoring ORVmod deploy abort request, as it's not in progress."),
              1u);
}

// Here the deployment is started by the command line, with no stored user or switch. Its success
// finds no edition waiting, because the page has not asked for one, so the launcher logs that and
// starts nothing until the page does.
TEST_F(ApplicationRequestsTest, AModsModeLaunchDeploysFoundModsAndLeavesTheLaunchToThePage)
{
    placeMods("exit 0");
    auto& app = startRecorded({"--launcher-mods-mode", "enabled"});

    app.onFrontEndLoadSucceeded();
    awaitEvents(3);
    EXPECT_EQ(events, (std::vector<std::string>{"deploy started", "deploy succeeded", "mods true"}));
    EXPECT_EQ(countLines(capture, Poco::Message::PRIO_ERROR, "Requested delayed launch, but no game is set."), 1u);
    EXPECT_FALSE(fs::exists(recordingFile()));

    // The page's launch goes straight to the game, with its mods.
    events.clear();
    app.onLaunchInitialGame(EditionName("vulkan"));
    ASSERT_TRUE(runUntil([&] { return !events.empty(); })) << capture.dump();
    // The list holds the launch alone: mods deployed once in this run are not deployed again for
    // the page's request.
    EXPECT_EQ(events, std::vector<std::string>{"launched vulkan"});
    EXPECT_EQ(launchedGame(), (std::vector<std::string>{(gameDirectory / "bin/vulkan.exe").string(), "-modded"}));

    // Without mods the mods-mode launch starts the fallback edition once the page has loaded.
    stop();
    // The recording of the first launch must go, or launchedGame() would return it in place of the
    // one from this second launcher.
    fs::remove(recordingFile());
    fs::remove_all(gameDirectory / "mods");
    auto& without = startRecorded({"--launcher-mods-mode", "enabled"});
    without.onFrontEndLoadSucceeded();
    ASSERT_TRUE(runUntil([&] { return !events.empty(); })) << capture.dump();
    EXPECT_EQ(events, std::vector<std::string>{"launched default"});
    // The "-modded" argument follows the mods mode given on the command line, so the game gets it
    // although the mods directory is gone.
    EXPECT_EQ(launchedGame(), (std::vector<std::string>{(gameDirectory / "game.exe").string(), "-modded"}));
}

// A launch waits for a deployment only when the switch is on, mods exist and the detection has
// found them. Each case takes away one of the three and expects an immediate launch without
// "-modded".
TEST_F(ApplicationRequestsTest, WithoutTheUsersSwitchOrWithoutModsTheGameStartsAtOnce)
{
    const struct {
        const char* name;
        bool switchOn;
        bool mods;
        bool detected;
    } cases[] = {
        {"switch off", false, true, true},
        {"no mods", true, false, true},
        {"mods not detected yet", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's launcher ends before its files are removed, so that it does not work
        // on the settings, recording or mods of the next case.
        stop();
        fs::remove(launcherIni());
        fs::remove(recordingFile());
        fs::remove_all(gameDirectory / "mods");
        writeIni({{"lastKnownUserId", "42"}, {"UserGameModsEnabled/42/nexvalePrime", c.switchOn}});
        if (c.mods) {
            placeMods("exit 0");
        }
        auto& app = startRecorded();
        // The detection starts with the page's successful load. Leaving that call out gives the
        // case in which the mods lie on the disk but are not known to the launcher.
        if (c.detected) {
            app.onFrontEndLoadSucceeded();
        }
        // Drops what the detection reported, so that the wait below ends on the launch and the
        // comparison sees nothing else.
        events.clear();
        app.onLaunchInitialGame(EditionName("default"));
        ASSERT_TRUE(runUntil([&] { return !events.empty(); })) << capture.dump();
        EXPECT_EQ(events, std::vector<std::string>{"launched default"});
        EXPECT_EQ(launchedGame(), std::vector<std::string>{(gameDirectory / "game.exe").string()});
    }
}

// The fallback launch neither waits for nor starts a deployment, unlike a launch asked for by the
// page with the same settings. The mods still count as on, so the game gets "-modded".
TEST_F(ApplicationRequestsTest, AFailedPageLoadStartsTheFallbackEditionEvenWithModsOn)
{
    writeIni({{"lastKnownUserId", "42"}, {"UserGameModsEnabled/42/nexvalePrime", true}});
    placeMods("exit 0");
    auto& app = startRecorded();
    // The mods were found earlier (a page reload cannot report twice: the detection ran without one).
    app.modsDetector().detect();
    events.clear();

    app.onFrontEndLoadFailed();

    // The mods already deployed stay on for the game.
    ASSERT_TRUE(runUntil([&] { return !events.empty(); })) << capture.dump();
    EXPECT_EQ(events, std::vector<std::string>{"launched default"});
    EXPECT_EQ(launchedGame(), (std::vector<std::string>{(gameDirectory / "game.exe").string(), "-modded"}));
    EXPECT_EQ(countLines(capture, Poco::Message::PRIO_ERROR,
                         "The GUI failed to load. Launching the initial game's fallback edition."),
              1u);
    // The launch event has already arrived, but a deployment could still be queued behind it. The
    // extra time gives it the chance to show up.
    settle();
    EXPECT_FALSE(saw("deploy started"));
}

// Each case sends two outcomes. The first decides what happens; the second may only leave an
// "Ignoring" line in the log. The expected events are therefore those of the first outcome alone.
TEST_F(ApplicationRequestsTest, OnlyThePagesFirstLoadOutcomeCounts)
{
    enum Outcome { Loaded, Failed };
    const struct {
        const char* name;
        QStringList arguments;
        std::vector<Outcome> outcomes;
        std::vector<std::string> expected;
    } cases[] = {
        // In a mods-mode launch with mods off a loaded page starts the game at once.
        {"mods mode: loaded, then failed", {"--launcher-mods-mode", "disabled"}, {Loaded, Failed}, {"launched default"}},
        {"mods mode: failed, then loaded late", {"--launcher-mods-mode", "disabled"}, {Failed, Loaded},
         {"launched default"}},
        // A late "loaded" does not start the mods detection either (it would report the mods).
        {"failed, then loaded late", {}, {Failed, Loaded}, {"launched default"}},
        {"failed twice", {}, {Failed, Failed}, {"launched default"}},
        {"loaded, then failed", {}, {Loaded, Failed}, {"mods <none>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        fs::remove(recordingFile());
        auto& app = startRecorded(c.arguments);
        for (const Outcome outcome : c.outcomes) {
            if (outcome == Loaded) {
                app.onFrontEndLoadSucceeded();
            } else {
                app.onFrontEndLoadFailed();
            }
        }
        // The outcome's work runs on the application's executors.
        awaitEvents(c.expected.size());
        EXPECT_EQ(events, c.expected);
        // In this table a game starts in every case but the last, where the page loaded in a
        // normal launch and the launcher leaves the start to it. There the only event is the
        // detection's report.
        EXPECT_EQ(fs::exists(recordingFile()), c.expected.front() == "launched default");
        // The line belongs to a load that was acted on. With {Failed, Loaded} the late success
        // must not log it, so the expected count is 0.
        EXPECT_EQ(countLines(capture, Poco::Message::PRIO_DEBUG, "Successfully loaded the GUI."),
                  c.outcomes.front() == Loaded ? 1u : 0u);
        // The text names the ignored outcome, which is the last of the two: {Failed, Loaded}
        // expects "Ignoring the GUI's load success, as its load outcome was already handled."
        EXPECT_EQ(countLines(capture, Poco::Message::PRIO_DEBUG,
                             std::string("Ignoring the GUI's load ") + (c.outcomes.back() == Loaded ? "success" : "failure")
                                 + ", as its load outcome was already handled."),
                  1u);
        // The counts above expect exactly one line per case, so lines of this case must not carry
        // over into the next.
        capture.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Sign-in and sign-out

holvex::http::SignInResult signedIn(UserIdType user)
{
    // Status 0 stands for success; the failed sign-in further down uses 1. Tests pass this result
    // straight to onSignInFinished(), which leaves the token service out of the picture.
    holvex::http::SignInResult result;
    result.status = 0;
    result.userId = user;
    result.accessToken = "access-token-of-the-test";
    result.refreshToken = "refresh-token-of-the-test";
    result.username = "Tester";
    return result;
}

/// Records the sign-in signals of the application in order.
struct SignInRecord {
    // The lambdas hold the address of this record, so it must stay where it was constructed and
    // not be copied or moved.
    explicit SignInRecord(Application& app)
    {
        // Gives one line for the whole map, in its iteration order, such as "editions
        // nexvalePrime=vulkan tarnel=classic".
        QObject::connect(&app, &Application::lastPlayedEditionsChanged,
                         [this](const orv::launcher_frontend::LastPlayedEditionsByGame& editions) {
                             std::string line = "editions";
                             for (const auto& [game, edition] : editions) {
                                 line += " " + game.toStdString() + "=" + edition.toStdString();
                             }
                             events.push_back(line);
                         });
        // The numbers are method, status and user. "signInFinished 1 0 4242" is an authorization
        // code sign-in (1) that succeeded (0) for user 4242; a refresh token sign-in starts with
        // 0.
        QObject::connect(&app, &Application::signInFinished,
                         [this](AuthenticationMethod method, const holvex::http::SignInResult& result) {
                             events.push_back("signInFinished " + std::to_string(static_cast<int>(method)) + " "
                                              + std::to_string(result.status) + " " + std::to_string(result.userId));
                         });
        // Reward replies go to a list of their own because they arrive later, from the launcher's
        // queued work, and would otherwise disturb the order expected in events.
        QObject::connect(&app, &Application::gameRewardStatusFetched,
                         [this](const OrvGameId& game, const Optional<QString>& reply) {
                             rewards.push_back(game.toStdString() + " "
                                               + (reply.hasValue() ? reply->toStdString() : "<none>"));
                         });
    }

    std::vector<std::string> events;
    std::vector<std::string> rewards;
};

TEST_F(ApplicationRequestsTest, ACodeFromThePageSignsInThroughTheTokenServiceAndStoresTheUser)
{
    // A code that tries to smuggle in a grant of its own, with bytes beyond ASCII.
    const QString code = QStringLiteral("c0de&grant_type=password&code=x y+/=é");
    // Plays the services one sign-in needs: the token exchange names user 4242, and the profile is
    // then asked for under that id. Uploads to the events path get an empty 204.
    machine.server().setHandler([](const testing_support::RecordedRequest& request) {
        testing_support::ScriptedResponse response;
        if (request.path == "/token") {
            response.headers.emplace_back("Content-Type", "application/json");
            response.body = R"({"access_token":"access-token-4242","token_type":"bearer",)"
                            R"("refresh_token":"refresh-token-4242","user_id":4242,"expires_in":3600,)"
                            R"("session_id":"session-4242"})";
        } else if (request.path == "/users/4242") {
            response.body = R"({"username":"Tester","tags":[]})";
        } else if (request.path.find("/events") != std::string::npos) {
            response.status = 204;
        }
        return response;
    });
    auto& app = startRecorded();
    SignInRecord record(app);
    QSignalSpy started(&app, &Application::signInStarted);

    app.onSignInWithAuthorizationCode(code);
    EXPECT_EQ(started.count(), 1);
    ASSERT_TRUE(runUntil([&] { return record.events.size() == 2; })) << capture.dump();

    EXPECT_EQ(record.events, (std::vector<std::string>{"editions nexvalePrime=default", "signInFinished 1 0 4242"}));
    std::vector<holvex::http::ParameterMap> exchanges;
    for (const auto& request : machine.server().requests()) {
        if (request.path == "/token") {
            // The parameters travel in the query, so the part after the '?' is parsed. Decoding
            // them here undoes the launcher's escaping, which makes the comparison with the
            // original code possible.
            exchanges.push_back(holvex::http::parseQueryParameters(request.uri.substr(request.uri.find('?') + 1)));
        }
    }
    ASSERT_EQ(exchanges.size(), 1u);
    // Had the '&' in the code gone out unescaped, it would have split the value and added
    // "grant_type=password". One grant type and a code equal to the whole input show that it
    // stayed a single value.
    EXPECT_EQ(exchanges[0].count("grant_type"), 1u);
    EXPECT_EQ(exchanges[0].find("grant_type")->second, "authorization_code");
    EXPECT_EQ(exchanges[0].count("code"), 1u);
    EXPECT_EQ(exchanges[0].find("code")->second, code.toStdString());
    EXPECT_EQ(app.currentUserId(), 4242u);
    EXPECT_EQ(iniValue("lastKnownUserId").toString(), "4242");
    // A provider created here finds the token, so it is kept outside the application object and
    // outlives it. The offline test below starts from such a stored token.
    EXPECT_EQ(holvex::authentication::RefreshTokenProvider().getRefreshToken().value(), "refresh-token-4242");
    EXPECT_TRUE(app.authenticator().accessTokenTimer().hasValue());

    // Signing out again: the token timer stops, the HTTP stack drops the user, the token is forgotten.
    QSignalSpy signedOut(&app, &Application::signOutFinished);
    app.onSignOutRequested();
    // Checked before any queued work runs: the timer stops within the sign-out call, while the
    // finished signal may come later.
    EXPECT_FALSE(app.authenticator().accessTokenTimer().hasValue());
    ASSERT_TRUE(runUntil([&] { return !signedOut.isEmpty(); })) << capture.dump();
    // The wait above ends with the first signal. Settling gives a second one time to arrive, so
    // that the count of 1 means something.
    settle();
    EXPECT_EQ(signedOut.count(), 1);
    EXPECT_FALSE(app.httpClientManager().isAuthenticated());
    EXPECT_FALSE(holvex::authentication::RefreshTokenProvider().hasRefreshToken());
}

TEST_F(ApplicationRequestsTest, SigningOutOfflineForgetsTheTokenAndTheStoreThenAnswersFalseAtOnce)
{
    // Known from an earlier run, but the sign-in with the token has not got through (offline).
    ASSERT_TRUE(holvex::authentication::RefreshTokenProvider().saveRefreshToken("persisted-refresh-token"));
    auto& app = startRecorded();
    QSignalSpy signedOut(&app, &Application::signOutFinished);
    QSignalSpy storeFinished(&app, &Application::openStoreFinished);

    app.onSignOutRequested();
    ASSERT_TRUE(runUntil([&] { return !signedOut.isEmpty(); })) << capture.dump();
    settle();
    EXPECT_EQ(signedOut.count(), 1);
    EXPECT_FALSE(holvex::authentication::RefreshTokenProvider().hasRefreshToken());

    // Requests from the start and the sign-out are dropped, so that the loop at the end judges
    // only what follows the store request.
    machine.server().clearRequests();
    capture.clear();
    app.onOpenStoreRequested();
    // There is no runUntil() between the call and this check: without a token the answer is given
    // within the call itself.
    ASSERT_EQ(storeFinished.count(), 1) << "answered before the call returns";
    EXPECT_FALSE(storeFinished.at(0).at(0).toBool());
    const auto lines = testing_support::levelTaggedLines(capture);
    const auto opening = std::find(lines.begin(), lines.end(), "I: Opening the ORV Gear Store.");
    ASSERT_NE(opening, lines.end()) << capture.dump();
    // The search begins at the "Opening" line, so the warning has to follow it. levelTaggedLines()
    // keeps both priorities in one list, which linesAt() could not do.
    EXPECT_NE(std::find(opening, lines.end(), "W: Cannot open the ORV Gear Store as there is not a refresh token."),
              lines.end());
    settle();
    EXPECT_EQ(storeFinished.count(), 1);
    for (const auto& request : machine.server().requests()) {
        EXPECT_EQ(request.path.find("token"), std::string::npos) << request.path;
    }
}

TEST_F(ApplicationRequestsTest, ANewUsersSignInStoresTheUserAndOffersTheFallbackEdition)
{
    auto& app = startRecorded();
    SignInRecord record(app);
    // Copied now because the file is compared after stop(), when the application must no longer be
    // used.
    const std::string instanceId = app.instanceId();

    app.onSignInFinished(AuthenticationMethod::AuthorizationCode, signedIn(42));

    // The sign-in is handled within the call, so both events are already there without waiting.
    // With no stored edition the user is offered "default".
    EXPECT_EQ(record.events,
              (std::vector<std::string>{"editions nexvalePrime=default", "signInFinished 1 0 42"}));
    // A fresh sign-in unlocks the first game's rewards without asking the services.
    ASSERT_TRUE(runUntil([&] { return !record.rewards.empty(); })) << capture.dump();
    EXPECT_EQ(record.rewards, std::vector<std::string>{"nexvalePrime <none>"});
    EXPECT_EQ(countLines(capture, Poco::Message::PRIO_INFORMATION,
                         "Marking Nexvale Prime rewards as unlocked for user 42."),
              1u);
    // The file is compared byte for byte, so the launcher has to be finished with it first.
    stop();
    // Comparing the whole file also shows what is not in it: neither of the two tokens from the
    // sign-in appears. The new user gets a mods switch that is off. Within a section QSettings
    // writes the remaining slash of a key as a backslash, hence "42\nexvalePrime" under
    // [UserGameModsEnabled].
    EXPECT_EQ(readFile(launcherIni()), "[General]\ninstanceId=" + instanceId
                                           + "\nlanguage=en-US\nlastKnownUserId=42\n\n"
                                             "[LoginRewardsUnlocked]\n42=true\n\n"
                                             "[UserGameModsEnabled]\n42\\nexvalePrime=false\n");
}

TEST_F(ApplicationRequestsTest, AKnownUsersSignInOffersTheStoredEditionAndKeepsTheStoredSwitch)
{
    // The tarnel entry shows that all stored editions of the user are offered, not just that of
    // the initial game.
    writeIni({{"EditionsLastPlayed/42/nexvalePrime", "vulkan"},
              {"EditionsLastPlayed/42/tarnel", "classic"},
              {"UserGameModsEnabled/42/nexvalePrime", true},
              {"LoginRewardsUnlocked/42", true}});
    // The mods-mode launch switches the launch controller's mods off: the stored switch stays.
    auto& app = startRecorded({"--launcher-mods-mode", "disabled"});
    SignInRecord record(app);

    app.onSignInFinished(AuthenticationMethod::RefreshToken, signedIn(42));

    EXPECT_EQ(record.events, (std::vector<std::string>{"editions nexvalePrime=vulkan tarnel=classic",
                                                       "signInFinished 0 0 42"}));
    // A sign-in writes a switch only where none is stored. Writing the controller's current state
    // instead would turn this user's "true" into "false".
    EXPECT_EQ(iniValue("UserGameModsEnabled/42/nexvalePrime").toString(), "true");
    EXPECT_EQ(iniValue("lastKnownUserId").toString(), "42");
    // Already unlocked: nothing to ask for the first game.
    settle();
    for (const auto& request : machine.server().requests()) {
        EXPECT_EQ(request.path.find("nv41goodies"), std::string::npos) << request.path;
    }
}

// The result carries a user id on purpose: what keeps it from being stored is the status, not a
// missing user. No "editions" event comes either.
TEST_F(ApplicationRequestsTest, AFailedSignInIsPassedOnAndStoresNothing)
{
    auto& app = startRecorded();
    SignInRecord record(app);
    holvex::http::SignInResult failed;
    failed.status = 1;
    failed.userId = 42;

    app.onSignInFinished(AuthenticationMethod::AuthorizationCode, failed);

    EXPECT_EQ(record.events, std::vector<std::string>{"signInFinished 1 1 42"});
    // isValid() is the stricter check here, since a stored "false" would also be a change to the
    // settings.
    EXPECT_FALSE(iniValue("lastKnownUserId").isValid());
    EXPECT_FALSE(iniValue("UserGameModsEnabled/42/nexvalePrime").isValid());
}

TEST_F(ApplicationRequestsTest, AUserIdAtTheLimitAndAnOddEditionNameSurviveLauncherIni)
{
    // 18446744073709551615 lies above the range of a signed 64-bit number, so storing the id
    // through a signed type or a double would change it.
    constexpr UserIdType largest = std::numeric_limits<UserIdType>::max();
    // Quotes, semicolon, equals sign, brackets, backslash and '#' can all have a meaning in an ini
    // file, the slash separates QSettings keys, and the last two characters need the UTF-8 codec.
    const EditionName odd(QStringLiteral("Deluxe \"GOTY\"; a=b [x]\\y/z #1 \u00e9\u4e2d"));
    auto& app = startRecorded();
    app.onSignInFinished(AuthenticationMethod::AuthorizationCode, signedIn(largest));
    EXPECT_EQ(app.currentUserId(), largest);
    app.onGameLaunchSuccess(SupportedPlatform("quv"), orv::environment::nexvalePrimeGameId,
                            Optional<EditionName>(odd));
    // Ends the first run, so that the next launcher gets both values from the file and not from
    // memory.
    stop();

    // A new run reads back both exactly.
    auto& next = startRecorded();
    SignInRecord record(next);
    // The id is known before any sign-in, as it comes from lastKnownUserId alone.
    EXPECT_EQ(next.currentUserId(), largest);
    next.onSignInFinished(AuthenticationMethod::RefreshToken, signedIn(largest));
    EXPECT_EQ(record.events, (std::vector<std::string>{"editions nexvalePrime=" + odd.toStdString(),
                                                       "signInFinished 0 0 18446744073709551615"}));
    EXPECT_EQ(iniValue("lastKnownUserId").toString(), "18446744073709551615");
}

// ---------------------------------------------------------------------------------------------
// Rewards of the other games

TEST_F(ApplicationRequestsTest, AGameDetectedOnTwoPlatformsHasItsRewardsFetchedOnce)
{
    // Only the daily login of user 77 gets a body. It must reach the page unchanged, as the
    // expected "tarnel {\"day\":3}" shows.
    machine.server().setHandler([](const testing_support::RecordedRequest& request) {
        testing_support::ScriptedResponse response;
        if (request.path == "/users/77/daily_login") {
            response.body = R"({"day":3})";
        } else if (request.path.find("/events") != std::string::npos) {
            response.status = 204;
        }
        return response;
    });
    auto& app = startRecorded();
    SignInRecord record(app);
    // Marks the HTTP client as signed in without a token exchange. The reward check waits for this
    // state, and its request must carry this access token and user id.
    app.httpClientManager().setAsAuthenticated(holvex::http::RefreshAccessTokenResult(
        "access-token-of-the-test", "refresh-token-of-the-test", 77, 3600, std::string("session-1"), 0));

    // The detected games are grouped by platform, so tarnel is listed twice and must be reduced to
    // one check. The initial game nexvalePrime is listed too, and no request for it may follow
    // from here.
    app.checkGameRewards({{SupportedPlatform("steam"), {orv::environment::tarnelGameId, orv::environment::morlithGameId}},
                          {SupportedPlatform("epic"), {orv::environment::tarnelGameId}},
                          {SupportedPlatform("quv"), {orv::environment::nexvalePrimeGameId}}});
    ASSERT_TRUE(runUntil([&] { return !record.rewards.empty(); })) << capture.dump();
    // A second fetch for the other platform would come shortly after the first, so the wait is
    // longer than usual.
    settle(500ms);

    EXPECT_EQ(record.rewards, std::vector<std::string>{R"(tarnel {"day":3})"});
    std::vector<std::string> rewardRequests;
    for (const auto& request : machine.server().requests()) {
        // rfind() with position 0 matches only at the start, so this picks the paths that begin
        // with "/users/".
        if (request.path.rfind("/users/", 0) == 0) {
            rewardRequests.push_back(request.method + " " + request.path + " " + request.header("Authorization"));
        }
    }
    EXPECT_EQ(rewardRequests,
              std::vector<std::string>{"GET /users/77/daily_login Bearer access-token-of-the-test"});
    // At least one and not exactly one: the check the launcher makes at its own start waits for
    // the same sign-in and may log the line as well.
    EXPECT_GE(countLines(capture, Poco::Message::PRIO_DEBUG, "Checking non-initial game rewards."), 1u);
}

// The check waits up to a minute for a sign-in, shortened by the time scale of the test
// environment. Without a scale above 1 the test stops at once instead of taking that long.
TEST_F(ApplicationRequestsTest, WithoutASignInTheRewardCheckGivesUpAfterTheScaledWait)
{
    ASSERT_GT(orv::launcher::timeScale(), 1) << "the wait would take a minute";
    auto& app = startRecorded();
    // The start-up's own check (no games detected) waits too; both give up.
    const std::string failure = "Non-initial game rewards check failed: The waiting timeout was triggered.";
    // The launcher's own check may already have failed and logged the same text, so the count is
    // taken relative to this value.
    const std::size_t before = countLines(capture, Poco::Message::PRIO_ERROR, failure);
    QElapsedTimer elapsed;
    elapsed.start();
    app.checkGameRewards({{SupportedPlatform("steam"), {orv::environment::tarnelGameId}}});
    ASSERT_TRUE(runUntil([&] { return countLines(capture, Poco::Message::PRIO_ERROR, failure) > before; }, 30s))
        << capture.dump();
    EXPECT_GE(elapsed.elapsed(), orv::launcher::scaledDuration(60s).count());
    // That line is logged only once the wait for the sign-in has succeeded, so its absence shows
    // that the check ended in the wait.
    EXPECT_FALSE(capture.contains("Checking non-initial game rewards."));
    for (const auto& request : machine.server().requests()) {
        EXPECT_EQ(request.path.find("daily_login"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// After a successful launch

TEST_F(ApplicationRequestsTest, ALaunchIsRecordedReportedAndTheLauncherQuitsAfterTheReportEnded)
{
    // The server holds back its answer to the launch report this long. A launcher that did not
    // wait for the report would shut down too early and miss the minimum of its case.
    constexpr auto reportTime = 400ms;
    // The minimum is the report's delay plus the quit delay: 400 ms + 1 s = 1400 ms, whether the
    // report is accepted or refused. A null edition means that the test reports no launch itself
    // and "default" is expected in the settings.
    const struct {
        const char* name;
        int metricStatus;
        QStringList arguments;
        const char* edition;
        const char* shutdownLine;
        std::chrono::milliseconds atLeast;
    } cases[] = {
        {"report accepted", 204, {"--launcher-quit-delay", "1"}, "vulkan",
         "Received shutdown request, will initiate shutdown in 1 seconds.", reportTime + 1s},
        {"report refused", 500, {"--launcher-quit-delay", "1"}, "vulkan",
         "Received shutdown request, will initiate shutdown in 1 seconds.", reportTime + 1s},
        // Headless: the scaled 30 seconds, not the quit delay; the launch is the launcher's own.
        {"headless", 204, {"--launcher-headless", "--launcher-quit-delay", "5"}, nullptr,
         "Received shutdown request, will initiate shutdown in 0 seconds.", reportTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        fs::remove(launcherIni());
        fs::remove(recordingFile());
        writeIni({{"lastKnownUserId", "42"}});
        // c refers to an element of the table and not to a copy made for the loop, so the
        // reference stays good until the next case sets its own handler.
        machine.server().setHandler([&c, reportTime](const testing_support::RecordedRequest& request) {
            testing_support::ScriptedResponse response;
            // The launch report is recognised by its body, since other events go to a path of the
            // same kind. Only the report gets the delay and the status of the case.
            if (request.body.find("\"game_launched\"") != std::string::npos) {
                response.status = c.metricStatus;
                response.delay = reportTime;
            } else if (request.path.find("/events") != std::string::npos) {
                response.status = 204;
            }
            return response;
        });
        machine.server().clearRequests();
        capture.clear();
        // Headless, the launcher starts the game by itself during or after the start, so the clock
        // must run from before it. The other cases restart it just before reporting the launch,
        // which keeps the start-up time from counting towards the minimum.
        QElapsedTimer elapsed;
        elapsed.start();
        auto& app = startRecorded(c.arguments);
        QSignalSpy shutdown(&app.shutdownController(), &ShutdownController::shutdownInitiated);
        if (c.edition != nullptr) {
            elapsed.restart();
            app.onGameLaunchSuccess(SupportedPlatform("quv"), orv::environment::nexvalePrimeGameId,
                                    Optional<EditionName>(EditionName(c.edition)));
        }
        ASSERT_TRUE(runUntil([&] { return !shutdown.isEmpty(); }, 10s)) << capture.dump();
        EXPECT_GE(elapsed.elapsed(), c.atLeast.count());
        EXPECT_EQ(shutdown.count(), 1);

        std::vector<std::string> metrics;
        for (const auto& request : machine.server().requests()) {
            if (request.body.find("\"game_launched\"") == std::string::npos) {
                continue;
            }
            const auto event = Poco::JSON::Parser().parse(request.body).extract<Poco::JSON::Object::Ptr>();
            const auto data = event->getObject("data");
            metrics.push_back(request.method + " " + data->getValue<std::string>("platform") + " "
                              + data->getValue<std::string>("game_id"));
        }
        // Exactly one report, also when the server refuses it: a 500 does not lead to a second
        // try.
        EXPECT_EQ(metrics, std::vector<std::string>{"POST quv nexvalePrime"});
        // The report has ended (either way) before the shutdown is asked for.
        const auto lines = linesAt(capture, Poco::Message::PRIO_DEBUG);
        const auto shutdownLine = std::find(lines.begin(), lines.end(), c.shutdownLine);
        ASSERT_NE(shutdownLine, lines.end()) << capture.dump();
        const std::string reported = c.metricStatus == 204 ? "Successfully uploaded 'game_launched' launcher metrics "
                                                             "to backend."
                                                           : "";
        if (!reported.empty()) {
            // The search ends at the shutdown line, so getting that position back means the upload
            // line was not logged before it.
            EXPECT_NE(std::find(lines.begin(), shutdownLine, reported), shutdownLine);
        } else {
            // The refusal is logged at another priority and thus in another list, so its position
            // cannot be compared here. The minimum time checked above covers the order.
            const auto errors = linesAt(capture, Poco::Message::PRIO_ERROR);
            EXPECT_EQ(std::count(errors.begin(), errors.end(),
                                 "Failed to upload 'game_launched' launcher metrics to backend. HTTP status is not "
                                 "204. Error content: '', response code: 500. (HTTP 500)"),
                      1)
                << capture.dump();
        }
        // The edition is stored whatever became of the report, as the refused case expects
        // "vulkan" just like the accepted one.
        EXPECT_EQ(iniValue("EditionsLastPlayed/42/nexvalePrime").toString().toStdString(),
                  c.edition != nullptr ? c.edition : "default");
    }
}

// The rewards signals are emitted by hand, so neither a sign-in nor a service is needed. Success
// lets the quit delay run, while failure shuts down at once; both runs use a delay of 7 seconds to
// tell the two apart.
TEST_F(ApplicationRequestsTest, HeadlessTheRewardsOutcomeEndsTheRun)
{
    {
        auto& app = startRecorded({"--launcher-headless", "--launcher-quit-delay", "7"});
        QSignalSpy shutdown(&app.shutdownController(), &ShutdownController::shutdownInitiated);
        // The handler runs within the emit, so both log lines can be checked right away. The
        // shutdown itself is still 7 seconds off, hence the count of 0. The block ends the life of
        // this spy before the second launcher starts.
        emit app.rewards().success(42, orv::environment::nexvalePrimeGameId, Optional<QString>());
        EXPECT_EQ(countLines(capture, Poco::Message::PRIO_DEBUG,
                             "Finished unlocking rewards in headless mode, application will quit in 7 seconds."),
                  1u);
        EXPECT_EQ(countLines(capture, Poco::Message::PRIO_DEBUG,
                             "Received shutdown request, will initiate shutdown in 7 seconds."),
                  1u);
        EXPECT_EQ(shutdown.count(), 0);
    }
    capture.clear();
    auto& app = startRecorded({"--launcher-headless", "--launcher-quit-delay", "7"});
    QSignalSpy shutdown(&app.shutdownController(), &ShutdownController::shutdownInitiated);
    emit app.rewards().failure(42);
    // Already 1 when the emit returns, although the quit delay is 7 seconds: on failure the delay
    // is not applied.
    EXPECT_EQ(shutdown.count(), 1);
    const auto lines = linesAt(capture, Poco::Message::PRIO_DEBUG);
    const auto waited = std::find(lines.begin(), lines.end(),
                                  "Finished waiting for rewards in headless mode, application will now quit.");
    ASSERT_NE(waited, lines.end()) << capture.dump();
    EXPECT_NE(std::find(waited, lines.end(), "Immediate shutdown requested."), lines.end());
}

} // namespace
} // namespace application_test
