// Which addresses count as the frontend (and so may get the web channel), and which may go to the
// system browser.

#include "launcher/origins/FrontendOrigins.h"
#include "testing/FileContents.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using orv::launcher_ui::internals::FrontendOrigins;
using orv::launcher_ui::internals::PageAccess;

// Most tests build their origins from this page, and its folder /opt/orv/gui is what the file
// cases are measured against. No test creates that folder, so the answers expected for it have to
// hold without the files on disk.
const QUrl frontendPage("file:///opt/orv/gui/index.html");

TEST(FrontendOrigins, AcceptsFilesOfTheFrontendFolderAndTheSignInOriginsOnly)
{
    // Both lists make an origin part of the frontend. The empty and the ftp entry must grant
    // nothing, which the last and the ftp case below check. The /x of the last entry must not
    // narrow it: /token on the same host and port is still expected to pass.
    const FrontendOrigins origins(frontendPage,
                                  {QUrl("https://login.page.test"), QUrl(""), QUrl("ftp://files.page.test")},
                                  {QUrl("https://auth.page.test:8443/x")});
    // Web cases compare scheme, host and port. LOGIN.page.test:443 passes because host case does
    // not matter and 443 is the https default, while 8443 on the same host fails. File cases
    // compare the resolved path: gui/assets/../../secrets.txt becomes /opt/orv/secrets.txt and is
    // outside. The guide folder begins with the same letters as gui, so a plain text prefix would
    // wrongly accept it, and a file address with a host is not a local file.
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
    // The narrower question: isFrontend accepted this origin above, but it is no file of the
    // folder.
    EXPECT_FALSE(origins.isFrontendFile(QUrl("https://login.page.test/")));
}

TEST(FrontendOrigins, EachOriginReachesOnlyWhatItNeeds)
{
    // The list an origin stands in decides its access. The second argument's login origin counts
    // as frontend yet gets PageAccess::none, while the third argument's embed origin gets
    // PageAccess::signIn.
    const FrontendOrigins origins(frontendPage, {QUrl("https://login.page.test")}, {QUrl("https://embed.page.test")});
    // Access goes by origin or resolved path, not by spelling: assets/../index.html leads back
    // into the folder, and the query of the embed address changes nothing. The same embed host
    // over http gets none, as the scheme is part of the origin.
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
    // No sign-in origins are given, so the web pages accepted below pass for being web pages and
    // not for being listed.
    const FrontendOrigins origins(frontendPage, {});
    for (const char* url : {"https://video.page.test/embed", "http://video.page.test/", "about:blank", "about:srcdoc",
                            "blob:file:///1b4e28ba-2fa1-11d2-883f-0016d3cca427", "data:text/html,<p>x</p>",
                            "file:///opt/orv/gui/frame.html"}) {
        EXPECT_TRUE(origins.isAllowedInFrame(QUrl(url))) << url;
    }
    // The about scheme is not allowed as a whole: about:blank and about:srcdoc pass above,
    // about:config does not. Files are held to the frontend folder, so gui/../x.html, which is
    // /opt/orv/x.html, is refused.
    for (const char* url : {"file:///etc/hostname", "file:///opt/orv/launcher.ini", "file:///opt/orv/gui/../x.html",
                            "ms-msdt:/id PCWDiagnostic /skip force", "smb://host/share", "javascript:alert(1)",
                            "about:config", "steam://run/1", "ftp://files.page.test/", ""}) {
        EXPECT_FALSE(origins.isAllowedInFrame(QUrl(url))) << url;
    }
}

