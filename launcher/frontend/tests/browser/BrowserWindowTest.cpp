// The browser window in the real web engine, with the test frontend as the program's page: the
// bootstrap's order, the contexts reached from the page, zoom, dragging by the page's regions with
// mouse events through the view, the engine's storage and a page calling every slot.

#include "launcher/frontend/tests/browser/BrowserWindowFixture.h"
#include "launcher/frontend/WebChannelBootstrap.h"
#include "launcher/frontend/WindowDragger.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"

#include <QFileInfo>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWheelEvent>

#include <signal.h>

namespace {

using namespace browser_window_test;

TEST_F(BrowserWindowTest, PublishesTheContextsInNameOrderAndTheFrontendReportsLoaded)
{
    QSignalSpy setUpFinished(contexts.application, &orv::launcher_frontend::ApplicationContext::setUpFinished);
    QSignalSpy frontendLoaded(contexts.application, &orv::launcher_frontend::ApplicationContext::frontendLoadSignaled);
    create(program.frontendPage());
    QSignalSpy loadStarted(browser, &BrowserWindow::loadStarted);
    QSignalSpy loadFinished(browser, &BrowserWindow::loadFinished);
    // Construction loads nothing: the load waits for the event loop.
    EXPECT_TRUE(page().url().isEmpty());
    EXPECT_EQ(mainWindow.centralWidget(), browser->webView());

    ASSERT_TRUE(waitUntil([&] { return frontendLoaded.count() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return loadFinished.count() == 1; }));
    EXPECT_EQ(loadStarted.count(), 1);
    EXPECT_EQ(loadFinished.at(0).at(0).toBool(), true);
    EXPECT_EQ(setUpFinished.count(), 1);

    const QJsonObject recorded = record();
    const QJsonArray inNameOrder = recordableContexts(
        page(), QJsonArray({"application", "application.finalizeSetup()", "applicationWindow", "authentication",
                            "configuration", "game", "gamepad", "log", "metrics", "store", "system", "user"}));
    EXPECT_EQ(recorded.value("received").toArray(), inNameOrder);
    // Only the note of a channel that answered before the page's script, if it did.
    for (const QJsonValue& error : recorded.value("errors").toArray()) {
        EXPECT_TRUE(error.toString().endsWith(QStringLiteral(" was assigned before the page's script ran")))
            << error.toString().toStdString();
    }
    // The bootstrap ran at document creation, before the page's own script.
    EXPECT_EQ(recorded.value("webChannelBeforePage").toString(), "object");
    EXPECT_EQ(recorded.value("logInHost").toString(), contexts.configuration->logInHost());

    // The page's region requests reached the dragger through the context.
    EXPECT_EQ(browser->windowDragger().draggableRegions(), QList<QRect>({QRect(0, 0, 1000, 40)}));
    EXPECT_EQ(browser->windowDragger().nonDraggableRegions(), QList<QRect>({QRect(900, 0, 100, 40)}));

    EXPECT_EQ(evaluate(page(), "navigator.userAgent").toString().toStdString(), userAgent);
    EXPECT_EQ(browser->webView()->contextMenuPolicy(), Qt::NoContextMenu);
    const QWebEngineSettings* settings = browser->webView()->settings();
    EXPECT_TRUE(settings->testAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls));
    EXPECT_TRUE(settings->testAttribute(QWebEngineSettings::Accelerated2dCanvasEnabled));
    EXPECT_TRUE(settings->testAttribute(QWebEngineSettings::WebGLEnabled));
}

