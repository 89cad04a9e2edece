// The browser window in the real web engine, with the test frontend as the program's page: the
// bootstrap's order, the contexts reached from the page, links and windows that go to the system
// browser, navigations and frames that must not get the channel, zoom, and dragging by the page's
// regions with mouse events through the view.

#include "launcher/frontend/BrowserWindow.h"
#include "launcher/frontend/WebChannelBootstrap.h"
#include "launcher/frontend/WebEnginePage.h"
#include "launcher/frontend/WebEngineView.h"
#include "launcher/frontend/WindowDragger.h"
#include "launcher/frontend/tests/ContextTestSupport.h"
#include "launcher/frontend/tests/FrontendTestSupport.h"
#include "testing/browser/BrowserTestSupport.h"
#include "testing/EngineProcesses.h"
#include "testing/FileContents.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMouseEvent>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <unistd.h>
#include <map>
#include <memory>

namespace {

using browser_test::evaluate;
using browser_test::waitUntil;
using orv::launcher_ui::BrowserWindow;
using orv::launcher_ui::internals::ExternalPage;

const std::string userAgent = "ORVlauncher/2.7.2.46 (frontend-tests) (Windows 10 64-bit)";

class BrowserWindowTest : public ::testing::Test {
protected:
    BrowserWindowTest() : mainWindow(nullptr, Qt::FramelessWindowHint)
    {
        mainWindow.resize(1000, 800);
        mainWindow.move(0, 0);
    }

    /// Builds the browser window as the main window does and shows the window.
    void create(const QUrl& url)
    {
        browser = new BrowserWindow(&mainWindow, QSize(1000, 800), url, &interceptor,
                                    orv::frontend_contexts::collectContextRegistrations(*contexts.owner), userAgent,
                                    program.storagePath(), &mainWindow);
        auto* window = contexts.applicationWindow;
        QObject::connect(window, &orv::launcher_frontend::ApplicationWindowContext::addingDraggableRegionRequested,
                         browser, &BrowserWindow::addDraggableRegion);
        QObject::connect(window,
                         &orv::launcher_frontend::ApplicationWindowContext::addingNonDraggableRegionRequested,
                         browser, &BrowserWindow::addNonDraggableRegion);
        QObject::connect(window, &orv::launcher_frontend::ApplicationWindowContext::clearingAllRegionsRequested,
                         browser, &BrowserWindow::clearAllRegions);
        mainWindow.show();
    }

    QWebEnginePage& page() const { return *browser->webView()->page(); }

    /// The contexts the test frontend should have recorded, `expected` with its initialisation
    /// call. On a loaded machine the channel can answer before the page's script has run: the
    /// bootstrap has then made the call before the page could record it (the page notes that the
    /// contexts came first), and the call is counted where it arrives instead (setUpFinished).
    static QJsonArray recordableContexts(QWebEnginePage& shown, QJsonArray expected)
    {
        if (evaluate(shown, QStringLiteral("window.testRecord.errors.indexOf("
                                           "\"application was assigned before the page's script ran\") >= 0"))
                .toBool()) {
            for (int index = 0; index < expected.size(); ++index) {
                if (expected.at(index).toString() == QStringLiteral("application.finalizeSetup()")) {
                    expected.removeAt(index);
                    break;
                }
            }
        }
        return expected;
    }

    /// What the test frontend recorded.
    QJsonObject record() const
    {
        return QJsonDocument::fromJson(evaluate(page(), QStringLiteral("JSON.stringify(window.testRecord)"))
                                           .toString()
                                           .toUtf8())
            .object();
    }

    /// Loads the test frontend and waits until it has every context and has called them.
    void loadFrontend(const QString& query = {})
    {
        create(program.frontendPage(query));
        ASSERT_TRUE(waitUntil([this] { return evaluate(page(), QStringLiteral("window.testRecord && "
                                                                              "window.testRecord.loaded"))
                                                  .toBool(); }))
            << "the test frontend did not report loaded";
    }

    /// The widget the page is rendered into, which gets the mouse input.
    QWidget* renderWidget() const { return browser->webView()->focusProxy(); }

    /// The centre of a page element in widget pixels.
    QPoint centreOf(const QString& id) const
    {
        const QVariantList box = evaluate(page(), QStringLiteral("(function(){var r=document.getElementById('%1')"
                                                                 ".getBoundingClientRect();return [r.left+r.width/2,"
                                                                 "r.top+r.height/2];})()")
                                                      .arg(id))
                                     .toList();
        const double zoom = browser->webView()->zoomFactor();
        return QPoint(qRound(box.value(0).toDouble() * zoom), qRound(box.value(1).toDouble() * zoom));
    }

    void click(const QString& id) { QTest::mouseClick(renderWidget(), Qt::LeftButton, Qt::NoModifier, centreOf(id)); }

    void sendMouse(QEvent::Type type, QPoint local, QPoint global, Qt::MouseButton button)
    {
        QMouseEvent event = frontend_test_support::mouseEvent(type, local, global, button);
        QApplication::sendEvent(renderWidget(), &event);
    }