// Uses a real folder tree, because where a link leads can be found only on disk.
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
    // Through this link each absolute path on the machine can be spelled as if it lay below gui.
    fs::create_directory_symlink("/", gui / "root");
    // A relative target counts from the folder that holds the link, so gui/up is the program
    // folder, one level above the frontend's.
    fs::create_directory_symlink("..", gui / "up");
    // This link stays inside: gui/shared/app.js is gui/assets/app.js, and so is expected to pass.
    fs::create_directory_symlink("assets", gui / "shared");
    fs::create_symlink("../launcher.ini", gui / "settings.ini");
    // The target is never written here. Creating a link does not need its target to exist, so this
    // one dangles.
    fs::create_symlink(folder.file("later.txt"), gui / "nowhere");
    // The program reached through a link of its own: the folder is where it leads.
    fs::create_directory_symlink(program, fs::path(folder.path()) / "installed");

    const auto fileUrl = [](const fs::path& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    };
    // The page is named through "installed", while most cases below go through "program". They can
    // match only if the page's folder and the asked path are both resolved before they are
    // compared.
    const FrontendOrigins origins(fileUrl(fs::path(folder.path()) / "installed" / "gui" / "index.html"), {});
    // relative_path() drops the leading slash; joining an absolute path with / would replace
    // gui/root instead of extending it. So gui/root followed by the path of launcher.ini leads to
    // the real settings file and fails, while gui/root followed by the path of gui/index.html
    // leads back into the folder and passes. The folder itself is not a file of the frontend.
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
        // For file addresses the frame rule must give the same answer as the folder rule, links
        // included.
        EXPECT_EQ(origins.isAllowedInFrame(fileUrl(entry.path)), entry.frontend) << entry.path;
    }
}

TEST(FrontendOrigins, OnlyWebFileAndPageMadeAddressesAreTheEnginesOwn)
{
    for (const char* url : {"https://a.test/", "HTTP://a.test/", "file:///etc/hostname", "about:blank",
                            "blob:file:///1b4e28ba-2fa1-11d2-883f-0016d3cca427", "data:text/html,x"}) {
        EXPECT_TRUE(FrontendOrigins::isLoadedByTheEngine(QUrl(url))) << url;
    }
    // The mailto address is refused here although externalAddress hands it to the system: the two
    // functions answer different questions.
    for (const char* url : {"ms-msdt:/id PCWDiagnostic /skip force", "smb://host/share", "steam://run/1",
                            "mailto:a@b.test", "ms-settings:", "qrc:/x", "javascript:alert(1)", "intent://x", ""}) {
        EXPECT_FALSE(FrontendOrigins::isLoadedByTheEngine(QUrl(url))) << url;
    }
}

TEST(FrontendOrigins, APageThatIsNoLocalFileHasNoFrontendFolder)
{
    // The page's path /gui must not be taken for a local folder of that name. The page's own
    // origin does not count either, since web origins come from the lists and none is given.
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
    // The configuration must put each endpoint in its own role: embed gets sign-in access, while
    // login is a frontend page without any.
    EXPECT_EQ(origins.accessOf(QUrl("https://embed.page.test/on_login_success?code=1")), PageAccess::signIn);
    EXPECT_EQ(origins.accessOf(QUrl("https://login.page.test/sign-in")), PageAccess::none);
    EXPECT_FALSE(origins.isFrontend(QUrl("https://users.page.test/")));
    EXPECT_TRUE(origins.isFrontend(QUrl("file:///opt/orv/gui/index.html")));
}

