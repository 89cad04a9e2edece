// The pieces of the launcher demonstration on their own: the prepared machine as the launcher reads
// it (game configuration, trust store, endpoint overrides, update switch, page), the real sign-in of
// the online library against the demo backend over that machine's routing and trust store, and the
// demo game's window. One machine serves the whole process: the launcher's folders are computed once
// per process, as in the launcher.

#include "environment/ConfigurationProvider.h"
#include "environment/EnvironmentSettings.h"
#include "foundation/windows/SleepController.h"
#include "installation/LauncherFolders.h"
#include "launcher/configuration/GameEnvironment.h"
#include "online/ApiStatus.h"
#include "online/Authenticator.h"
#include "online/HttpClientManager.h"
#include "online/OAuthCredentials.h"
#include "online/RefreshTokenProvider.h"
#include "online/TokenRequests.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ToolRunner.h"
#include "testing/demo/DemoBackend.h"
#include "testing/demo/DemoMachine.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using holvex::authentication::AuthenticationMethod;
using holvex::authentication::Authenticator;
using holvex::http::SignInResult;
using launcher_demo::DemoBackend;
using launcher_demo::DemoMachine;
using testing_support::readFile;

/// The run's backend and the machine prepared for it, made on first use and kept for the process.
struct Demo {
    // Members are built in declaration order, so `backend` must stay declared before `machine`,
    // whose constructor receives it. The same order keeps the backend alive until the machine is
    // destroyed.
    Demo() : machine(backend, ORV_DEMO_GAME_PROGRAM, ORV_DEMO_GAME_PROGRAM, ORV_DEMO_PAGE_FOLDER, automaticPage()) {}

    static launcher_demo::PageSettings automaticPage()
    {
        launcher_demo::PageSettings page;
        // This choice comes back as "automatic":true in the demo-settings.js text that a test
        // below compares.
        page.automatic = true;
        return page;
    }

    DemoBackend backend;
    // Any program stands in for the launcher here; the game is the real demo game.
    DemoMachine machine;
};

// Gives each test pointers to the one shared Demo. Whatever a test leaves in the backend is still
// there for the next one, so tests that check events have to empty the list first.
class DemoPiecesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A function-local static is built by the first SetUp that runs and reused by the later
        // ones, also those of the derived fixture. A run that filters these tests out never starts
        // a backend.
        static Demo demo;
        backend = &demo.backend;
        machine = &demo.machine;
    }

    DemoBackend* backend = nullptr;
    DemoMachine* machine = nullptr;
};

