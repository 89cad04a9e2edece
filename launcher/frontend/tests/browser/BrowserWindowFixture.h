#pragma once
// The fixture of the browser-window tests: the test frontend installed as the program's page, the
// browser window built as the main window builds it, and a server of another origin for frames and
// sign-in pages.

#include "launcher/frontend/BrowserWindow.h"
#include "launcher/frontend/WebEnginePage.h"
#include "launcher/frontend/WebEngineView.h"
#include "launcher/frontend/tests/ContextTestSupport.h"
#include "launcher/frontend/tests/FrontendTestSupport.h"
#include "testing/browser/BrowserTestSupport.h"
#include "testing/HttpsTestServer.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace browser_window_test {

using browser_test::evaluate;
using browser_test::waitUntil;
using orv::launcher_ui::BrowserWindow;

inline const std::string userAgent = "ORVlauncher/2.7.2.46 (frontend-tests) (Windows 10 64-bit)";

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

} // namespace browser_window_test