TEST_F(BrowserWindowTest, ScalingSetsTheZoomAndCtrlWheelDoesNotChangeIt)
{
    loadFrontend();
    browser->onWindowScaled(QSize(1250, 1000), 1.25, true);
    EXPECT_DOUBLE_EQ(browser->webView()->zoomFactor(), 1.25);
    EXPECT_EQ(browser->windowDragger().windowSize(), QSize(1250, 1000));
    EXPECT_DOUBLE_EQ(browser->windowDragger().scaleFactor(), 1.25);

    const QPoint inside(500, 400);
    const auto wheel = [&](Qt::KeyboardModifiers modifiers) {
        QTest::keyPress(renderWidget(), Qt::Key_Control, modifiers);
        QWheelEvent event(inside, renderWidget()->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(renderWidget(), &event);
        QTest::keyRelease(renderWidget(), Qt::Key_Control, Qt::NoModifier);
    };
    wheel(Qt::ControlModifier);
    // A plain wheel scrolls the page, so the wheel does reach it.
    QWheelEvent plain(inside, renderWidget()->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(renderWidget(), &plain);
    EXPECT_TRUE(waitUntil([&] { return evaluate(page(), "window.scrollY").toDouble() > 0; }));
    EXPECT_DOUBLE_EQ(browser->webView()->zoomFactor(), 1.25);
    EXPECT_DOUBLE_EQ(evaluate(page(), "window.devicePixelRatio").toDouble(), 1.25);
}

TEST_F(BrowserWindowTest, ThePageDragsTheWindowByItsRegionsAndStillGetsTheClicks)
{
    loadFrontend();
    const QPoint start = mainWindow.pos();

    // A press in the draggable title bar, then a move: the grabbed point follows the cursor.
    sendMouse(QEvent::MouseButtonPress, QPoint(10, 5), start + QPoint(10, 5), Qt::LeftButton);
    sendMouse(QEvent::MouseMove, QPoint(10, 5), QPoint(300, 200), Qt::NoButton);
    EXPECT_TRUE(waitUntil([&] { return mainWindow.pos() == QPoint(290, 195); })) << mainWindow.pos().x();
    sendMouse(QEvent::MouseButtonRelease, QPoint(10, 5), QPoint(300, 200), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return record().value("mouseDowns").toArray() == QJsonArray{QJsonValue(QJsonArray{10, 5})}; }))
        << "the press did not reach the page";

    // Scaled by 1.25 the title bar covers widget pixels (0, 0, 1250 x 50) and the close box
    // (1125, 0, 125 x 50): its left column and the row below the bar do not drag, their neighbours do.
    browser->onWindowScaled(QSize(1250, 1000), 1.25, true);
    const auto dragFrom = [&](QPoint local) {
        const QPoint before = mainWindow.pos();
        sendMouse(QEvent::MouseButtonPress, local, before + local, Qt::LeftButton);
        sendMouse(QEvent::MouseMove, local, before + local + QPoint(7, 3), Qt::NoButton);
        sendMouse(QEvent::MouseButtonRelease, local, before + local + QPoint(7, 3), Qt::LeftButton);
        frontend_test_support::settle();
        return mainWindow.pos() - before;
    };
    EXPECT_EQ(dragFrom(QPoint(1124, 49)), QPoint(7, 3));
    EXPECT_EQ(dragFrom(QPoint(1125, 10)), QPoint(0, 0));
    EXPECT_EQ(dragFrom(QPoint(10, 50)), QPoint(0, 0));
    EXPECT_EQ(dragFrom(QPoint(0, 0)), QPoint(7, 3));
}

TEST_F(BrowserWindowTest, ASettledResizeGivesTheDraggerTheWindowSizeAndZoom)
{
    loadFrontend();
    browser->onWindowScaled(QSize(850, 680), 0.85, false);
    mainWindow.resize(850, 680);
    QSignalSpy settled(browser->findChild<QTimer*>(), &QTimer::timeout);
    browser->restartResizeTimer();
    EXPECT_EQ(browser->findChild<QTimer*>()->interval(), 200);
    ASSERT_TRUE(waitUntil([&] { return settled.count() == 1; }));
    EXPECT_EQ(browser->windowDragger().windowSize(), QSize(850, 680));
    EXPECT_DOUBLE_EQ(browser->windowDragger().scaleFactor(), 0.85);
}

TEST_F(BrowserWindowTest, TheEngineKeepsItsStorageInTheGivenFolder)
{
    loadFrontend();
    const QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    EXPECT_EQ(profile->persistentStoragePath(), program.storagePath() + "/persistent");
    EXPECT_EQ(profile->cachePath(), program.storagePath() + "/cache");
    EXPECT_EQ(profile->httpUserAgent().toStdString(), userAgent);
    // The paths were set after the view made its page; the page's local storage still lands there.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo(program.storagePath() + "/persistent/Local Storage").isDir(); }));
}