// Loads the prepared game folder through the launcher's own GameEnvironment class, so a change to
// the configuration's format on either side shows up here. The program file is then checked apart
// from the configuration.
TEST_F(DemoPiecesTest, TheGameFolderPassesTheLaunchersReaderWithTheDemoGameAsItsOnlyEdition)
{
    const orv::configuration::GameEnvironment environment(machine->gameFolder().string());
    EXPECT_EQ(environment.revision, 2);
    EXPECT_EQ(environment.editions,
              (orv::configuration::Editions{{orv::configuration::EditionName(QStringLiteral("standard")),
                                             "bin/MorlithDemo.exe"}}));
    EXPECT_EQ(environment.initialGameId, orv::environment::morlithGameId);
    EXPECT_EQ(environment.initialPlatform, holvex::fundamentals::QuvPlatform);
    EXPECT_EQ(environment.fallbackEdition, orv::configuration::EditionName(QStringLiteral("standard")));
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(environment.language.hasValue());
    EXPECT_EQ(*environment.language, holvex::fundamentals::language::QuvLanguage::English);
    const fs::path game = machine->gameFolder() / "bin" / "MorlithDemo.exe";
    EXPECT_EQ(readFile(game), readFile(ORV_DEMO_GAME_PROGRAM));
    // Equal contents don't prove that the copy can be started: the execute permission is a
    // property of the file, not of its bytes.
    EXPECT_NE(fs::status(game).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(DemoPiecesTest, TheInstallHoldsTheRunsAuthorityThePageItsSettingsAndSwitchesUpdatesOff)
{
    // The launcher works out its data directory by itself. Were it to differ from the machine's
    // install folder, the launcher would not find the files checked below.
    EXPECT_EQ(machine->installFolder().string(), orv::launcher::launcherDataDirectory().toStdString());
    EXPECT_EQ(readFile(machine->installFolder() / "resources" / "certificates.pem"), readFile(backend->trustStorePath()));
    EXPECT_EQ(readFile(machine->installFolder() / "gui" / "index.html"),
              readFile(fs::path(ORV_DEMO_PAGE_FOLDER) / "index.html"));
    // The whole file is compared as text, so the order of the keys, the spacing and the closing
    // newline count as well as the values.
    EXPECT_EQ(readFile(machine->installFolder() / "gui" / "demo-settings.js"),
              "// Written by the launcher demonstration for this run.\nwindow.demoSettings = "
              "{\"authorizationCode\":\"" + backend->authorizationCode() +
                  "\",\"automatic\":true,\"edition\":\"standard\",\"pauseBeforePlayMilliseconds\":1500};\n");
    EXPECT_EQ(backend->authorizationCode().size(), 32u);

    QSettings environment(orv::launcher::configDirectory() + "/environment.ini", QSettings::IniFormat);
    // An INI file holds text, so QSettings hands the switch back as the string "false" and the
    // expected value is a string, not a bool.
    EXPECT_EQ(environment.value("updates/updatesEnabled"), QVariant(QStringLiteral("false")));
}

TEST_F(DemoPiecesTest, EnvironmentJsonPointsEveryServiceOfTheBackendAtIt)
{
    const auto settings = holvex::environment::EnvironmentSettings::load(holvex::environment::environmentSettingsPath());
    holvex::environment::EndpointOverrides expected;
    // The expected map is built from the backend's own list of keys and compared as a whole, so
    // both a missing override and a surplus one fail the test. Each service is expected at the
    // same host and port.
    for (const std::string& key : DemoBackend::endpointKeys()) {
        expected[key] = backend->hostAndPort();
    }
    EXPECT_EQ(settings.endpointOverrides, expected);
    EXPECT_EQ(settings.loggingLevel, 7);
}

/// The online library's sign-in, refresh and API status over the machine's routing and trust store,
/// as the launcher makes them.
class DemoSignInTest : public DemoPiecesTest {
protected:
    void SetUp() override
    {
        // Has to come first: `backend` and `machine` are null until the base class has set them,
        // and both are used below.
        DemoPiecesTest::SetUp();
        // The launcher applies the built-in configuration before it starts, which lets the overrides
        // of environment.json count.
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
        holvex::http::HttpClientManagerSettings settings;
        // The certificates come from the install folder rather than from the backend's own path,
        // so the connections depend on the file that the machine put in place.
        settings.pool.tlsContext = testing_support::HttpsTestServer::clientContext(
            (machine->installFolder() / "resources" / "certificates.pem").string());
        manager = std::make_unique<holvex::http::HttpClientManager>(
            sleepController, holvex::fundamentals::Optional<std::uint32_t>(),
            holvex::fundamentals::Optional<std::string>(), holvex::fundamentals::Optional<std::string>(),
            std::move(settings));
        authenticator = std::make_unique<Authenticator>(
            *manager, [] {}, std::make_unique<holvex::authentication::RefreshTokenProvider>());
        // Drops events that earlier tests left in the shared backend, so each test can compare the
        // complete list of its own.
        backend->takeEvents();
    }
    void TearDown() override
    {
        // The authenticator was given a reference to the manager, so it goes first.
        authenticator.reset();
        manager.reset();
    }

    // Runs one sign-in to its end and returns the result carried by the signal. Without a signal
    // within 20 seconds the test is marked as failed and a default-constructed result comes back.
    SignInResult signIn(const std::string& code)
    {
        // The spy is connected before the sign-in starts, so that no early signal is missed.
        QSignalSpy spy(authenticator.get(), &Authenticator::signInFinished);
        authenticator->signInWithAuthorizationCode(code);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (spy.isEmpty() && std::chrono::steady_clock::now() < deadline) {
            // No Qt event loop runs here; this thread carries out the authenticator's queued
            // operations itself, with a short sleep between rounds so that the wait doesn't spin.
            authenticator->executor().processOperations();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value. The check for an empty spy below then guards the access to its first entry.
        EXPECT_EQ(spy.count(), 1);
        if (spy.isEmpty()) {
            return {};
        }
        EXPECT_EQ(spy.at(0).at(0).value<AuthenticationMethod>(), AuthenticationMethod::AuthorizationCode);
        return spy.at(0).at(1).value<SignInResult>();
    }

    holvex::scheduling::SleepController sleepController;
    std::unique_ptr<holvex::http::HttpClientManager> manager;
    std::unique_ptr<Authenticator> authenticator;
};

TEST_F(DemoSignInTest, TheRunsCodeSignsTheDemoUserInAndAnyOtherCodeIsRefused)
{
    // The refusal comes first and the same authenticator is used again, which also shows that a
    // failed attempt doesn't block the next one. The single event shows that no user information
    // was requested after it.
    const SignInResult refused = signIn("not-the-code");
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(backend->takeEvents(),
              (std::vector<std::string>{"token service: refused an unknown authorization code"}));

    const SignInResult result = signIn(backend->authorizationCode());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.userId, 4242u);
    EXPECT_EQ(result.username, "Demo Player");
    EXPECT_EQ(result.email, "player@demo.invalid");
    EXPECT_EQ(result.accessToken.size(), 40u);
    EXPECT_NE(result.accessToken, result.refreshToken);
    EXPECT_EQ(backend->takeEvents(),
              (std::vector<std::string>{"token service: exchanged the authorization code for tokens of user 4242",
                                        "user information: answered Demo Player (4242)"}));

    const auto& client = holvex::http::signInClientCredentials();
    // Calls the token request directly, without the authenticator, using the refresh token just
    // obtained and the launcher's sign-in client.
    const auto refreshed =
        holvex::http::fetchAccessToken(*manager, result.refreshToken, client.clientId, client.clientSecret, {});
    EXPECT_EQ(refreshed.status, 0);
    EXPECT_EQ(refreshed.userId, 4242u);
    const auto unknown = holvex::http::fetchAccessToken(*manager, std::string(40, 'f'), client.clientId,
                                                        client.clientSecret, {});
    EXPECT_EQ(unknown.status, 1);
    // The refresh token and the secret are the valid ones and only the client ID differs, so the
    // refusal must come from the ID.
    const auto otherClient = holvex::http::fetchAccessToken(*manager, result.refreshToken, "12345678901234567",
                                                            client.clientSecret, {});
    EXPECT_NE(otherClient.status, 0);
    EXPECT_EQ(backend->takeEvents(), (std::vector<std::string>{"token service: refreshed the tokens of user 4242",
                                                               "token service: refused an unknown refresh token",
                                                               "token service: refused a request from an unknown client"}));
}

TEST_F(DemoSignInTest, TheApiStatusIsOnline)
{
    // Nothing triggers this signal, so the request runs until it has an answer or fails.
    const holvex::fundamentals::AbortSignal never;
    const auto status = holvex::connectivity::fetchApiStatus(*manager, never, 0, 10);
    ASSERT_TRUE(status.hasValue());
    EXPECT_EQ(*status, holvex::connectivity::ApiStatus::Online);
    EXPECT_EQ(backend->takeEvents(), (std::vector<std::string>{"API status: online"}));
}

// Runs the real game as a child process, which inherits the two variables set below. It needs
// neither backend nor machine and so uses no fixture.
TEST(DemoGameTest, OpensItsWindowWithTheHandedOnArgumentsAndClosesByItself)
{
    const testing_support::TemporaryDirectory folder;
    // The game appends to its record, so the exact comparison below relies on a file in a fresh
    // folder.
    const std::string record = folder.file("record.txt");
    ::setenv("ORV_DEMO_GAME_RECORD", record.c_str(), 1);
    ::setenv("ORV_DEMO_GAME_SECONDS", "1", 1);
    const auto started = std::chrono::steady_clock::now();
    const auto result = testing_support::runProgram(ORV_DEMO_GAME_PROGRAM, {"-modded", "--windowed"});
    const auto took = std::chrono::steady_clock::now() - started;
    ::unsetenv("ORV_DEMO_GAME_RECORD");
    ::unsetenv("ORV_DEMO_GAME_SECONDS");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The game removes its own program name before counting, hence 2 arguments. The order follows
    // its event loop: "window shown" comes from a zero timer, the closing line from the one-second
    // timer, and "exited" after the loop has returned.
    EXPECT_EQ(readFile(record),
              "started with 2 argument(s)\nwindow shown\nclosed by itself after 1 s\nexited\n");
    EXPECT_GE(took, std::chrono::seconds(1));
    // Ten seconds is also the game's default, so a game that ignored ORV_DEMO_GAME_SECONDS would
    // exceed this limit.
    EXPECT_LT(took, std::chrono::seconds(10));
}

} // namespace