    browser_test::ProgramFolder program;
    browser_test::RecordingInterceptor interceptor;
    browser_test::UrlRecorder systemBrowser;
    context_test::Contexts contexts;
    QMainWindow mainWindow;
    BrowserWindow* browser = nullptr;
};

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

TEST_F(BrowserWindowTest, LinksAndNewWindowsGoToTheSystemBrowserAndThePageStays)
{
    testing_support::LogCapture log;
    loadFrontend();
    // The window limit's span passes only when the test says.
    auto now = std::chrono::steady_clock::now();
    browser->webView()->webEnginePage()->setClock([&now] { return now; });
    QSignalSpy loadStarted(browser, &BrowserWindow::loadStarted);
    QSignalSpy loadFinished(browser, &BrowserWindow::loadFinished);
    const QUrl frontend = page().url();
    const int topLevelWindows = QApplication::topLevelWidgets().size();

    click("external-link");
    ASSERT_TRUE(waitUntil([&] { return systemBrowser.urls.size() == 1; }));
    EXPECT_EQ(systemBrowser.urls.at(0), QUrl("https://news.example.test/launcher?code=secret-code"));

    click("open-window");
    ASSERT_TRUE(waitUntil([&] { return systemBrowser.urls.size() == 2; }));
    EXPECT_EQ(systemBrowser.urls.at(1), QUrl("https://shop.example.test/offer"));
    // The throw-away page is gone after its first navigation request; no native window opened.
    EXPECT_TRUE(waitUntil([&] { return page().findChildren<ExternalPage*>().isEmpty(); }));
    EXPECT_EQ(QApplication::topLevelWidgets().size(), topLevelWindows);

    // A mail address goes to the system as a link does, without the fields that are no mail's own.
    click("mail-link");
    ASSERT_TRUE(waitUntil([&] { return systemBrowser.urls.size() == 3; }));
    EXPECT_EQ(systemBrowser.urls.at(2), QUrl("mailto:support@example.test?subject=Launcher"));
    click("mail-attach-link");
    ASSERT_TRUE(waitUntil([&] { return systemBrowser.urls.size() == 4; }));
    EXPECT_EQ(systemBrowser.urls.at(3), QUrl("mailto:support@example.test"));
    click("file-link");
    EXPECT_TRUE(waitUntil([&] {
        return log.contains("Refused to open 'file:///etc/hostname' in the system browser: only http, https and mail "
                            "addresses are opened.");
    })) << log.dump();
    EXPECT_EQ(systemBrowser.urls.size(), 4);
    EXPECT_EQ(page().url(), frontend);
    // A refused link is no load of the frontend: the owner's load handlers hear nothing.
    EXPECT_EQ(loadStarted.count(), 0);
    EXPECT_EQ(loadFinished.count(), 0);
    EXPECT_TRUE(log.contains("Received request to open window of type: 1.")) << log.dump();

    // A page that opened all the windows it may still leaves the user's link working.
    now += orv::launcher_ui::internals::WebEnginePage::windowOpenSpan;
    evaluate(page(), "for (var i = 0; i < 8; ++i) { window.open('https://popup.example.test/' + i); } true");
    ASSERT_TRUE(waitUntil([&] { return systemBrowser.urls.size() == 9; }));
    click("external-link");
    ASSERT_TRUE(waitUntil([&] { return systemBrowser.urls.size() == 10; })) << log.dump();
    EXPECT_EQ(systemBrowser.urls.at(9), QUrl("https://news.example.test/launcher?code=secret-code"));
    EXPECT_EQ(log.count("Refused to open more than 5 windows within 10 seconds."), 1U) << log.dump();

    // A script clicks links as fast as it likes: they have a limit of their own.
    evaluate(page(), "for (var i = 0; i < 40; ++i) { document.getElementById('external-link').click(); } true");
    ASSERT_TRUE(waitUntil([&] { return log.contains("Refused to open more than 5 links within 10 seconds."); }))
        << log.dump();
    frontend_test_support::settle();
    EXPECT_EQ(systemBrowser.urls.size(), 14);
    EXPECT_EQ(log.count("Refused to open more than 5 links within 10 seconds."), 1U) << log.dump();
    EXPECT_EQ(log.count("Refused to open more than 5 windows within 10 seconds."), 1U) << log.dump();
    EXPECT_EQ(page().url(), frontend);
}

// Some mail programs attach the file that a field of a mail address names, and read fields in more
// ways than the standard's.
TEST_F(BrowserWindowTest, MailAddressesReachTheSystemWithTheirMailFieldsAlone)
{
    loadFrontend();
    auto now = std::chrono::steady_clock::now();
    browser->webView()->webEnginePage()->setClock([&now] { return now; });
    const struct {
        const char* address;
        const char* handedOn;
    } cases[] = {
        {"mailto:a@example.invalid?subject=x;attachment=/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid?subject=x&Attach=/etc/passwd&body=y", "mailto:a@example.invalid?subject=x&body=y"},
        {"mailto:a@example.invalid?%61ttachment=%2Fetc%2Fpasswd&Body=y", "mailto:a@example.invalid?body=y"},
        {"mailto:a@example.invalid?subject=x?attach=/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid?subject=x#attach=/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid;attachment=/etc/passwd?cc=b@example.invalid",
         "mailto:a@example.invalid?cc=b@example.invalid"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.address);
        const int before = systemBrowser.urls.size();
        evaluate(page(), QStringLiteral(R"(var a = document.createElement("a"); a.href = "%1"; a.textContent = "mail";
document.body.appendChild(a); a.click(); true)")
                             .arg(QString::fromLatin1(entry.address)));
        ASSERT_TRUE(waitUntil([&] { return systemBrowser.urls.size() == before + 1; }));
        EXPECT_EQ(systemBrowser.urls.last().toString(QUrl::FullyEncoded).toStdString(), entry.handedOn);
        now += orv::launcher_ui::internals::WebEnginePage::linkOpenSpan;
    }
}

/// Serves the frame page, and a sign-in page, to the test frontend from another origin.
class ForeignOrigin {
public:
    ForeignOrigin()
    {
        server.setHandler([this](const testing_support::RecordedRequest& request) {
            testing_support::ScriptedResponse response;
            response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            if (request.path == "/redirect") {
                // "/redirect?to=<address>": the address as given, unencoded.
                response.status = 302;
                response.headers = {{"Location", request.uri.substr(request.uri.find("?to=") + 4)}};
                return response;
            }
            const auto page = pages.find(request.path);
            response.body = page != pages.end() ? page->second : "<!DOCTYPE html><title>Sign in</title>";
            return response;
        });
    }

