// The main window in the real web engine over small pages of the tests' own: the frontend-load
// outcome and its fallback, the objects the page sees, the relays between the page and the
// application, placement on the screen, following the window to another screen, and what the page
// may ask of the window.

#include "launcher/app/window/MainWindow.h"
#include "installation/UserAgent.h"
#include "launcher/frontend/ApplicationWindowContext.h"
#include "launcher/frontend/AuthenticationContext.h"
#include "launcher/frontend/BrowserWindow.h"
#include "launcher/frontend/GameContext.h"
#include "launcher/frontend/GamepadContext.h"
#include "launcher/frontend/GamepadManager.h"
#include "launcher/frontend/RelayContexts.h"
#include "launcher/frontend/SystemContext.h"
#include "launcher/frontend/UserContext.h"
#include "launcher/frontend/WebEngineView.h"
#include "testing/launcher/FakeScreenProxy.h"
#include "testing/browser/BrowserTestSupport.h"
#include "steamlayer/SteamApi.h"
#include "steamlayer/SteamTestControls.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/ScopedVariable.h"

#include <QCoreApplication>
#include <QGamepadManager>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using browser_test::evaluate;
using browser_test::waitUntil;
using orv::launcher::MainWindow;
using orv::launcher_ui::ScreenProxyInterface;
using namespace std::chrono_literals;

/// A page that reports itself loaded once the launcher has published every object to it, whenever
/// the channel's objects arrive, and keeps the names the channel published.
constexpr const char* signallingPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><script>
window.published = null;
(function reportWhenPublished() {
  var channel = window.webChannel;
  if (!channel || !channel.objects || !window.application || !window.user) {
    setTimeout(reportWhenPublished, 5);
    return;
  }
  window.published = Object.keys(channel.objects).sort().filter(function (name) {
    return window[name] === channel.objects[name];
  });
  window.application.frontendLoadFinished();
})();
</script></head><body>Signals its load</body></html>
)";

/// The fallback's clock: it moves only when a test moves it, and it counts the looks at it, which
/// only the window takes.
class WatchedClock : public testing_support::ManualClock {
public:
    // Counts the reading and then returns the manual time, so a test can prove that the window's
    // timer looked at the clock even when the time it got had not changed.
    time_point now() const override
    {
        ++readings;
        return ManualClock::now();
    }

    // It is mutable because now() is const and still has to count.
    mutable std::atomic<int> readings{0};
};

/// A main window whose screen tracking can be shown another screen than the real one.
class ScreenSwitchingWindow : public MainWindow {
public:
    using MainWindow::MainWindow;

    /// The screen the window is on from now on, in place of the real one.
    std::unique_ptr<frontend_test_support::FakeScreenProxy> nextScreen;

protected:
    // With no nextScreen set, the real lookup of the base class runs. Once a test sets one, each
    // lookup reports it, but the window learns of it only when it next looks for its screen,
    // through detectScreenChange() or after a move.
    std::unique_ptr<ScreenProxyInterface> locateScreen() const override
    {
        if (nextScreen == nullptr) {
            return MainWindow::locateScreen();
        }
        // The caller owns what it gets, so each call builds a new proxy from the four values.
        // nextScreen itself stays in place, and repeated lookups keep finding a screen of the same
        // name.
        return std::make_unique<frontend_test_support::FakeScreenProxy>(
            nextScreen->screenName, nextScreen->logicalDpi, nextScreen->available, nextScreen->full);
    }
};

