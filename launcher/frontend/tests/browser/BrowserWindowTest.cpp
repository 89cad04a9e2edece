// The browser window in the real web engine, with the test frontend as the program's page: the
// bootstrap's order, the contexts reached from the page, links and windows that go to the system
// browser, navigations and frames that must not get the channel, zoom, and dragging by the page's
// regions with mouse events through the view.

#include "launcher/frontend/BrowserWindow.h"
#include "launcher/frontend/WebEnginePage.h"
#include "launcher/frontend/WebEngineView.h"
#include "launcher/frontend/WindowDragger.h"
#include "launcher/frontend/tests/ContextTestSupport.h"
#include "launcher/frontend/tests/FrontendTestSupport.h"
#include "launcher/frontend/tests/browser/BrowserTestSupport.h"
#include "testing/HttpsTestServer.h"
#include "testing/LogCapture.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineProfile>
#include <QWheelEvent>

#include <gtest/gtest.h>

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
    EXPECT_EQ(recorded.value("received").toArray(),
              QJsonArray({"application", "application.finalizeSetup()", "applicationWindow", "authentication",
                          "configuration", "game", "gamepad", "log", "metrics", "store", "system", "user"}));
    EXPECT_EQ(recorded.value("errors").toArray(), QJsonArray());
    // The bootstrap ran at document creation, before the page's own script.
    EXPECT_EQ(recorded.value("webChannelBeforePage").toString(), "object");
    EXPECT_EQ(recorded.value("logInHost").toString(), contexts.configuration->logInHost());

    // The page's region requests reached the dragger through the context.
    EXPECT_EQ(browser->windowDragger().draggableRegions(), QList<QRect>({QRect(0, 0, 1000, 40)}));
    EXPECT_EQ(browser->windowDragger().nonDraggableRegions(), QList<QRect>({QRect(900, 0, 100, 40)}));

    EXPECT_EQ(evaluate(page(), "navigator.userAgent").toString().toStdString(), userAgent);
    EXPECT_EQ(browser->webView()->contextMenuPolicy(), Qt::NoContextMenu);
}

} // namespace