    QString url(const QString& path) const { return QString::fromStdString(server.baseUrl()) + path; }
    /// The address on a host of a site of its own, "site<n>.localhost", served by the same server.
    std::string siteUrl(int site, const std::string& path) const
    {
        return "https://site" + std::to_string(site) + ".localhost:" + std::to_string(server.port()) + path;
    }

    // Set before the server is asked: the handler reads them on the server's thread.
    std::map<std::string, std::string> pages{{"/frame.html", browser_test::frontendFile("frame.html")},
                                             {"/login", browser_test::frontendFile("login.html")},
                                             {"/on_login_success", browser_test::frontendFile("embed.html")}};
    testing_support::HttpsTestServer server;
};

TEST_F(BrowserWindowTest, AFrameOfAnotherOriginLoadsWithoutTheChannel)
{
    ForeignOrigin foreign;
    // The page's load cannot end while its frame is held: its start is announced before that.
    foreign.server.holdResponses();
    create(program.frontendPage(QStringLiteral("frame=") + foreign.url("/frame.html")));
    QSignalSpy loadStarted(browser, &BrowserWindow::loadStarted);
    QSignalSpy loadFinished(browser, &BrowserWindow::loadFinished);
    ASSERT_TRUE(waitUntil([&] { return loadStarted.count() == 1 && foreign.server.requestCount() == 1; }));
    EXPECT_EQ(loadFinished.count(), 0);
    foreign.server.releaseResponses();

    ASSERT_TRUE(waitUntil([&] { return !record().value("messages").toArray().isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return loadFinished.count() == 1; }));
    const QJsonObject message = record().value("messages").toArray().at(0).toObject();
    EXPECT_EQ(message.value("origin").toString(), QString::fromStdString(foreign.server.baseUrl()));
    EXPECT_EQ(message.value("data").toString(), R"({"qt":"undefined","transport":"none","webChannel":"undefined"})");
    // The frame's request went through the profile's interceptor.
    const auto requests = interceptor.requests();
    EXPECT_NE(std::find(requests.cbegin(), requests.cend(), QUrl(foreign.url("/frame.html"))), requests.cend());
}

TEST_F(BrowserWindowTest, AMainFrameNavigationElsewhereIsRefusedAndIsNoLoad)
{
    testing_support::LogCapture log;
    loadFrontend();
    QSignalSpy loadStarted(browser, &BrowserWindow::loadStarted);
    QSignalSpy loadFinished(browser, &BrowserWindow::loadFinished);

    // A script's navigation is no click of the user's: it is refused and logged, and opens nothing.
    evaluate(page(), "window.location.href = 'https://elsewhere.example.test/page?token=abc'; true");
    ASSERT_TRUE(waitUntil([&] {
        return log.contains("Refused to show 'https://elsewhere.example.test/page' in the launcher's window.");
    })) << log.dump();
    EXPECT_FALSE(log.contains("token=abc")) << log.dump();

    evaluate(page(), "window.location.href = 'data:text/html,<p>elsewhere</p>'; true");
    ASSERT_TRUE(waitUntil([&] {
        return log.contains("Refused to show 'data:text/html,%3Cp%3Eelsewhere%3C/p%3E' in the launcher's window.");
    })) << log.dump();

    // The refused loads ended before this load of the frontend's own page, which is announced.
    const QUrl second = program.addFrontendFile("second.html", browser_test::frontendFile("index.html"));
    evaluate(page(), "window.location.href = 'second.html'; true");
    ASSERT_TRUE(waitUntil([&] { return loadFinished.count() == 1; }));
    EXPECT_EQ(loadStarted.count(), 1);
    EXPECT_EQ(loadFinished.at(0).at(0).toBool(), true);
    EXPECT_EQ(page().url(), second);
    EXPECT_TRUE(waitUntil([&] { return record().value("loaded").toBool(); })) << "the frontend page lost its channel";
    EXPECT_TRUE(systemBrowser.urls.isEmpty());
}

TEST_F(BrowserWindowTest, AWholeSignInThroughTheEmbedPageReachesOnlyTheSignIn)
{
    ForeignOrigin login;
    ForeignOrigin embed;
    create(program.frontendPage());
    // In the launcher the origins come from the endpoint accessors; here from the test.
    browser->webView()->webEnginePage()->setFrontendOrigins(orv::launcher_ui::internals::FrontendOrigins(
        program.frontendPage(), {QUrl(login.url("/"))}, {QUrl(embed.url("/"))}));
    ASSERT_TRUE(waitUntil([&] { return evaluate(page(), "window.testRecord && window.testRecord.loaded").toBool(); }));
    QSignalSpy signIn(contexts.authentication,
                      &orv::launcher_frontend::AuthenticationContext::signInWithAuthorizationCodeRequested);
    QSignalSpy setUp(contexts.application, &orv::launcher_frontend::ApplicationContext::setUpFinished);
    contexts.authentication->setAccessToken(QStringLiteral("live-access-token"));

    // The login page stays in the window and reaches nothing, not even through the transport.
    evaluate(page(), QStringLiteral("window.location.href = '%1'; true").arg(login.url("/login")));
    ASSERT_TRUE(waitUntil([&] {
        return evaluate(page(), "window.loginRecord !== undefined && window.loginRecord.objects !== null").toBool();
    }));
    EXPECT_EQ(evaluate(page(), "JSON.stringify(window.loginRecord)").toString(),
              R"({"authentication":"undefined","objects":[]})");

    // The login sends the browser on to the embed page with the code, which hands it over.
    evaluate(page(), QStringLiteral("window.location.href = '%1'; true")
                         .arg(login.url("/redirect?to=" + embed.url("/on_login_success?origin=client&code=code-7"))));
    ASSERT_TRUE(waitUntil([&] { return signIn.count() == 1; })) << "the embed page did not hand the code over";
    EXPECT_EQ(signIn.at(0).at(0).toString(), QStringLiteral("code-7"));
    const auto embedRecord = [&] {
        return QJsonDocument::fromJson(evaluate(page(), "JSON.stringify(window.embedRecord)").toString().toUtf8())
            .object();
    };
    QJsonObject recorded = embedRecord();
    EXPECT_EQ(recorded.value("published").toArray(), QJsonArray{"authentication"});
    EXPECT_EQ(recorded.value("signIn").toString(), "function");
    EXPECT_EQ(recorded.value("signOut").toString(), "undefined");
    EXPECT_EQ(recorded.value("accessToken").toString(), "undefined");
    EXPECT_EQ(recorded.value("state").toString(), "notAttempted");
    // The state follows the sign-in.
    contexts.authentication->onSignInStarted();
    EXPECT_TRUE(waitUntil([&] { return embedRecord().value("states").toArray() == QJsonArray{"inProgress"}; }));
    evaluate(page(), "window.probeTransport(); true");
    ASSERT_TRUE(waitUntil([&] { return embedRecord().contains("rawObjects"); }));
    recorded = embedRecord();
    EXPECT_EQ(recorded.value("rawObjects").toArray(), QJsonArray{"authentication"});
    EXPECT_EQ(recorded.value("rawSignOut").toString(), "undefined");
    EXPECT_EQ(recorded.value("rawAccessToken").toString(), "undefined");
    EXPECT_EQ(setUp.count(), 0);

    // Back in the frontend, the page has every context again.
    evaluate(page(), "history.go(-2); true");
    ASSERT_TRUE(waitUntil([&] { return evaluate(page(), "window.testRecord && window.testRecord.loaded").toBool(); }))
        << page().url().toString().toStdString();
    EXPECT_EQ(page().url(), program.frontendPage());
    EXPECT_EQ(evaluate(page(), "window.authentication.accessToken").toString(), QStringLiteral("live-access-token"));
    EXPECT_EQ(evaluate(page(), "typeof window.user").toString(), QStringLiteral("object"));
    EXPECT_EQ(setUp.count(), 1);
    EXPECT_TRUE(systemBrowser.urls.isEmpty());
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

/// Opens the page's window hook to the test.
class PageWithWindows : public orv::launcher_ui::internals::WebEnginePage {
public:
    using WebEnginePage::createWindow;
    using WebEnginePage::WebEnginePage;
};

TEST(WebEnginePage, NewWindowsOfTheKnownTypesBecomeThrowAwayPagesAndOthersGetTheDefault)
{
    testing_support::LogCapture log;
    PageWithWindows page(nullptr);
    for (const auto type : {QWebEnginePage::WebBrowserWindow, QWebEnginePage::WebBrowserTab, QWebEnginePage::WebDialog,
                            QWebEnginePage::WebBrowserBackgroundTab}) {
        QWebEnginePage* created = page.createWindow(type);
        ASSERT_NE(dynamic_cast<ExternalPage*>(created), nullptr) << type;
        EXPECT_EQ(created->parent(), &page);
    }
    EXPECT_EQ(page.createWindow(static_cast<QWebEnginePage::WebWindowType>(7)), nullptr);
    EXPECT_EQ(testing_support::levelTaggedLines(log),
              std::vector<std::string>({"I: Received request to open window of type: 0.", "D: Opening in external browser.",
                                        "I: Received request to open window of type: 1.", "D: Opening in external browser.",
                                        "I: Received request to open window of type: 2.", "D: Opening in external browser.",
                                        "I: Received request to open window of type: 3.", "D: Opening in external browser.",
                                        "I: Received request to open window of type: 7.",
                                        "W: Unknown WebWindowType: 7. Using default handler."}));
}

TEST_F(BrowserWindowTest, ASignInPageLeadsTheWindowToOtherHostsWithoutTheChannelUntilItIsBackOnTheFrontend)
{
    testing_support::LogCapture log;
    ForeignOrigin login;
    ForeignOrigin embed;
    ForeignOrigin provider;
    ForeignOrigin tokenService;
    // The identity provider's page records what it can reach, as a login page does.
    provider.pages["/authorize"] = browser_test::frontendFile("login.html");
    create(program.frontendPage());
    browser->webView()->webEnginePage()->setFrontendOrigins(orv::launcher_ui::internals::FrontendOrigins(
        program.frontendPage(), {QUrl(login.url("/"))}, {QUrl(embed.url("/"))}, {QUrl(tokenService.url("/"))}));
    ASSERT_TRUE(waitUntil([&] { return evaluate(page(), "window.testRecord && window.testRecord.loaded").toBool(); }));
    QSignalSpy loadStarted(browser, &BrowserWindow::loadStarted);
    QSignalSpy loadFinished(browser, &BrowserWindow::loadFinished);
    QSignalSpy signIn(contexts.authentication,
                      &orv::launcher_frontend::AuthenticationContext::signInWithAuthorizationCodeRequested);
    const auto go = [&](const QString& url) {
        evaluate(page(), QStringLiteral("window.location.href = '%1'; true").arg(url));
    };

    // The sign-in host sends the window on to the provider, which is shown with no context at all.
    go(login.url("/redirect?to=" + provider.url("/authorize")));
    ASSERT_TRUE(waitUntil([&] { return loadFinished.count() == 1; })) << log.dump();
    EXPECT_EQ(loadFinished.at(0).at(0).toBool(), true);
    EXPECT_EQ(loadStarted.count(), 1);
    EXPECT_EQ(page().url(), QUrl(provider.url("/authorize")));
    ASSERT_TRUE(waitUntil([&] {
        return evaluate(page(), "window.loginRecord !== undefined && window.loginRecord.objects !== null").toBool();
    }));
    EXPECT_EQ(evaluate(page(), "JSON.stringify(window.loginRecord)").toString(),
              R"({"authentication":"undefined","objects":[]})");
    EXPECT_TRUE(browser->currentChannel()->registeredObjects().isEmpty());

    // The provider posts its answer back to the sign-in host, which sends the window to the embed
    // page with the code: the sign-in completes in the window.
    evaluate(page(), QStringLiteral("var form = document.createElement('form'); form.method = 'post';"
                                    "form.action = '%1'; document.body.appendChild(form); form.submit(); true")
                         .arg(login.url("/redirect?to=" + embed.url("/on_login_success?origin=client&code=code-9"))));
    ASSERT_TRUE(waitUntil([&] { return signIn.count() == 1; })) << log.dump();
    EXPECT_EQ(signIn.at(0).at(0).toString(), QStringLiteral("code-9"));
    ASSERT_TRUE(provider.server.waitForRequests(1));
    EXPECT_TRUE(systemBrowser.urls.isEmpty());

    // The token service's host is never shown, whoever leads there.
    const int finished = loadFinished.count();
    go(embed.url("/redirect?to=" + tokenService.url("/authorize")));
    ASSERT_TRUE(waitUntil([&] {
        return log.contains("Refused to show '" + tokenService.url("/authorize").toStdString()
                            + "' in the launcher's window.");
    })) << log.dump();
    ASSERT_TRUE(waitUntil([&] { return loadFinished.count() == finished + 1; }));
    EXPECT_EQ(page().url().path(), QStringLiteral("/on_login_success"));
    EXPECT_EQ(tokenService.server.requestCount(), 0U);

    // Back on the frontend, nothing leads the window elsewhere any more.
    browser->showFrontend();
    ASSERT_TRUE(waitUntil([&] { return evaluate(page(), "window.testRecord && window.testRecord.loaded").toBool(); }));
    go(provider.url("/authorize?again"));
    ASSERT_TRUE(waitUntil([&] {
        return log.contains("Refused to show '" + provider.url("/authorize").toStdString() + "' in the launcher's window.");
    })) << log.dump();
    EXPECT_EQ(page().url(), program.frontendPage());
    for (const auto& request : provider.server.requests()) {
        EXPECT_EQ(request.uri.find("again"), std::string::npos) << request.uri;
    }
}

TEST_F(BrowserWindowTest, TheMakersFramesRunApartFromTheFrontendAndWhatTheyHoldSharesOneMoreRenderer)
{
    testing_support::LogCapture log;
    ForeignOrigin foreign;
    // A page on a host of the maker's (the test main names the loopback address one) holds frames
    // of twelve other sites, each a host of its own on the same server (the engine finds every
    // host below "localhost" on the loopback interface by itself), and passes on what they say.
    // One of them holds its thread for a while.
    std::string frames = "<!DOCTYPE html><body>";
    for (int site = 0; site < 12; ++site) {
        frames += "<iframe src=\"" + foreign.siteUrl(site, site == 5 ? "/busy.html" : "/child.html") + "\"></iframe>";
    }
    frames += R"(<script>
window.addEventListener("message", function (event) { top.postMessage(event.data, "*"); });
</script></body>)";
    foreign.pages["/frames.html"] = frames;
    foreign.pages["/child.html"] = "<!DOCTYPE html><script>parent.postMessage(location.host, '*');</script>";
    foreign.pages["/busy.html"] = "<!DOCTYPE html><script>setTimeout(function () {"
                                  " parent.postMessage('busy', '*');"
                                  " var until = Date.now() + 4000; while (Date.now() < until) {}"
                                  " parent.postMessage('done', '*'); }, 300);</script>";
    loadFrontend();
    // The frontend notes its timer's longest gap while the frame is busy.
    evaluate(page(), QStringLiteral(R"(window.busy = { working: false, longest: 0, last: Date.now() };
setInterval(function () {
  var now = Date.now();
  if (window.busy.working) { window.busy.longest = Math.max(window.busy.longest, now - window.busy.last); }
  window.busy.last = now;
}, 20);
window.addEventListener("message", function (event) {
  if (event.data === "busy") { window.busy.working = true; window.busy.longest = 0; }
  if (event.data === "done") { window.busy.working = false; window.busy.done = true; }
});
var frame = document.createElement("iframe"); frame.src = "%1"; document.body.appendChild(frame); true)")
                         .arg(foreign.url("/frames.html")));
    const auto messages = [&] {
        QStringList data;
        for (const QJsonValue message : record().value("messages").toArray()) {
            data.append(message.toObject().value("data").toString());
        }
        return data;
    };
    ASSERT_TRUE(waitUntil([&] { return evaluate(page(), "window.busy.done === true").toBool(); })) << log.dump();
    ASSERT_TRUE(waitUntil([&] { return messages().filter(".localhost:").size() == 11; }))
        << messages().join(" ").toStdString();
    // Four seconds of the frame's loop did not hold the frontend's timer up.
    EXPECT_LT(evaluate(page(), "window.busy.longest").toInt(), 2000);
    // The frontend's, the maker's page's, and one for all it holds; and one the engine keeps for
    // the next page.
    const int renderers = testing_support::rendererProcessesBelow(::getpid());
    EXPECT_GE(renderers, 3);
    EXPECT_LE(renderers, 4);

    // A frame on another host that the frontend itself asks for, or a document it made with no
    // origin of its own, would share the frontend's renderer: refused.
    const struct {
        int site;
        const char* frame; // %1: the address
    } ownFrames[] = {
        {20, "var own = document.createElement('iframe'); own.src = '%1'; document.body.appendChild(own);"},
        {21, "var made = document.createElement('iframe'); made.srcdoc = \"<iframe src='%1'></iframe>\";"
             "document.body.appendChild(made);"},
        {22, "var data = document.createElement('iframe');"
             "data.src = 'data:text/html,' + encodeURIComponent(\"<iframe src='%1'></iframe>\");"
             "document.body.appendChild(data);"},
    };
    auto now = std::chrono::steady_clock::now();
    browser->webView()->webEnginePage()->setClock([&now] { return now; });
    for (const auto& own : ownFrames) {
        const std::string address = foreign.siteUrl(own.site, "/child.html");
        SCOPED_TRACE(own.frame);
        evaluate(page(), QString::fromLatin1(own.frame).arg(QString::fromStdString(address)) + "true");
        ASSERT_TRUE(waitUntil([&] { return log.contains("Refused to show '" + address + "' in a frame of the frontend"); }))
            << log.dump();
        // The next refusal starts a burst of its own.
        now += orv::launcher_ui::internals::WebEnginePage::refusalQuiet;
    }
    frontend_test_support::settle();
    EXPECT_EQ(log.count("' in a frame of the frontend: its frames show the frontend's own hosts only."), 3U);
    for (const auto& own : ownFrames) {
        EXPECT_FALSE(messages().contains(QString::fromStdString(foreign.siteUrl(own.site, "")).mid(8))) << log.dump();
    }
}

TEST_F(BrowserWindowTest, ARemoteFrameOpensNoOtherProgramAndNoTopNavigationAndItsWindowsAreLimited)
{
    testing_support::LogCapture log;
    ForeignOrigin foreign;
    foreign.pages["/hostile.html"] = R"(<!DOCTYPE html><body>
<form id="smb" action="smb://host/share" method="post"><input name="a" value="b"></form>
<iframe src="ms-msdt:/id%20PCWDiagnostic%20/skip%20force"></iframe>
<iframe src="file:///etc/hostname"></iframe>
<script>
for (var i = 0; i < 8; ++i) { window.open("https://popup.example.test/" + i); }
try { top.location = "https://elsewhere.example.test/top"; } catch (e) {}
new Image().src = "/script-ran";
document.getElementById("smb").submit();
</script></body>)";
    create(program.frontendPage(QStringLiteral("frame=") + foreign.url("/hostile.html")));
    // Only the five windows within the limit reached the desktop's opener (which gets every
    // scheme here, ms-msdt and smb among them).
    ASSERT_TRUE(waitUntil([&] { return systemBrowser.urls.size() >= 5; })) << systemBrowser.urls.size();
    ASSERT_TRUE(waitUntil([&] {
        const auto requests = foreign.server.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const testing_support::RecordedRequest& request) { return request.path == "/script-ran"; });
    })) << log.dump();
    // The frame's script may not move the launcher's window elsewhere (a frame of another site, in a
    // renderer of its own, is refused by the engine without the user's click), nor open it outside.
    QTest::qWait(1000);
    frontend_test_support::settle();
    ASSERT_EQ(systemBrowser.urls.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(systemBrowser.urls.at(i), QUrl("https://popup.example.test/" + QString::number(i)));
    }
    EXPECT_EQ(log.count("Refused to open more than 5 windows within 10 seconds."), 1U) << log.dump();
    EXPECT_EQ(page().url(), program.frontendPage(QStringLiteral("frame=") + foreign.url("/hostile.html")));
}