// Holds what a main window needs to run and builds the window on demand. A test first sets
// steamApiSession or gamepadManager if it needs them, then calls create() or createLoading(), and
// waits for the page before it talks to it. The clock stands still unless a test advances it, so
// the fallback cannot fire merely because a machine is slow.
class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest()
    {
        // The user agent test expects this name in what the page reports, so it is set before a
        // window is built.
        QCoreApplication::setApplicationName(QStringLiteral("ORVlauncher"));
        // A QSignalSpy can record arguments of these types only once Qt's meta-type system knows
        // them.
        qRegisterMetaType<orv::configuration::EditionName>();
        qRegisterMetaType<orv::environment::OnlineStatus>();
    }

    /// Builds the window over the page with the given fallback interval, timed by `clock`, and shows it.
    void create(const QUrl& page,
                std::chrono::milliseconds frontendLoadTimeout = MainWindow::defaultFrontendLoadTimeout)
    {
        // The page reads this back as window.game.characterBodyGender, where the expected text is
        // "Female".
        orv::game_handling::GameData save;
        save.bodyGender = orv::game_handling::GameData::Gender::Female;
        // The session flag and the gamepad manager are handed over here, so changing those members
        // afterwards does nothing for a window that already exists.
        window = std::make_unique<ScreenSwitchingWindow>(
            holvex::fundamentals::language::QuvLanguage::English, false, orv::environment::nexvalePrimeGameId,
            holvex::fundamentals::SteamPlatform, program.storagePath(), std::string("1.4.2"), save, gamepadManager,
            std::set<orv::configuration::EditionName>{orv::configuration::EditionName(QStringLiteral("standard"))},
            steamApiSession, frontendLoadTimeout, page, clock);
        // The spies are attached before the window is shown and before the test lets the event
        // loop run, so the load signals that arrive from then on are counted from zero.
        succeeded = std::make_unique<QSignalSpy>(window.get(), &MainWindow::frontEndLoadSucceeded);
        failed = std::make_unique<QSignalSpy>(window.get(), &MainWindow::frontEndLoadFailed);
        loadStarted = std::make_unique<QSignalSpy>(&window->browserWindow(),
                                                   &orv::launcher_ui::BrowserWindow::loadStarted);
        window->show();
    }

    /// Builds the window over a page that reports itself loaded.
    void createLoading(std::chrono::milliseconds frontendLoadTimeout = MainWindow::defaultFrontendLoadTimeout)
    {
        // The page is written into the program folder first, and the window then loads it by the
        // URL that comes back.
        create(program.addFrontendFile("signals.html", signallingPage), frontendLoadTimeout);
    }

    // Valid only between create() and the moment the window is reset, because it goes through the
    // window's pointer.
    QWebEnginePage& page() const { return *window->browserWindow().webView()->page(); }

    /// Waits until the test frontend has every context and has reported itself loaded.
    void waitForFrontend()
    {
        // The count must be exactly 1, so this serves the first load of a window and not a later
        // one. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(waitUntil([this] { return succeeded->count() == 1; })) << logs.dump();
    }

    // The appended true gives the script a plain final value, whatever the call in front of it
    // returns.
    void runInPage(const QString& script) { evaluate(page(), script + QStringLiteral(";true")); }

    /// Waits until the browser has ended the page's load with the given outcome; the fallback, if
    /// any, runs from then on.
    void waitForLoadEnd(bool success)
    {
        // The outcome is read from the log. It is the browser's verdict on the document, which is
        // separate from the page reporting itself loaded: a silent page also ends with true.
        const std::string line = success ? "Page load finished was successful true."
                                         : "Page load finished was successful false.";
        // Waits for the first such line and then requires that there is only one since the capture
        // was last cleared.
        ASSERT_TRUE(waitUntil([&] { return logs.count(line) != 0; })) << logs.dump();
        EXPECT_EQ(logs.count(line), 1u) << logs.dump();
    }

    /// Moves the fallback's clock far past any interval and has the window look at it at once.
    void passEveryInterval()
    {
        // One hour exceeds the longest interval used here, the default of 15 seconds. The direct
        // call makes the check happen now, so the expectations that follow need no event loop.
        clock.advance(1h);
        window->checkFrontendLoadFallback();
    }

    /// The window's geometry once the display has applied it.
    bool waitForGeometry(const QRect& expected)
    {
        // The display applies a geometry some time after it was asked for, so the result is
        // polled. A timeout gives false instead of failing here, which lets the caller print the
        // geometry it found.
        return waitUntil([&] { return window->geometry() == expected; }, 30s);
    }

    // Tests with literal rectangles check this first, because their numbers hold only for a
    // display of 1920 by 1080.
    QSize availableSize() const { return QGuiApplication::primaryScreen()->availableSize(); }

    // Members are destroyed in reverse order: the spies first, then the window, then the folder
    // and the clock, and this capture last. The window therefore never outlives the clock it was
    // given, and lines it logs while closing are still captured.
    testing_support::LogCapture logs;
    WatchedClock clock;
    browser_test::ProgramFolder program;
    // Read by create(), so a test sets it before it builds the window.
    bool steamApiSession = false;
    // Not owned. A test that points this at a local manager has to reset the window before that
    // manager goes out of scope, since the fixture's members outlive the test body.
    holvex::gamepad::GamepadManager* gamepadManager = nullptr;
    std::unique_ptr<ScreenSwitchingWindow> window;
    std::unique_ptr<QSignalSpy> succeeded;
    std::unique_ptr<QSignalSpy> failed;
    std::unique_ptr<QSignalSpy> loadStarted;
};

// Lets a page report itself, then tries to start the fallback again and jumps an hour ahead.
// Neither step may bring a second outcome or a timeout.
TEST_F(MainWindowTest, APageThatReportsItselfLoadedSucceedsOnceAndTheFallbackNeverFires)
{
    createLoading(3000ms);
    waitForFrontend();
    waitForLoadEnd(true);
    EXPECT_EQ(loadStarted->count(), 1);
    EXPECT_EQ(logs.count("Starting frontend load timer (3 seconds)."), 1u) << logs.dump();
    EXPECT_EQ(logs.count("The GUI was loaded successfully."), 1u);
    EXPECT_EQ(logs.count("WebChannel setup finished."), 1u);

    // A load that starts after the page reported itself loaded starts no fallback either.
    window->onStartFrontendTimer();
    EXPECT_EQ(logs.count("Frontend load has already been signaled, won't start the fallback timeout."), 1u);
    // The hour is far beyond the 3 seconds given above, so a fallback that was still running would
    // fire here.
    passEveryInterval();
    EXPECT_EQ(succeeded->count(), 1);
    EXPECT_EQ(failed->count(), 0);
    // The text without the seconds matches a start with any interval, so the count of 1 shows that
    // the refused start began no timer at all.
    EXPECT_EQ(logs.count("Starting frontend load timer"), 1u);
    EXPECT_EQ(logs.count("Frontend load timed out"), 0u);
}