// A page can end its renderer (memory without end, an engine fault); the frameless window has no
// way back of its own and would stay empty for good.
TEST_F(BrowserWindowTest, TheFrontendComesBackAfterItsRendererEndsAFewTimesAMinute)
{
    loadFrontend();
    const int published = browser->currentChannel()->registeredObjects().size();
    // The window scaler's zoom stays with the page that replaces the one whose renderer ended.
    browser->webView()->setZoomFactor(1.25);
    QSignalSpy loadFinished(browser, &BrowserWindow::loadFinished);
    int ended = 0;
    const testing_support::LogCapture log;
    const auto endRenderer = [&] {
        // The view's page is the one shown now, whichever it is.
        QWebEnginePage& shown = page();
        QObject::connect(&shown, &QWebEnginePage::renderProcessTerminated, &shown, [&ended] { ++ended; });
        const qint64 renderer = shown.renderProcessPid();
        EXPECT_GT(renderer, 0);
        const int before = ended;
        ::kill(static_cast<pid_t>(renderer), SIGKILL);
        return waitUntil([&] { return ended == before + 1; });
    };
    const auto frontendLoaded = [this](std::chrono::milliseconds timeout) {
        return waitUntil(
            [this] {
                return evaluate(page(), QStringLiteral("window.testRecord && window.testRecord.loaded")).toBool();
            },
            timeout);
    };

    for (int restart = 1; restart <= static_cast<int>(BrowserWindow::rendererRestartLimit); ++restart) {
        ASSERT_TRUE(endRenderer());
        // The document it loads has the whole channel again, and has called its contexts.
        ASSERT_TRUE(frontendLoaded(browser_test::pageTimeout)) << "after the renderer ended " << restart << " times";
        ASSERT_TRUE(waitUntil([&] { return loadFinished.count() == restart; }));
        EXPECT_TRUE(loadFinished.last().at(0).toBool());
        EXPECT_EQ(browser->currentChannel()->registeredObjects().size(), published);
        EXPECT_EQ(browser->webView()->zoomFactor(), 1.25);
    }
    EXPECT_EQ(log.count("The page's renderer process ended: loading the frontend again."),
              BrowserWindow::rendererRestartLimit);
    // The pages replaced are gone, and the new one's guard is the profile's: a file outside the
    // frontend folder stays out of reach.
    EXPECT_TRUE(waitUntil([this] {
        return browser->webView()->findChildren<orv::launcher_ui::internals::WebEnginePage*>().size() == 1;
    }));
    const QUrl outside = QUrl::fromLocalFile(QString::fromStdString(program.path() + "/launcher.ini"));
    testing_support::writeFile(outside.toLocalFile().toStdString(), "instanceId=secret-value\n");
    evaluate(page(), QStringLiteral("var request = new XMLHttpRequest();"
                                    " request.onload = function () { window.outside = request.responseText; };"
                                    " request.onerror = function () { window.outside = 'refused'; };"
                                    " request.open('GET', '%1'); request.send(); true")
                         .arg(outside.toString()));
    ASSERT_TRUE(waitUntil([&] { return evaluate(page(), "!!window.outside").toBool(); }));
    EXPECT_EQ(evaluate(page(), "window.outside").toString(), QStringLiteral("refused"));
    EXPECT_TRUE(log.contains("Refused to read '" + outside.toString().toStdString() + "'")) << log.dump();

    // One more within the span: a page that ends its renderer at every load is not started again.
    ASSERT_TRUE(endRenderer());
    const int loads = loadFinished.count();
    // A page without a renderer answers no script: only the engine's side is watched.
    EXPECT_FALSE(waitUntil([&] { return page().renderProcessPid() != 0 || loadFinished.count() != loads; },
                           std::chrono::milliseconds(2000)));
    EXPECT_TRUE(log.contains("The page's renderer process ended again: the frontend is not loaded again."))
        << log.dump();
}

TEST_F(BrowserWindowTest, TheWindowShowsThePage)
{
    loadFrontend();
    // The page paints after it has loaded; its title bar and background have colours of their own.
    QImage shot;
    const bool painted = waitUntil([&] {
        shot = mainWindow.screen()->grabWindow(mainWindow.winId()).toImage();
        return shot.pixelColor(4, 4) == QColor("#1d8f52") && shot.pixelColor(500, 400) == QColor("#202a44")
               && shot.pixelColor(950, 20) == QColor("#b03030");
    });
    if (const QByteArray path = qgetenv("ORV_BROWSER_SCREENSHOT"); !path.isEmpty()) {
        shot.save(QString::fromLocal8Bit(path));
    }
    EXPECT_TRUE(painted) << "colours at the title bar, the body and the close box: "
                         << shot.pixelColor(4, 4).name().toStdString() << " "
                         << shot.pixelColor(500, 400).name().toStdString() << " "
                         << shot.pixelColor(950, 20).name().toStdString();
}