// The engine shows about:blank in the whole window for a frame without asking the page, and the
// frontend's document would be gone with its state.
TEST_F(BrowserWindowTest, AFramesBlankPageForTheWholeWindowIsRefusedAndTheFrontendKeepsItsState)
{
    testing_support::LogCapture log;
    ForeignOrigin foreign;
    // Each click of the user's in the frame asks for the page in another way.
    foreign.pages["/blank.html"] = R"html(<!DOCTYPE html><body style="margin:0">
<a id="link" href="about:blank" target="_top"></a>
<button style="position:fixed; left:0; top:0; width:100%; height:100%" onclick="blank()">blank</button>
<script>
var ways = [
  function () { window.open("about:blank", "_top"); },
  function () { document.getElementById("link").click(); },
  function () { top.location.href = "about:blank#again"; },
];
var clicks = 0;
function blank() { ways[clicks++ % ways.length](); }
parent.postMessage("ready", "*");
</script></body>)html";
    loadFrontend(QStringLiteral("frame=") + foreign.url("/blank.html"));
    const auto frameReady = [&] {
        return waitUntil([&] { return record().value("messages").toArray().contains(QJsonObject{
                                   {"origin", QString::fromStdString(foreign.server.baseUrl())}, {"data", "ready"}}); });
    };
    ASSERT_TRUE(frameReady());
    evaluate(page(), "window.state = 'kept'; true");
    QSignalSpy loadStarted(browser, &BrowserWindow::loadStarted);
    QSignalSpy viewLoads(&page(), &QWebEnginePage::loadStarted);
    const QUrl frontend = page().url();
    const std::string refused = "Refused a navigation away from the frontend that its document held back";
    for (std::size_t clicks = 1; clicks <= 3; ++clicks) {
        QTest::mouseClick(renderWidget(), Qt::LeftButton, Qt::NoModifier, centreOf("foreign-frame"));
        ASSERT_TRUE(waitUntil([&] { return log.count(refused) == clicks; })) << log.dump();
    }
    frontend_test_support::settle();
    EXPECT_EQ(page().url(), frontend);
    EXPECT_EQ(evaluate(page(), "window.state").toString(), QStringLiteral("kept"));
    EXPECT_EQ(viewLoads.count(), 0);
    EXPECT_EQ(loadStarted.count(), 0);
    EXPECT_FALSE(log.contains("Refused to show 'about:blank'")) << log.dump();

    // The launcher's own load goes while the user's focus is in the frame.
    EXPECT_EQ(evaluate(page(), "document.activeElement.id").toString(), QStringLiteral("foreign-frame"));
    browser->showFrontend();
    ASSERT_TRUE(waitUntil([&] { return loadStarted.count() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return record().value("loaded").toBool(); }));
    EXPECT_EQ(evaluate(page(), "typeof window.state").toString(), QStringLiteral("undefined"));
    ASSERT_TRUE(frameReady());
    QTest::mouseClick(renderWidget(), Qt::LeftButton, Qt::NoModifier, centreOf("foreign-frame"));
    ASSERT_TRUE(waitUntil([&] { return log.count(refused) == 4; })) << log.dump();

    // And so does the frontend's own script's.
    EXPECT_EQ(evaluate(page(), "document.activeElement.id").toString(), QStringLiteral("foreign-frame"));
    const QUrl second = program.addFrontendFile("second.html", browser_test::frontendFile("index.html"));
    evaluate(page(), "window.location.href = 'second.html'; true");
    EXPECT_TRUE(waitUntil([&] { return page().url() == second && record().value("loaded").toBool(); }));
    EXPECT_EQ(log.count(refused), 4U) << log.dump();
}