// Walks the clock to the exact edge of a 2000 ms interval after restarting it once, and checks
// that the failure comes at the edge, not before it and not twice.
TEST_F(MainWindowTest, APageThatNeverReportsItselfLoadedFallsBackOnceAfterTheInterval)
{
    const QUrl silent = program.addFrontendFile("silent.html", "<!DOCTYPE html><html><body>No signal</body></html>");
    create(silent, 2000ms);
    // The document itself loads well. What is missing is the page's own report, and only the
    // fallback can notice that.
    waitForLoadEnd(true);
    EXPECT_EQ(logs.count("Starting frontend load timer (2 seconds)."), 1u) << logs.dump();

    // Another load (a reload of the page) starts the interval again from its own start.
    clock.advance(1500ms);
    // At this point 1500 of the first 2000 ms are used up. The later step of 1999 ms makes 3499 ms
    // since the first start, so an interval that had not begun anew would already have fired
    // there.
    window->onStartFrontendTimer();
    EXPECT_EQ(logs.count("Starting frontend load timer (2 seconds)."), 2u);
    // While the clock stands still, the window's timer looks at it and waits on.
    const int readings = clock.readings;
    ASSERT_TRUE(waitUntil([&] { return clock.readings > readings; })) << "the window never looked at its clock";
    EXPECT_EQ(failed->count(), 0);
    // One millisecond short of the restarted interval, so the explicit check must leave the
    // failure count at zero.
    clock.advance(1999ms);
    window->checkFrontendLoadFallback();
    EXPECT_EQ(failed->count(), 0);
    // The window's own timer notices the clock's last step.
    clock.advance(1ms);
    // With this step exactly 2000 ms have passed, which is enough. checkFrontendLoadFallback() is
    // not called here, so the window's timer has to find out by itself.
    ASSERT_TRUE(waitUntil([this] { return failed->count() != 0; })) << logs.dump();
    // Compares the whole list of error lines, so any other error during the test fails it as well.
    EXPECT_EQ(testing_support::linesAt(logs, Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"Frontend load timed out after 2 seconds, will launch the game."});

    // Once only.
    passEveryInterval();
    EXPECT_EQ(failed->count(), 1);
    EXPECT_EQ(succeeded->count(), 0);
    // The second start above was a direct call to the slot and not a real reload, so the browser
    // started only one load.
    EXPECT_EQ(loadStarted->count(), 1);
}

// The failure has to come from the load itself. The clock has not moved when it arrives, so the 6
// second fallback cannot be its source.
TEST_F(MainWindowTest, AMissingPageFailsOnceAndTheFallbackDoesNotFireAfterwards)
{
    QUrl missing = program.frontendPage();
    // Only the file name is exchanged, so the URL still points into the existing frontend folder
    // and just the document is absent.
    missing.setPath(missing.path().replace(QStringLiteral("index.html"), QStringLiteral("missing.html")));
    create(missing, 6000ms);

    ASSERT_TRUE(waitUntil([this] { return failed->count() != 0; })) << logs.dump();
    waitForLoadEnd(false);
    // The interval did begin with the load. The failed load has to stop it, or the hour added
    // below would produce a second failure.
    EXPECT_EQ(logs.count("Starting frontend load timer (6 seconds)."), 1u);
    // Past the interval: the stopped fallback does not fire.
    passEveryInterval();
    EXPECT_EQ(failed->count(), 1);
    EXPECT_EQ(succeeded->count(), 0);
    EXPECT_EQ(logs.count("Frontend load timed out"), 0u);
}

// The window is frameless and has no navigation: a document of the page's own that fails to load
// (a missing one, a path too long to be one) must not leave the engine's error page on show.
TEST_F(MainWindowTest, AFailedLoadAfterThePageHadLoadedGoesBackToThePage)
{
    // The first load succeeds and sets the page to return to. Each target then fails in the same
    // window, and the page must come back and report itself again.
    createLoading();
    waitForFrontend();
    const QUrl shown = page().url();
    // Cuts after the last slash and keeps it, so "x/y/signals.html" gives "x/y/" and a file name
    // can be appended directly.
    const QString folder = shown.toString().left(shown.toString().lastIndexOf(QLatin1Char('/')) + 1);
    // Starts at 1 for the load that waitForFrontend() has just seen; each return to the page adds
    // one.
    int expectedSuccesses = 1;
    for (const QString& target : {folder + QStringLiteral("missing.html"), folder + QString(300000, QLatin1Char('a'))}) {
        // Shortened because the second target ends in 300000 letters, which would swamp the
        // failure message.
        SCOPED_TRACE(target.left(80).toStdString());
        // Clearing here makes the count of 1 at the end of the round hold for this target alone.
        logs.clear();
        runInPage(QStringLiteral("location.href = '%1'").arg(target));
        // Back on the page, which reports itself loaded once more; the failure is not the frontend's.
        ++expectedSuccesses;
        ASSERT_TRUE(waitUntil([&] { return succeeded->count() == expectedSuccesses; }, 30s)) << logs.dump();
        EXPECT_EQ(page().url(), shown);
        // The launcher treats this signal as a frontend that could not be loaded, so a failed
        // later navigation must not raise it.
        EXPECT_EQ(failed->count(), 0);
        EXPECT_EQ(logs.count("A page failed to load in the launcher's window; going back to the GUI."), 1u)
            << logs.dump();
    }
}

