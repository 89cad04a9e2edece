// Which addresses count as the frontend (and so may get the web channel), and which may go to the
// system browser.

#include "launcher/frontend/FrontendOrigins.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using orv::launcher_ui::internals::FrontendOrigins;
using orv::launcher_ui::internals::PageAccess;

const QUrl frontendPage("file:///opt/orv/gui/index.html");

TEST(FrontendOrigins, AcceptsFilesOfTheFrontendFolderAndTheSignInOriginsOnly)
{
    const FrontendOrigins origins(frontendPage, {QUrl("https://login.page.test"), QUrl(""), QUrl("ftp://files.page.test")},
                                  {QUrl("https://auth.page.test:8443/x")});
    const struct {
        const char* url;
        bool frontend;
    } cases[] = {
        {"file:///opt/orv/gui/index.html", true},
        {"file:///opt/orv/gui/index.html?frame=x#top", true},
        {"file:///opt/orv/gui/assets/app.js", true},
        {"file:///opt/orv/gui/../secrets.txt", false},
        {"file:///opt/orv/gui/assets/../../secrets.txt", false},
        {"file:///opt/orv/guide/index.html", false},
        {"file:///opt/orv/index.html", false},
        {"file://server/opt/orv/gui/index.html", false},
        {"https://login.page.test/sign-in?code=1", true},
        {"https://LOGIN.page.test:443/", true},
        {"https://login.page.test:8443/", false},
        {"http://login.page.test/", false},
        {"https://auth.page.test:8443/token", true},
        {"https://auth.page.test/token", false},
        {"https://login.page.test.evil.test/", false},
        {"https://evil.test/https://login.page.test/", false},
        {"ftp://files.page.test/", false},
        {"data:text/html,<p>hi</p>", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(origins.isFrontend(QUrl(entry.url)), entry.frontend) << entry.url;
    }
    EXPECT_FALSE(origins.isFrontendFile(QUrl("https://login.page.test/")));
}

TEST(FrontendOrigins, EachOriginReachesOnlyWhatItNeeds)
{
    const FrontendOrigins origins(frontendPage, {QUrl("https://login.page.test")}, {QUrl("https://embed.page.test")});
    const struct {
        const char* url;
        PageAccess access;
    } cases[] = {
        {"file:///opt/orv/gui/index.html", PageAccess::frontend},
        {"file:///opt/orv/gui/assets/../index.html", PageAccess::frontend},
        {"file:///opt/orv/launcher.ini", PageAccess::none},
        {"https://embed.page.test/on_login_success?origin=client&code=1", PageAccess::signIn},
        {"http://embed.page.test/on_login_success", PageAccess::none},
        {"https://login.page.test/", PageAccess::none},
        {"https://elsewhere.page.test/", PageAccess::none},
        {"about:blank", PageAccess::none},
        {"data:text/html,x", PageAccess::none},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(origins.accessOf(QUrl(entry.url)), entry.access) << entry.url;
    }
}

TEST(FrontendOrigins, FramesShowWebPagesTheFrontendsFilesAndWhatPagesMakeThemselves)
{
    const FrontendOrigins origins(frontendPage, {});
    for (const char* url : {"https://video.page.test/embed", "http://video.page.test/", "about:blank", "about:srcdoc",
                            "blob:file:///1b4e28ba-2fa1-11d2-883f-0016d3cca427", "data:text/html,<p>x</p>",
                            "file:///opt/orv/gui/frame.html"}) {
        EXPECT_TRUE(origins.isAllowedInFrame(QUrl(url))) << url;
    }
    for (const char* url : {"file:///etc/hostname", "file:///opt/orv/launcher.ini", "file:///opt/orv/gui/../x.html",
                            "ms-msdt:/id PCWDiagnostic /skip force", "smb://host/share", "javascript:alert(1)",
                            "about:config", "steam://run/1", "ftp://files.page.test/", ""}) {
        EXPECT_FALSE(origins.isAllowedInFrame(QUrl(url))) << url;
    }
}

TEST(FrontendOrigins, LinksInTheFrontendFolderCountWhereTheyLead)
{
    namespace fs = std::filesystem;
    const testing_support::TemporaryDirectory folder;
    const fs::path program = fs::path(folder.path()) / "program";
    const fs::path gui = program / "gui";
    fs::create_directories(gui / "assets");
    testing_support::writeFile((gui / "index.html").string(), "<p>frontend</p>");
    testing_support::writeFile((gui / "assets" / "app.js").string(), "");
    testing_support::writeFile((program / "launcher.ini").string(), "instanceId=secret\n");
    fs::create_directory_symlink("/", gui / "root");
    fs::create_directory_symlink("..", gui / "up");
    fs::create_directory_symlink("assets", gui / "shared");
    fs::create_symlink("../launcher.ini", gui / "settings.ini");
    fs::create_symlink(folder.file("later.txt"), gui / "nowhere");
    // The program reached through a link of its own: the folder is where it leads.
    fs::create_directory_symlink(program, fs::path(folder.path()) / "installed");

    const auto fileUrl = [](const fs::path& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    };
    const FrontendOrigins origins(fileUrl(fs::path(folder.path()) / "installed" / "gui" / "index.html"), {});
    const struct {
        fs::path path;
        bool frontend;
    } cases[] = {
        {gui / "index.html", true},
        {fs::path(folder.path()) / "installed" / "gui" / "assets" / "app.js", true},
        {gui / "shared" / "app.js", true},
        // Not there (yet): what its folder holds, as written.
        {gui / "assets" / "later.js", true},
        {gui / "root" / program.relative_path() / "launcher.ini", false},
        {gui / "root" / "etc" / "hostname", false},
        {gui / "root" / gui.relative_path() / "index.html", true},
        {gui / "up" / "launcher.ini", false},
        {gui / "settings.ini", false},
        // A link to nowhere could lead anywhere once its target appears.
        {gui / "nowhere", false},
        {gui / "root", false},
        {gui, false},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(origins.isFrontendFile(fileUrl(entry.path)), entry.frontend) << entry.path;
        EXPECT_EQ(origins.isAllowedInFrame(fileUrl(entry.path)), entry.frontend) << entry.path;
    }
}

TEST(FrontendOrigins, OnlyWebFileAndPageMadeAddressesAreTheEnginesOwn)
{
    for (const char* url : {"https://a.test/", "HTTP://a.test/", "file:///etc/hostname", "about:blank",
                            "blob:file:///1b4e28ba-2fa1-11d2-883f-0016d3cca427", "data:text/html,x"}) {
        EXPECT_TRUE(FrontendOrigins::isLoadedByTheEngine(QUrl(url))) << url;
    }
    for (const char* url : {"ms-msdt:/id PCWDiagnostic /skip force", "smb://host/share", "steam://run/1",
                            "mailto:a@b.test", "ms-settings:", "qrc:/x", "javascript:alert(1)", "intent://x", ""}) {
        EXPECT_FALSE(FrontendOrigins::isLoadedByTheEngine(QUrl(url))) << url;
    }
}

TEST(FrontendOrigins, APageThatIsNoLocalFileHasNoFrontendFolder)
{
    const FrontendOrigins origins(QUrl("https://login.page.test/gui/index.html"), {});
    EXPECT_FALSE(origins.isFrontend(QUrl("file:///gui/index.html")));
    EXPECT_FALSE(origins.isFrontend(QUrl("https://login.page.test/gui/index.html")));
}

TEST(FrontendOrigins, TheSignInOriginsComeFromTheEndpointsWithTheirPorts)
{
    // The test main's environment overrides "login", "embed" and "auth" (the last with a port).
    const FrontendOrigins origins = FrontendOrigins::fromConfiguration(frontendPage);
    EXPECT_TRUE(origins.isFrontend(QUrl("https://login.page.test/sign-in")));
    EXPECT_TRUE(origins.isFrontend(QUrl("https://embed.page.test/on_login_success")));
    // The token service's host is never a page of the window.
    EXPECT_FALSE(origins.isFrontend(QUrl("https://auth.page.test:8443/authorize")));
    EXPECT_FALSE(origins.isFrontend(QUrl("https://auth.page.test/authorize")));
    EXPECT_EQ(origins.accessOf(QUrl("https://embed.page.test/on_login_success?code=1")), PageAccess::signIn);
    EXPECT_EQ(origins.accessOf(QUrl("https://login.page.test/sign-in")), PageAccess::none);
    EXPECT_FALSE(origins.isFrontend(QUrl("https://users.page.test/")));
    EXPECT_TRUE(origins.isFrontend(QUrl("file:///opt/orv/gui/index.html")));
}

TEST(FrontendOrigins, OnlyHttpAndHttpsGoToTheSystemBrowser)
{
    EXPECT_TRUE(FrontendOrigins::isExternallyOpenable(QUrl("https://news.page.test/")));
    EXPECT_TRUE(FrontendOrigins::isExternallyOpenable(QUrl("HTTP://news.page.test/")));
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "mailto:a@b.test",
                            "steam://run/1", "ms-settings:", "smb://host/share", "about:blank", ""}) {
        EXPECT_FALSE(FrontendOrigins::isExternallyOpenable(QUrl(url))) << url;
    }
}

TEST(FrontendOrigins, LogTextDropsWhatCanCarryCodesAndStaysShort)
{
    EXPECT_EQ(FrontendOrigins::logText(QUrl("https://user:pw@embed.page.test/done?code=abc#token=def")),
              "https://embed.page.test/done");
    const QString content(5000, QLatin1Char('a'));
    EXPECT_EQ(FrontendOrigins::logText(QUrl("data:text/plain," + content)), "data:text/plain," + content.left(184) + "...");
}

} // namespace