TEST_F(BrowserWindowTest, NoLocalFileOutsideTheFrontendFolderLoadsOrIsRead)
{
    testing_support::LogCapture log;
    const std::string settings = program.path() + "/launcher.ini";
    testing_support::writeFile(settings, "instanceId=secret-value\n");
    program.addFrontendFile("data.json", R"({"own": true})");
    const QUrl outside = QUrl::fromLocalFile(QString::fromStdString(settings));
    loadFrontend(QStringLiteral("frame=") + outside.toString());
    ASSERT_TRUE(waitUntil([&] {
        return log.contains("' in a frame of the launcher's window.") || log.contains("Refused to read '");
    })) << log.dump();

    evaluate(page(), QStringLiteral("window.reads = {};"
                                    "function read(url, key) { var request = new XMLHttpRequest();"
                                    " request.onload = function () { window.reads[key] = request.responseText; };"
                                    " request.onerror = function () { window.reads[key] = 'refused'; };"
                                    " request.open('GET', url); request.send(); }"
                                    "read('%1', 'outside'); read('data.json', 'own'); true")
                         .arg(outside.toString()));
    ASSERT_TRUE(waitUntil([&] { return evaluate(page(), "window.reads.outside && window.reads.own").toBool(); }));
    EXPECT_EQ(evaluate(page(), "window.reads.outside").toString(), QStringLiteral("refused"));
    EXPECT_EQ(evaluate(page(), "window.reads.own").toString(), QStringLiteral(R"({"own": true})"));
    // The frame never showed the file.
    EXPECT_EQ(evaluate(page(), "document.getElementById('foreign-frame').contentDocument === null || "
                               "document.getElementById('foreign-frame').contentDocument.body === null || "
                               "document.getElementById('foreign-frame').contentDocument.body.innerText.indexOf('secret') < 0")
                  .toBool(),
              true);
    EXPECT_TRUE(log.contains("Refused to read '" + outside.toString().toStdString() + "'")) << log.dump();
}