// Reads the objects from inside the page, so a name passes only if the channel published it and
// the same object is also set on window.
TEST_F(MainWindowTest, ThePageSeesTheElevenObjectsUnderTheirNamesWithTheLaunchersUserAgent)
{
    createLoading();
    waitForFrontend();
    EXPECT_EQ(logs.count("Starting frontend load timer (15 seconds)."), 1u);
    // The page has already sorted the names, so the comparison needs no order from the channel. An
    // object that is in the channel but not on window under its name would be missing from this
    // list.
    EXPECT_EQ(evaluate(page(), QStringLiteral("window.published")).toStringList(),
              QStringList({"application", "applicationWindow", "authentication", "configuration", "game", "gamepad",
                           "log", "metrics", "store", "system", "user"}));
    // The page's initialisation call came through.
    EXPECT_EQ(logs.count("WebChannel setup finished."), 1u);
    // The game and the body gender are the ones create() passed to the window.
    EXPECT_EQ(evaluate(page(), QStringLiteral("window.game.gameId")).toString(), QStringLiteral("nexvalePrime"));
    EXPECT_EQ(evaluate(page(), QStringLiteral("window.game.characterBodyGender")).toString(), QStringLiteral("Female"));
    EXPECT_EQ(evaluate(page(), QStringLiteral("window.application.isInModsMode")).toBool(), false);
    EXPECT_EQ(evaluate(page(), QStringLiteral("navigator.userAgent")).toString().toStdString(),
              orv::launcher::buildUserAgent("ORVlauncher"));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(page().backgroundColor(), QColor(33, 33, 33));
    EXPECT_EQ(window->centralWidget(), window->browserWindow().webView());
}

// Makes ten calls from the page in a single script and checks that each leaves the window as its
// own signal with its arguments intact.
TEST_F(MainWindowTest, ThePagesRequestsLeaveAsTheWindowsSignals)
{
    createLoading();
    waitForFrontend();
    QSignalSpy launchInitial(window.get(), &MainWindow::launchInitialGame);
    QSignalSpy signIn(window.get(), &MainWindow::signInWithAuthorizationCodeRequested);
    QSignalSpy signOut(window.get(), &MainWindow::signOutRequested);
    QSignalSpy metrics(window.get(), &MainWindow::frontendMetricsDataReceived);
    QSignalSpy language(window.get(), &MainWindow::languageChangeRequested);
    QSignalSpy store(window.get(), &MainWindow::openStoreRequested);
    QSignalSpy modsChange(window.get(), &MainWindow::modsEnabledChangeRequested);
    QSignalSpy modsAbort(window.get(), &MainWindow::modsDeployAbortRequested);
    QSignalSpy modsLog(window.get(), &MainWindow::openModsErrorLog);
    std::vector<std::string> nonInitial;
    // Keeps only the game of each request and drops the platform; the text is copied out while the
    // signal is being delivered.
    QObject::connect(window.get(), &MainWindow::launchNonInitialGame,
                     [&nonInitial](holvex::fundamentals::SupportedPlatform, orv::environment::OrvGameId game) {
                         nonInitial.push_back(game.toStdString());
                     });

    runInPage(QStringLiteral("window.game.launchInitialGame('standard');"
                             "window.authentication.signInWithAuthorizationCode('code-1');"
                             "window.authentication.signOut();"
                             "window.metrics.send('click', '2026-12-14', {button: 'play'});"
                             "window.application.setLanguage('de');"
                             "window.store.openStore();"
                             "window.game.setOrvModsEnabled(true);"
                             "window.game.abortOrvModDeploy();"
                             "window.game.openOrvModsErrorLog();"
                             "window.game.launchNonInitialGame('Steam', 'nexvalePrime')"));
    // Waits for the last two calls of the script. The counts for the earlier ones are read right
    // after, which relies on the calls arriving in the order in which they were made.
    ASSERT_TRUE(waitUntil([&] { return modsLog.count() == 1 && !nonInitial.empty(); }, 5000ms));
    // The counts use ASSERT wherever an argument is read next, because at(0) on an empty spy would
    // be out of range.
    ASSERT_EQ(launchInitial.count(), 1);
    EXPECT_EQ(launchInitial.at(0).at(0).value<orv::configuration::EditionName>().toStdString(), "standard");
    ASSERT_EQ(signIn.count(), 1);
    EXPECT_EQ(signIn.at(0).at(0).toString(), QStringLiteral("code-1"));
    EXPECT_EQ(signOut.count(), 1);
    ASSERT_EQ(metrics.count(), 1);
    EXPECT_EQ(metrics.at(0).at(0).toString(), QStringLiteral("click"));
    EXPECT_EQ(metrics.at(0).at(2).toMap().value("button").toString(), QStringLiteral("play"));
    ASSERT_EQ(language.count(), 1);
    // The page sends the language as the text "de", and the window's signal carries the matching
    // enumeration value.
    EXPECT_EQ(language.at(0).at(0).value<holvex::fundamentals::language::QuvLanguage>(),
              holvex::fundamentals::language::QuvLanguage::German);
    EXPECT_EQ(store.count(), 1);
    ASSERT_EQ(modsChange.count(), 1);
    EXPECT_EQ(modsChange.at(0).at(0).toBool(), true);
    EXPECT_EQ(modsAbort.count(), 1);
    EXPECT_EQ(nonInitial, std::vector<std::string>{"nexvalePrime"});
}