TEST(FrontendOrigins, OnlyWebAddressesAndMailAddressesRebuiltFromTheirMailFieldsGoToTheSystem)
{
    // Names are decoded and compared without regard to case, so %73ubject is kept as subject and
    // %61ttach is dropped as attach; "subject " with a trailing space is another name. A text is
    // cut at a separator only when a name and an equals sign follow: x%26attach%3D/etc/passwd
    // decodes to x&attach=/etc/passwd and becomes x. "Why? Tom & Jerry; again" has no equals sign
    // after its separators, so it stays whole and its bare semicolon is spelled %3B.
    const struct {
        const char* url;
        const char* handedOn; // empty: nothing goes to the system
    } cases[] = {
        {"https://news.page.test/a?b=c#d", "https://news.page.test/a?b=c#d"},
        {"HTTP://news.page.test/", "http://news.page.test/"},
        {"mailto:a@b.test", "mailto:a@b.test"},
        {"MAILTO:a@b.test?Subject=Launcher&BODY=hello%20there", "mailto:a@b.test?subject=Launcher&body=hello%20there"},
        {"mailto:?to=a@b.test&cc=c@b.test,d@b.test&bcc=e@b.test",
         "mailto:?to=a@b.test&cc=c@b.test,d@b.test&bcc=e@b.test"},
        // Texts keep what a mail may hold, separators and all, spelled so that none separates.
        {"mailto:a@b.test?subject=Why%3F%20Tom%20%26%20Jerry;%20again&body=1+1%3D2",
         "mailto:a@b.test?subject=Why%3F%20Tom%20%26%20Jerry%3B%20again&body=1%2B1%3D2"},
        {"mailto:a@b.test?subject=%C3%A9t%C3%A9", "mailto:a@b.test?subject=%C3%A9t%C3%A9"},
        // Fields of other names, however spelled, are not handed on.
        {"mailto:a@b.test?attach=/etc/passwd", "mailto:a@b.test"},
        {"mailto:a@b.test?subject=x&Attach=/etc/passwd&body=y", "mailto:a@b.test?subject=x&body=y"},
        {"mailto:a@b.test?subject=x&ATTACHMENT=C:%5Ckey", "mailto:a@b.test?subject=x"},
        {"mailto:a@b.test?%61ttach=/etc/passwd&%73ubject=x", "mailto:a@b.test?subject=x"},
        {"mailto:a@b.test?file=/etc/passwd&X-Attach=/x&in-reply-to=%3Cid%3E", "mailto:a@b.test"},
        {"mailto:a@b.test?subject%20=x& body=y", "mailto:a@b.test"},
        // What a mail program could read as another field ends the text it stands in.
        {"mailto:a@example.invalid?subject=x;attachment=/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid?subject=x;%20Attachment%20=/etc/passwd&body=y",
         "mailto:a@example.invalid?subject=x&body=y"},
        {"mailto:a@example.invalid?subject=x%3Battach%3D/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid?subject=x%26attach%3D/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid?subject=x?attach=/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid??attach=/etc/passwd", "mailto:a@example.invalid"},
        {"mailto:a@example.invalid;attachment=/etc/passwd?subject=x", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid%3Fattach=/etc/passwd", "mailto:a@example.invalid"},
        {"mailto:a@example.invalid?subject=x#attach=/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid?subject=x%23attach=/etc/passwd", "mailto:a@example.invalid?subject=x"},
        {"mailto:a@example.invalid?to=b@example.invalid;attach=/etc/passwd",
         "mailto:a@example.invalid?to=b@example.invalid"},
        // Nothing else goes.
        {"mailto://evil@host/x", ""},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"data:text/html,x", ""},
        {"steam://run/1", ""},
        {"ms-settings:", ""},
        {"smb://host/share", ""},
        {"about:blank", ""},
        {"", ""},
    };
    for (const auto& entry : cases) {
        // The fully encoded form is compared, because a decoded one would hide whether a separator
        // was escaped. An empty address gives an empty text, which matches the refused cases.
        EXPECT_EQ(FrontendOrigins::externalAddress(QUrl(entry.url)).toString(QUrl::FullyEncoded).toStdString(),
                  entry.handedOn)
            << entry.url;
    }
}

TEST(FrontendOrigins, ASignInLeadsOnToAnyWebPageButTheTokenServices)
{
    // The auth origin stands both among the login origins and in the last list, the token
    // service's. The last list must win, as the checks on auth below expect.
    const FrontendOrigins origins(frontendPage, {QUrl("https://login.page.test"), QUrl("https://auth.page.test")},
                                  {QUrl("https://embed.page.test")}, {QUrl("https://auth.page.test")});
    // This host is in no list: a sign-in may lead on to other web hosts, over http as well.
    EXPECT_TRUE(origins.mayFollowSignIn(QUrl("https://idp.other.test/authorize?client=1")));
    EXPECT_TRUE(origins.mayFollowSignIn(QUrl("http://idp.other.test/")));
    EXPECT_TRUE(origins.mayFollowSignIn(QUrl("https://login.page.test/again")));
    // Upper case and the default port 443 do not make the token service another origin. An https
    // address without a host is refused too.
    for (const char* url : {"https://auth.page.test/authorize", "https://AUTH.page.test:443/", "file:///etc/hostname",
                            "data:text/html,x", "about:blank", "https:///nohost"}) {
        EXPECT_FALSE(origins.mayFollowSignIn(QUrl(url))) << url;
    }
    // A login origin that is the token service's is no sign-in page.
    EXPECT_TRUE(origins.isSignInPage(QUrl("https://login.page.test/")));
    EXPECT_TRUE(origins.isSignInPage(QUrl("https://embed.page.test/")));
    EXPECT_FALSE(origins.isSignInPage(QUrl("https://auth.page.test/")));
    EXPECT_FALSE(origins.isFrontend(QUrl("https://auth.page.test/")));
}

