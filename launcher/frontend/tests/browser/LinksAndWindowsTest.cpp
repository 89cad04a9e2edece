// What the frontend hands to the system through the real web engine: links and windows go to the
// system browser at a limited rate each, mail addresses with their mail fields alone, and addresses
// of other kinds reach no program; and what its scripts have the window show: a few dialogs.

#include "launcher/frontend/tests/browser/BrowserWindowFixture.h"
#include "testing/EngineProcesses.h"
#include "testing/LogCapture.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QWebEngineSettings>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace browser_window_test;
using orv::launcher_ui::internals::ExternalPage;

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
    // Each window's page goes once its lifetime ends, and refused windows make none: what the
    // process tree grew by is the engine's own noise, not megabytes a page.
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

// A script that asks without end would hold the window in one modal dialog after another: past the
// limit each is answered at once without one (an alert goes by, a question or prompt is declined),
// and a burst of them is one line.
TEST_F(BrowserWindowTest, AScriptAskingWithoutEndHasAFewDialogsShownAndABurstIsOneLine)
{
    using orv::launcher_ui::internals::WebEnginePage;
    testing_support::LogCapture log;
    loadFrontend();
    auto now = std::chrono::steady_clock::now();
    browser->webView()->webEnginePage()->setClock([&now] { return now; });
    // The user says yes to each dialog shown.
    int shown = 0;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&shown] {
        QWidget* const modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++shown;
            box->button(QMessageBox::Ok)->click();
        } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            ++shown;
            input->accept();
        }
    });
    user.start(10);
    struct Case {
        const char* call;
        const char* answered; // the call's answer when a dialog was shown, as JSON
        const char* declined; // and when none was
    };
    const std::vector<Case> cases{
        {"alert('again')", "null", "null"},
        {"confirm('again?')", "true", "false"},
        {"prompt('again?', 'yes')", "\"yes\"", "null"},
    };
    const std::string refused = "Refused to open more than 3 dialogs within 10 seconds.";
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& entry = cases[index];
        SCOPED_TRACE(entry.call);
        shown = 0;
        const QString answers = evaluate(page(), QStringLiteral("var answers = []; for (var i = 0; i < 50; ++i) { "
                                                                "answers.push(%1); } JSON.stringify(answers)")
                                                     .arg(QString::fromLatin1(entry.call)))
                                    .toString();
        EXPECT_EQ(shown, static_cast<int>(WebEnginePage::dialogLimit));
        QStringList expected;
        for (int call = 0; call < 50; ++call) {
            expected << QString::fromLatin1(call < shown ? entry.answered : entry.declined);
        }
        EXPECT_EQ(answers.toStdString(), ("[" + expected.join(",") + "]").toStdString());
        EXPECT_EQ(log.count(refused), index + 1) << log.dump();
        // Once the limit's span has passed, a new burst may have a few more shown.
        now += WebEnginePage::dialogSpan;
    }
}

} // namespace

namespace {

// The engine keeps every permission request the page makes until it is answered, and a script can
// ask without end: the launcher grants none, so each is declined at once.
TEST_F(BrowserWindowTest, APageAskingForPermissionsWithoutEndIsDeclinedAtOnce)
{
    loadFrontend();
    int asked = 0;
    QObject::connect(&page(), &QWebEnginePage::featurePermissionRequested, [&asked] { ++asked; });
    struct Case {
        const char* request; // calls answer(<what the page learnt>) once declined
        const char* declined;
    };
    const std::vector<Case> cases{
        {"Notification.requestPermission().then(answer)", "denied"},
        {"navigator.geolocation.getCurrentPosition(function () { answer('granted'); }, "
         "function (error) { answer(error.code === error.PERMISSION_DENIED ? 'denied' : error.message); })",
         "denied"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.request);
        asked = 0;
        evaluate(page(), QStringLiteral("window.permissionAnswers = []; var answer = function (what) { "
                                        "window.permissionAnswers.push(what); }; for (var i = 0; i < 20; ++i) { %1; } "
                                        "true")
                             .arg(QString::fromLatin1(entry.request)));
        EXPECT_TRUE(waitUntil([this] {
            return evaluate(page(), QStringLiteral("window.permissionAnswers.length")).toInt() == 20;
        })) << "answered: " << evaluate(page(), QStringLiteral("window.permissionAnswers.length")).toInt()
            << ", asked of the page: " << asked;
        EXPECT_EQ(evaluate(page(), QStringLiteral("JSON.stringify(window.permissionAnswers.filter(function (what) { "
                                                  "return what !== '%1'; }))")
                                       .arg(QString::fromLatin1(entry.declined)))
                      .toString()
                      .toStdString(),
                  "[]");
    }
}

} // namespace