// Feeds results in through the window's slots and signals, as the application would, and checks
// them first on the context objects and then in the page.
TEST_F(MainWindowTest, TheApplicationsResultsReachThePage)
{
    createLoading();
    waitForFrontend();
    // The contexts are found by type among the window's children, so the test needs no accessor
    // for them.
    auto* authentication = window->findChild<orv::launcher_frontend::AuthenticationContext*>();
    auto* system = window->findChild<orv::launcher_frontend::SystemContext*>();
    auto* store = window->findChild<orv::launcher_frontend::StoreContext*>();
    auto* game = window->findChild<orv::launcher_frontend::GameContext*>();
    QSignalSpy online(window.get(), &MainWindow::onlineStatusChanged);
    QSignalSpy storeFinished(store, &orv::launcher_frontend::StoreContext::openStoreFinished);
    QSignalSpy deployProgress(game, &orv::launcher_frontend::GameContext::orvModsDeployProgress);
    QSignalSpy deployFailed(game, &orv::launcher_frontend::GameContext::orvModsDeployFailed);

    // The two slots and four signals run one after the other without an event loop in between, so
    // the relays to the contexts must have finished when each call returns.
    window->onSignInStarted();
    window->onOnlineStatusChanged(orv::environment::OnlineStatus::Online);
    emit window->openStoreFinished(false);
    emit window->modsDeployProgress(42);
    emit window->modsDeployFailed(3);
    emit window->modsEnabledChanged(holvex::fundamentals::Optional<bool>(true));

    EXPECT_EQ(authentication->signInState(), QStringLiteral("inProgress"));
    EXPECT_EQ(online.count(), 1);
    EXPECT_EQ(system->onlineState(), QStringLiteral("Online"));
    ASSERT_EQ(storeFinished.count(), 1);
    EXPECT_EQ(storeFinished.at(0).at(0).toBool(), false);
    ASSERT_EQ(deployProgress.count(), 1);
    EXPECT_EQ(deployProgress.at(0).at(0).toInt(), 42);
    ASSERT_EQ(deployFailed.count(), 1);
    EXPECT_EQ(deployFailed.at(0).at(0).toInt(), 3);
    // The optional true arrives as a plain true inside the QVariant.
    EXPECT_EQ(game->isOrvModsEnabled(), QVariant(true));
    // The page learns of changed properties through the web channel, which needs the event loop,
    // so this side is polled while the contexts above are read at once.
    EXPECT_TRUE(waitUntil([this] {
        return evaluate(page(), QStringLiteral("window.system.onlineState + ' ' + window.authentication.signInState"))
                   .toString() == QStringLiteral("Online inProgress");
    }, 5000ms));

    // A sign-in reaches the authentication and then the user; a sign-out clears both.
    auto* user = window->findChild<orv::launcher_frontend::UserContext*>();
    holvex::http::SignInResult signedIn;
    // Status 0 leads to the state "succeeded" below. The numeric user id 42 is offered by the user
    // context as the text "42".
    signedIn.status = 0;
    signedIn.accessToken = "access-1";
    signedIn.userId = 42;
    signedIn.username = "Player One";
    window->onSignInFinished(holvex::authentication::AuthenticationMethod::AuthorizationCode, signedIn);
    EXPECT_EQ(authentication->signInState(), QStringLiteral("succeeded"));
    EXPECT_EQ(user->name(), QVariant(QStringLiteral("Player One")));
    EXPECT_EQ(user->id(), QVariant(QStringLiteral("42")));
    holvex::http::RefreshAccessTokenResult refreshed(0);
    refreshed.accessToken = "access-2";
    window->onAccessTokenRefreshed(refreshed);
    EXPECT_EQ(authentication->accessToken(), QVariant(QStringLiteral("access-2")));
    window->onSignOutFinished();
    EXPECT_EQ(authentication->signInState(), QStringLiteral("signedOut"));
    // An invalid QVariant means there is no value, which differs from an empty text.
    EXPECT_EQ(authentication->accessToken(), QVariant());
    EXPECT_EQ(user->name(), QVariant());
}