// The bootstrap lives on the engine's profile, which every window of the process shares: a page
// that ran it twice would connect twice and get every context twice.
TEST_F(BrowserWindowTest, EachWindowsPageRunsOneBootstrapAndNoPageDoesOnceTheWindowsAreGone)
{
    const QJsonArray everyContext({"application", "application.finalizeSetup()", "applicationWindow",
                                   "authentication", "configuration", "game", "gamepad", "log", "metrics", "store",
                                   "system", "user"});
    // Every page's initialisation call, counted where it arrives.
    QSignalSpy setUps(contexts.application, &orv::launcher_frontend::ApplicationContext::setUpFinished);
    const auto receivedOnce = [&setUps](QWebEnginePage& shown, const QJsonArray& expected, int pagesSoFar) {
        // A round trip begun once the page has loaded ends after the answers to a second
        // bootstrap's connection would have come.
        evaluate(shown, QStringLiteral("window.log.info('round trip', function () { window.roundTrip = true; }); true"));
        EXPECT_TRUE(waitUntil([&] { return evaluate(shown, QStringLiteral("window.roundTrip === true")).toBool(); }));
        const QJsonArray received =
            QJsonDocument::fromJson(evaluate(shown, QStringLiteral("JSON.stringify(window.testRecord.received)"))
                                        .toString()
                                        .toUtf8())
                .array();
        // A second bootstrap's names would show in the record, its call in the count.
        EXPECT_EQ(received, recordableContexts(shown, expected));
        EXPECT_EQ(setUps.count(), pagesSoFar);
    };
    const auto loaded = [](QWebEnginePage& shown) {
        return waitUntil([&] {
            return evaluate(shown, QStringLiteral("window.testRecord && window.testRecord.loaded")).toBool();
        });
    };
    // Another page of the profile: what it sees of a bootstrap, which finds no channel there.
    QWebEnginePage bystander;
    const auto bystanderSees = [&bystander] {
        QSignalSpy shown(&bystander, &QWebEnginePage::loadFinished);
        bystander.setHtml(QStringLiteral("<!DOCTYPE html><body>bystander</body>"));
        EXPECT_TRUE(waitUntil([&] { return shown.count() == 1; }));
        return evaluate(bystander, QStringLiteral("typeof window.%1 + ' ' + typeof window.webChannel")
                                       .arg(QString::fromLatin1(orv::launcher_ui::internals::webChannelReconnectFunction)))
            .toString()
            .toStdString();
    };

    loadFrontend();
    receivedOnce(page(), everyContext, 1);
    EXPECT_EQ(bystanderSees(), "function undefined");

    // A second window with a bootstrap of its own (one context fewer) while the first lives, then
    // the first goes: the second's page runs its own alone.
    auto registrations = orv::frontend_contexts::collectContextRegistrations(*contexts.owner);
    registrations.erase(QStringLiteral("gamepad"));
    QJsonArray withoutGamepad = everyContext;
    withoutGamepad.removeAt(6);
    QMainWindow otherWindow(nullptr, Qt::FramelessWindowHint);
    auto* other = new BrowserWindow(&otherWindow, QSize(1000, 800), program.frontendPage(), &interceptor,
                                    registrations, userAgent, program.storagePath(), &otherWindow);
    otherWindow.show();
    ASSERT_TRUE(loaded(*other->webView()->page())) << "the second window's page did not report loaded";
    receivedOnce(*other->webView()->page(), withoutGamepad, 2);
    delete browser;
    browser = nullptr;
    other->webView()->page()->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(waitUntil([&] {
        return !evaluate(*other->webView()->page(), QStringLiteral("window.roundTrip === true")).toBool();
    }));
    ASSERT_TRUE(loaded(*other->webView()->page())) << "the reloaded page did not report loaded";
    receivedOnce(*other->webView()->page(), withoutGamepad, 3);

    delete other;
    EXPECT_EQ(bystanderSees(), "undefined undefined");
}

TEST_F(BrowserWindowTest, APageCallingEverySlotWithHostileValuesLeavesTheLauncherWhole)
{
    loadFrontend();
    QSignalSpy quit(contexts.application, &orv::launcher_frontend::ApplicationContext::quitApplicationRequested);
    const QVariant calls = evaluate(page(), R"((function () {
  var names = ["application", "applicationWindow", "authentication", "configuration", "game", "gamepad",
               "log", "metrics", "store", "system", "user"];
  var values = [7, -1, 2147483647, -2147483648, 1e12, 1e308, null, true, "x".repeat(1 << 16),
                "line\r\n[Fatal] forged", {}, [[[]]], {steam: [7, null]}];
  var calls = 0;
  names.forEach(function (name) {
    var object = window[name];
    Object.getOwnPropertyNames(object).forEach(function (member) {
      if (typeof object[member] !== "function" || member === "deleteLater" || member.indexOf("__") === 0
          || member === "unwrapQObject" || member === "unwrapProperties" || member === "propertyUpdate"
          || member === "signalEmitted") {
        return;
      }
      values.forEach(function (value) {
        object[member](value, value, value, value);
        ++calls;
      });
    });
  });
  return calls;
})())");
    EXPECT_GT(calls.toInt(), 300);
    // The launcher is still here and the page still answers with sound values.
    EXPECT_TRUE(waitUntil([&] { return quit.count() == 13; }));
    EXPECT_TRUE(QStringList({"Unknown", "Offline", "Online"})
                    .contains(evaluate(page(), "window.system.onlineState").toString()));
    EXPECT_EQ(evaluate(page(), "typeof window.game.gameId").toString(), QStringLiteral("string"));
}

} // namespace