TEST_F(BrowserWindowTest, ManyPopupsLeaveNoPagesBehindAndAMainFrameBlankIsRefused)
{
    testing_support::LogCapture log;
    loadFrontend();
    auto* webPage = browser->webView()->webEnginePage();
    webPage->setThrowAwayPageLifetime(std::chrono::milliseconds(300));
    frontend_test_support::settle();
    const long baseline = testing_support::residentKilobytesOfProcessTree(::getpid());

    // Spread over more than the limit's span, as a page looping on a timer would.
    auto now = std::chrono::steady_clock::now();
    webPage->setClock([&now] { return now; });
    for (int round = 0; round < 24; ++round) {
        evaluate(page(), "for (var i = 0; i < 10; ++i) { window.open('about:blank'); } true");
        EXPECT_LE(page().findChildren<ExternalPage*>().size(), 5 * (round + 1));
        EXPECT_FALSE(page().settings()->testAttribute(QWebEngineSettings::JavascriptCanOpenWindows));
        now += std::chrono::seconds(11);
        // Scripts may open windows again once the limit lets one through.
        ASSERT_TRUE(waitUntil(
            [&] { return page().settings()->testAttribute(QWebEngineSettings::JavascriptCanOpenWindows); }));
    }
    ASSERT_TRUE(waitUntil([&] { return page().findChildren<ExternalPage*>().isEmpty(); }));
    frontend_test_support::settle();
    const long after = testing_support::residentKilobytesOfProcessTree(::getpid());
    // Each page left alive used to cost megabytes; what is left now is the engine's own noise.
    EXPECT_LT(after - baseline, 150 * 1024) << "baseline " << baseline << " kB, after " << after << " kB";
    // Only the windows within the limit made a line: a refused one costs no more than a count.
    EXPECT_EQ(log.count("Received request to open window of type: 1."), 120U);
    EXPECT_EQ(log.count("Refused to open more than 5 windows within 10 seconds."), 24U);

    evaluate(page(), "window.location = 'about:blank'; true");
    ASSERT_TRUE(waitUntil([&] { return log.contains("Refused to show 'about:blank' in the launcher's window."); }))
        << log.dump();
    EXPECT_TRUE(waitUntil([&] {
        return page().url() == program.frontendPage()
               && evaluate(page(), "window.testRecord && window.testRecord.loaded").toBool();
    }));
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

namespace {

TEST_F(BrowserWindowTest, AddressesOfOtherKindsReachNoProgramAndABurstOfThemIsOneLine)
{
    testing_support::LogCapture log;
    ForeignOrigin foreign;
    // Frames of the remote page, then one frame sent to such addresses again and again, then to a
    // page of its own origin. The engine's flood guard drops a frame's navigations past 200 within
    // 10 seconds, that last one with them: the burst stays below it.
    foreign.pages["/schemes.html"] = R"(<!DOCTYPE html><body>
<iframe src="ms-msdt:/id%20PCWDiagnostic%20/skip%20force"></iframe>
<iframe src="smb://host/share"></iframe>
<iframe id="again"></iframe>
<script>
var again = document.getElementById("again");
for (var i = 0; i < 150; ++i) { again.src = "ms-msdt:/id%20" + i; }
again.src = "/quiet.html";
</script></body>)";
    // The last page of the frame asks for one more such address: the engine hands the addresses of
    // a frame over in the order it asked for them, so once the launcher has refused this one it has
    // decided every address of the burst.
    foreign.pages["/quiet.html"] = R"(<!DOCTYPE html><script>
top.postMessage("quiet", "*");
location.href = "ms-msdt:/end-of-burst";
</script>)";
    auto now = std::chrono::steady_clock::now();
    create(program.frontendPage(QStringLiteral("frame=") + foreign.url("/schemes.html")));
    auto* webPage = browser->webView()->webEnginePage();
    webPage->setClock([&now] { return now; });
    QSignalSpy mainFrameRefused(webPage, &orv::launcher_ui::internals::WebEnginePage::mainFrameNavigationRefused);
    QSignalSpy otherKindRefused(webPage, &orv::launcher_ui::internals::WebEnginePage::addressOfOtherKindRefused);
    // The page's own load ends once its frames have.
    QSignalSpy firstLoad(browser, &BrowserWindow::loadFinished);
    ASSERT_TRUE(waitUntil([&] { return firstLoad.count() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return evaluate(page(), "window.testRecord && window.testRecord.loaded").toBool(); }));
    QSignalSpy loadStarted(browser, &BrowserWindow::loadStarted);
    QSignalSpy loadFinished(browser, &BrowserWindow::loadFinished);
    // Only once the launcher has decided every address of the burst may the clock move: a refusal
    // of the burst that came later would open the next burst itself.
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(otherKindRefused.begin(), otherKindRefused.end(), [](const QList<QVariant>& refusal) {
            return refusal.at(0).toUrl() == QUrl("ms-msdt:/end-of-burst");
        });
    })) << otherKindRefused.count() << " addresses refused";
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray messages = record().value("messages").toArray();
        return std::any_of(messages.begin(), messages.end(),
                           [](const QJsonValue& message) { return message.toObject().value("data") == "quiet"; });
    }));
    const std::string refused = "the launcher's window opens no address of that kind.";
    EXPECT_EQ(log.count(refused), 1U) << log.dump();

    // The main frame's own navigation to one, within the burst: refused, no line, no load.
    evaluate(page(), "window.location.href = 'ms-msdt:/main'; true");
    ASSERT_TRUE(waitUntil([&] { return mainFrameRefused.count() == 1; }));
    EXPECT_EQ(mainFrameRefused.at(0).at(0).toUrl(), QUrl("ms-msdt:/main"));
    EXPECT_EQ(log.count(refused), 1U) << log.dump();
    // After a quiet spell the next one starts a burst of its own.
    now += orv::launcher_ui::internals::WebEnginePage::refusalQuiet;
    evaluate(page(), "window.location.href = 'smb://host/main'; true");
    ASSERT_TRUE(waitUntil([&] { return log.count(refused) == 2; })) << log.dump();
    EXPECT_TRUE(log.contains("Refused to open 'smb://host/main': " + refused)) << log.dump();
    frontend_test_support::settle();

    // The desktop's opener, which takes these schemes here, got none of them.
    EXPECT_TRUE(systemBrowser.urls.isEmpty()) << systemBrowser.urls.first().toString().toStdString();
    EXPECT_EQ(loadStarted.count(), 0);
    EXPECT_EQ(loadFinished.count(), 0);
    EXPECT_EQ(page().url(), program.frontendPage(QStringLiteral("frame=") + foreign.url("/schemes.html")));
    EXPECT_TRUE(evaluate(page(), "window.testRecord.loaded").toBool());
}

} // namespace