// Runs the same keyboard request in three Steam situations. Only a window with a session and with
// utilities may open a keyboard and pass the entered text back to the page's context.
TEST_F(MainWindowTest, TheOnScreenKeyboardGoesThroughSteamOnlyWhenItsUtilitiesExist)
{
    namespace controls = steamlayer::test_controls;
    const testing_support::ScopedVariable client{"SteamEnv", "1"};
    struct Case {
        const char* name;
        bool session;
        bool utilitiesWithheld;
        std::size_t keyboards;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"no session", false, false, 0, {}},
        {"no utilities", true, true, 0, {"SteamUtils() returned null."}},
        {"utilities", true, false, 1, {}},
    };
    for (const Case& steam : cases) {
        SCOPED_TRACE(steam.name);
        controls::reset();
        // The API is initialised in every case, also in "no session", so that case differs only by
        // the flag given to the window.
        ASSERT_TRUE(steamlayer::SteamAPI_Init());
        controls::withholdUtilities(steam.utilitiesWithheld);
        logs.clear();
        // Has to come before createLoading(), which hands the flag to the new window.
        steamApiSession = steam.session;
        createLoading();
        waitForFrontend();
        // Compared once the page is up and before any keyboard is asked for, so the error about
        // missing utilities has to appear while the window is set up.
        EXPECT_EQ(testing_support::linesAt(logs, Poco::Message::PRIO_ERROR), steam.errors);
        auto* windowContext = window->findChild<orv::launcher_frontend::ApplicationWindowContext*>();
        QSignalSpy entered(windowContext,
                           &orv::launcher_frontend::ApplicationWindowContext::virtualKeyboardInputFinished);

        runInPage(QStringLiteral("window.applicationWindow.showVirtualKeyboard('E-Mail', 40, false)"));
        // A fixed wait, because two of the cases expect no request and there is nothing to poll
        // for.
        QTest::qWait(300);
        const auto requests = controls::gamepadTextRequests();
        // Ends the test on a wrong count, which also protects the access to requests[0] below.
        ASSERT_EQ(requests.size(), steam.keyboards);
        // The dismissal is queued in all the cases and delivered by SteamAPI_RunCallbacks(). A
        // window without a keyboard must stay silent even when one arrives.
        controls::queueGamepadTextDismissal(true, "player@example.test");
        steamlayer::SteamAPI_RunCallbacks();
        if (steam.keyboards == 1) {
            EXPECT_EQ(requests[0].description, "E-Mail");
            EXPECT_EQ(requests[0].maxCharacters, 40u);
            ASSERT_EQ(entered.count(), 1);
            EXPECT_EQ(entered.at(0).at(0).toString(), QStringLiteral("player@example.test"));
        } else {
            EXPECT_EQ(entered.count(), 0);
        }
        // Closes the window before the next round. Otherwise create() would build the new window
        // while the old one still existed, and the last window would see the controls being reset.
        window.reset();
    }
    controls::reset();
}

// Goes through the manager's signals by reflection, so a signal added to the manager without a
// counterpart in the context fails here without a new test case.
TEST_F(MainWindowTest, EveryGamepadSignalReachesThePagesSignalOfTheSameName)
{
    // The backend reports controllers 3 and 5 as connected and its third function does nothing, so
    // the test needs no real gamepad.
    holvex::gamepad::GamepadManager manager(holvex::gamepad::GamepadBackend{
        [] { return QGamepadManager::instance(); }, [](const QGamepadManager&) { return QList<int>{3, 5}; },
        [](std::chrono::milliseconds) {}});
    gamepadManager = &manager;
    createLoading();
    auto* gamepad = window->findChild<orv::launcher_frontend::GamepadContext*>();
    EXPECT_EQ(gamepad->connectedControllers(), QList<int>({3, 5}));

    // Each value signal of the manager, by name, once with a value and a controller of its own.
    const QMetaObject& managerMeta = holvex::gamepad::GamepadManager::staticMetaObject;
    const QMetaObject& contextMeta = orv::launcher_frontend::GamepadContext::staticMetaObject;
    int relayed = 0;
    // Starting at methodOffset() leaves out the methods inherited from the base class.
    for (int index = managerMeta.methodOffset(); index < managerMeta.methodCount(); ++index) {
        const QMetaMethod signal = managerMeta.method(index);
        // The value signals have two parameters, the value and the controller.
        // connectedControllersChanged has one, so it is passed over here and checked after the
        // loop.
        if (signal.methodType() != QMetaMethod::Signal || signal.parameterCount() != 2) {
            continue;
        }
        SCOPED_TRACE(signal.methodSignature().toStdString());
        // Looks for the same name with the same parameter types; indexOfSignal() gives -1 when the
        // context has no such signal.
        const int contextIndex = contextMeta.indexOfSignal(signal.methodSignature());
        ASSERT_GE(contextIndex, 0);
        QSignalSpy spy(gamepad, contextMeta.method(contextIndex));
        // Each signal gets its own controller number, 100 for the first and 121 for the last of
        // the 22, so a mixed-up relay shows in the value.
        const int controller = 100 + relayed;
        // Axis-like values are doubles, 0.25 for the first signal in the sequence and one more for
        // each later position. The others are booleans, true at even positions.
        if (signal.parameterType(0) == QMetaType::Double) {
            signal.invoke(&manager, Qt::DirectConnection, Q_ARG(double, 0.25 + relayed), Q_ARG(int, controller));
        } else {
            signal.invoke(&manager, Qt::DirectConnection, Q_ARG(bool, relayed % 2 == 0), Q_ARG(int, controller));
        }
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(1).toInt(), controller);
        if (signal.parameterType(0) == QMetaType::Double) {
            EXPECT_EQ(spy.at(0).at(0).toDouble(), 0.25 + relayed);
        } else {
            EXPECT_EQ(spy.at(0).at(0).toBool(), relayed % 2 == 0);
        }
        ++relayed;
    }
    // Without this count the loop would also pass if the filter matched nothing.
    EXPECT_EQ(relayed, 22);

    QSignalSpy listChanged(gamepad, &orv::launcher_frontend::GamepadContext::connectedControllersChanged);
    emit manager.connectedControllersChanged({7});
    EXPECT_EQ(listChanged.count(), 1);
    EXPECT_EQ(gamepad->connectedControllers(), QList<int>({7}));
    // The manager is a local of this test and is destroyed before the fixture's window would be,
    // so the window has to go first.
    window.reset();
}

