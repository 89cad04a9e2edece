// Navigations and frames in the real web engine: what the main frame may show and which channel
// each document gets, a whole sign-in through other hosts, frames of other origins (apart from the
// frontend's renderer, without the channel, sending the window nowhere), and local files.

#include "launcher/frontend/tests/browser/BrowserWindowFixture.h"
#include "testing/EngineProcesses.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"

#include <QSignalSpy>
#include <QWebChannel>

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace browser_window_test;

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
    QSignalSpy loadFinished(browser, &BrowserWindow::loadFinished);
    QSignalSpy viewLoads(&page(), &QWebEnginePage::loadStarted);
    const QUrl frontend = page().url();
    const std::string refused = "Refused a navigation away from the frontend that its document held back";
    // A frame just shown may not take a click yet: the user clicks again.
    const auto clickUntilRefused = [&](std::size_t refusals) {
        for (int attempt = 0; attempt < 10 && log.count(refused) < refusals; ++attempt) {
            QTest::mouseClick(renderWidget(), Qt::LeftButton, Qt::NoModifier, centreOf("foreign-frame"));
            waitUntil([&] { return log.count(refused) >= refusals; }, std::chrono::milliseconds(2000));
        }
        return log.count(refused) >= refusals;
    };
    for (std::size_t clicks = 1; clicks <= 3; ++clicks) {
        ASSERT_TRUE(clickUntilRefused(clicks)) << log.dump();
    }
    frontend_test_support::settle();
    EXPECT_EQ(page().url(), frontend);
    EXPECT_EQ(evaluate(page(), "window.state").toString(), QStringLiteral("kept"));
    EXPECT_EQ(viewLoads.count(), 0);
    EXPECT_EQ(loadStarted.count(), 0);
    EXPECT_FALSE(log.contains("Refused to show 'about:blank'")) << log.dump();

    // The launcher's own load goes while the user's focus is in the frame.
    EXPECT_EQ(evaluate(page(), "document.activeElement.id").toString(), QStringLiteral("foreign-frame"));
    const int finished = loadFinished.count();
    browser->showFrontend();
    ASSERT_TRUE(waitUntil([&] { return loadStarted.count() == 1; }));
    // The old document answers until the new one is committed: wait for the load's end first.
    ASSERT_TRUE(waitUntil([&] { return loadFinished.count() > finished; }));
    ASSERT_TRUE(waitUntil([&] { return record().value("loaded").toBool(); }));
    EXPECT_EQ(evaluate(page(), "typeof window.state").toString(), QStringLiteral("undefined"));
    ASSERT_TRUE(frameReady());
    ASSERT_TRUE(clickUntilRefused(4)) << log.dump();

    // And so does the frontend's own script's.
    EXPECT_EQ(evaluate(page(), "document.activeElement.id").toString(), QStringLiteral("foreign-frame"));
    const QUrl second = program.addFrontendFile("second.html", browser_test::frontendFile("index.html"));
    evaluate(page(), "window.location.href = 'second.html'; true");
    const std::size_t refusals = log.count(refused);
    EXPECT_TRUE(waitUntil([&] { return page().url() == second && record().value("loaded").toBool(); }));
    EXPECT_EQ(log.count(refused), refusals) << log.dump();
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

} // namespace