TEST(FrontendOrigins, AnOriginTakesItsHostsBelowItAndEveryPortAsTheEngineDoes)
{
    // A name takes in the hosts below it, but an IP address has none, so 1.127.0.0.1 is not within
    // 127.0.0.1.
    const QList<QUrl> isolated{QUrl("https://page.test"), QUrl("https://127.0.0.1"), QUrl("https://[::1]")};
    const struct {
        const char* url;
        bool within;
    } cases[] = {
        {"https://page.test/", true},
        {"https://PAGE.test:8443/x", true},
        {"https://login.page.test/", true},
        {"https://a.b.page.test/", true},
        {"http://page.test/", false},
        {"https://otherpage.test/", false},
        {"https://page.test.evil.test/", false},
        {"https://127.0.0.1:45000/frame.html", true},
        {"https://1.127.0.0.1/", false},
        {"https://[::1]:8443/", true},
        {"file:///page.test/", false},
        {"", false},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(FrontendOrigins::isWithinAnyOf(QUrl(entry.url), isolated), entry.within) << entry.url;
    }
}

TEST(FrontendOrigins, TheMakersOriginsAreEveryEndpointsHostOnceWithBothSchemes)
{
    // The test main's environment overrides "login", "embed", "auth" (with a port) and "chat" (on
    // "localhost", which the engine would not keep apart); the other endpoints keep their
    // built-in hosts.
    const QList<QUrl> origins = FrontendOrigins::makerOrigins();
    EXPECT_FALSE(origins.contains(QUrl("https://localhost")));
    EXPECT_FALSE(FrontendOrigins::isWithinAnyOf(QUrl("https://localhost:8080/chat"), origins));
    for (const char* origin :
         {"https://login.page.test", "http://login.page.test", "https://auth.page.test", "https://embed.page.test"}) {
        // A count of one shows both that the origin is there and that endpoints sharing a host do
        // not repeat it.
        EXPECT_EQ(origins.count(QUrl(origin)), 1) << origin;
    }
    // The auth endpoint is configured with a port, but its origin is listed without one and still
    // covers 8443.
    EXPECT_TRUE(FrontendOrigins::isWithinAnyOf(QUrl("https://auth.page.test:8443/token"), origins));
    for (const QUrl& origin : origins) {
        // Each entry must be a bare scheme and host, with port() giving -1 for no port.
        EXPECT_TRUE(origin.path().isEmpty() && origin.port() == -1 && !origin.host().isEmpty())
            << origin.toString().toStdString();
    }
    // The login, embed and auth hosts give six entries with two schemes each, so more than eight
    // needs hosts of further endpoints.
    EXPECT_GT(origins.size(), 8);
}

TEST(FrontendOrigins, LogTextDropsWhatCanCarryCodesAndStaysShort)
{
    // User name, password, query and fragment are dropped; scheme, host and path remain.
    EXPECT_EQ(FrontendOrigins::logText(QUrl("https://user:pw@embed.page.test/done?code=abc#token=def")),
              "https://embed.page.test/done");
    const QString content(5000, QLatin1Char('a'));
    // The text is cut to 200 characters before the dots: "data:text/plain," takes 16, which leaves
    // 184 of the 5000 letters.
    EXPECT_EQ(FrontendOrigins::logText(QUrl("data:text/plain," + content)),
              "data:text/plain," + content.left(184) + "...");
}

} // namespace