// A window of 1000 by 800 on 1920 by 1080 leaves 920 and 280 pixels; half of each gives the corner
// at 460, 140.
TEST_F(MainWindowTest, TheWindowStartsCentredOnItsScreen)
{
    createLoading();
    ASSERT_EQ(availableSize(), QSize(1920, 1080)) << "the virtual display's size";
    EXPECT_TRUE(waitForGeometry(QRect(460, 140, 1000, 800)))
        << window->geometry().x() << "," << window->geometry().y() << " " << window->width() << "x"
        << window->height();
    EXPECT_EQ(window->currentScreen().name(), QGuiApplication::primaryScreen()->name());
}

// Scales one window through a series of sizes, then repeats two on a screen with less available
// height. Each expected rectangle comes from the available size, except where only the full size
// limits the window.
TEST_F(MainWindowTest, AScaledWindowIsResizedAndCentredWhereAsked)
{
    createLoading();
    const QSize available = availableSize();
    ASSERT_EQ(available, QSize(1920, 1080)) << "the virtual display's size";
    struct Case {
        QSize size;
        bool centre;
        QRect expected;
    };
    // The order matters: the 640 by 480 case is not centred and expects the corner 0, 240 that the
    // case before it left behind. For 1001 by 801 the halves are 459.5 and 139.5, which become 459
    // and 139. A width of 2000 is cut to 1920, which leaves 0 on the left.
    const Case cases[] = {
        {{1000, 800}, true, {460, 140, 1000, 800}},
        // Odd remainders round toward zero.
        {{1001, 801}, true, {459, 139, 1001, 801}},
        // Never larger than the screen.
        {{1200, 1500}, true, {360, 0, 1200, 1080}},
        {{2000, 600}, true, {0, 240, 1920, 600}},
        // Without centring the window keeps its place.
        {{640, 480}, false, {0, 240, 640, 480}},
        {{3000, 480}, false, {0, 240, 1920, 480}},
    };
    const auto check = [this](const Case& scaled) {
        window->onWindowScaled(scaled.size, 1.0, scaled.centre);
        EXPECT_TRUE(waitForGeometry(scaled.expected))
            << scaled.size.width() << "x" << scaled.size.height() << " centred " << scaled.centre << ": got "
            << window->geometry().x() << "," << window->geometry().y() << " " << window->geometry().width() << "x"
            << window->geometry().height();
    };
    for (const Case& scaled : cases) {
        check(scaled);
    }

    // On a screen whose task bar takes 180 pixels, centring uses the rest, and a window taller than
    // the rest keeps its top edge on the screen.
    window->nextScreen = std::make_unique<frontend_test_support::FakeScreenProxy>(
        QStringLiteral("With task bar"), window->currentScreen().logicalDotsPerInch(), QSize(1920, 900),
        QSize(1920, 1080));
    // The new screen counts only after this call, which makes the window look for its screen
    // again.
    window->detectScreenChange();
    ASSERT_EQ(window->currentScreen().name(), QStringLiteral("With task bar"));
    // Centring uses the available 900 pixels: (900 - 850) / 2 gives 25 at the top.
    check({{1000, 850}, true, {460, 25, 1000, 850}});
    // Here (900 - 1000) / 2 would give -50, so the top is held at 0. The height stays 1000 because
    // the full screen has 1080 pixels.
    check({{1000, 1000}, true, {460, 0, 1000, 1000}});
}

// Moves the window on its own screen, off every screen, onto another screen and again within that
// one. Only the third move may be announced.
TEST_F(MainWindowTest, AMoveFollowsTheWindowOnlyToAScreenOfAnotherName)
{
    createLoading();
    const QString realScreen = window->currentScreen().name();
    std::vector<std::pair<QString, QString>> moves;
    // Stores the names and not the proxies, because the references are good only during the
    // signal.
    QObject::connect(window.get(), &MainWindow::movedToAnotherScreen,
                     [&moves](const ScreenProxyInterface& from, const ScreenProxyInterface& to) {
                         moves.emplace_back(from.name(), to.name());
                     });

    window->move(100, 100);
    // Long enough for the window to come to rest and look at its screen, so an unwanted
    // announcement would have been recorded.
    QTest::qWait(400);
    // Off every screen the window stays with the screen it knew.
    window->move(5000, 5000);
    QTest::qWait(400);
    // At least one, since a single move may lead to more than one look at the screen.
    EXPECT_GE(logs.count("Application window is off-screen."), 1u);
    EXPECT_TRUE(moves.empty());
    EXPECT_EQ(window->currentScreen().name(), realScreen);
    EXPECT_EQ(logs.count("Main window moved to display"), 0u);

    // A screen of another name at 1.5 times the DPI: the scaler rescales the page for it.
    window->nextScreen = std::make_unique<frontend_test_support::FakeScreenProxy>(
        QStringLiteral("Second"), 144.0, QSize(3840, 2100), QSize(3840, 2160));
    // The move is what makes the window look for its screen and find the new one; setting
    // nextScreen alone changes nothing.
    window->move(200, 150);
    QTest::qWait(30);
    EXPECT_TRUE(moves.empty()) << "the move is looked at once the window has come to rest";
    ASSERT_TRUE(waitUntil([&moves] { return !moves.empty(); }, 30s));
    EXPECT_EQ(moves, (std::vector<std::pair<QString, QString>>{{realScreen, QStringLiteral("Second")}}));
    EXPECT_EQ(window->currentScreen().name(), QStringLiteral("Second"));
    EXPECT_EQ(logs.count("Main window moved to display 'Second'."), 1u);
    // 144 DPI against 96 is a factor of 1.5, so 1000 by 800 becomes 1500 by 1200.
    EXPECT_TRUE(waitUntil([this] { return window->size() == QSize(1500, 1200); }, 30s))
        << window->size().width() << "x" << window->size().height();

    // Still on that screen: nothing more happens.
    window->detectScreenChange();
    window->move(250, 150);
    QTest::qWait(400);
    EXPECT_EQ(moves.size(), 1u);
}

// Calls resize() from the page with extreme, missing and wrongly typed arguments, and checks that
// the window stays between one pixel and the screen's size and that the page keeps working.
TEST_F(MainWindowTest, ThePageCannotSizeTheWindowBeyondItsScreen)
{
    createLoading();
    waitForFrontend();
    // A screen at 96 DPI, where the page's sizes are the window's.
    window->nextScreen = std::make_unique<frontend_test_support::FakeScreenProxy>(QStringLiteral("Plain"), 96.0,
                                                                                   QSize(1920, 1080));
    window->detectScreenChange();
    struct Case {
        const char* call;
        QRect expected;
    };
    // The largest request fills the screen from 0, 0. Zero and negative sizes are held to one
    // pixel, and centring that gives (1920 - 1) / 2 and (1080 - 1) / 2, rounded down to 959 and
    // 539.
    const Case exact[] = {
        {"window.applicationWindow.resize(2147483647, 2147483647)", {0, 0, 1920, 1080}},
        {"window.applicationWindow.resize(-2147483648, -5)", {959, 539, 1, 1}},
        {"window.applicationWindow.resize(0, 0)", {959, 539, 1, 1}},
        {"window.applicationWindow.resize(1000, 800)", {460, 140, 1000, 800}},
    };
    for (const Case& hostile : exact) {
        runInPage(QString::fromLatin1(hostile.call));
        EXPECT_TRUE(waitForGeometry(hostile.expected))
            << hostile.call << ": got " << window->geometry().x() << "," << window->geometry().y() << " "
            << window->width() << "x" << window->height();
    }
    // Of the four calls only the first exceeds the screen, so the line appears once.
    EXPECT_EQ(logs.count("does not fit the screen, using (1920 x 1080)."), 1u) << logs.dump();
    // The context holds the page's numbers first; the window then fits what is left to its screen.
    EXPECT_EQ(logs.count("The page's window size (-2147483648 x -5) was held to (1 x 1)."), 1u) << logs.dump();
    // These arguments have no single defined size, so the loop asks only that the window stays
    // within its limits.
    for (const char* call : {"window.applicationWindow.resize(1e300, -1e300)",
                             "window.applicationWindow.resize('a', {})", "window.applicationWindow.resize()"}) {
        runInPage(QString::fromLatin1(call));
        // With no exact geometry to wait for, the test gives the call a fixed time to take effect
        // before it looks.
        QTest::qWait(200);
        const QRect geometry = window->geometry();
        EXPECT_TRUE(geometry.width() >= 1 && geometry.width() <= 1920 && geometry.height() >= 1
                    && geometry.height() <= 1080 && geometry.y() >= 0)
            << call;
    }
    // The page still answers and still sizes its window.
    runInPage(QStringLiteral("window.applicationWindow.resize(1200, 900)"));
    // The corner follows from (1920 - 1200) / 2 = 360 and (1080 - 900) / 2 = 90.
    EXPECT_TRUE(waitForGeometry(QRect(360, 90, 1200, 900)));
    // The page's own variable is still there with its eleven names, so the page was neither lost
    // nor replaced by the calls above.
    EXPECT_EQ(evaluate(page(), QStringLiteral("window.published.length")).toInt(), 11);
}

} // namespace
