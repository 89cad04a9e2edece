// ORVlauncher.exe under a virtual display with remote pages that the window must take in: a sign-in
// page that sends the window on to an identity provider on another host, which posts its answer
// back, completes the sign-in in the window; and a remote page with 150 frames of as many sites
// loads on a bounded number of renderers, the frontend's web channel answering at once while the
// frames are shown and, while they load, about as soon as a bare engine page with the same frames
// answers. Loopback HTTPS servers play every host.

#include "launcher/app/tests/end-to-end/LauncherMachine.h"
#include "launcher/app/tests/end-to-end/PageServing.h"
#include "launcher/frontend/WebEngineView.h"

#include "testing/EngineProcesses.h"
#include "testing/HttpsTestServer.h"
#include "testing/Polling.h"

#include <gtest/gtest.h>

#include <QString>
#include <QUrl>

#include <chrono>
#include <csignal>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace launcher_program_test {
namespace {

using namespace std::chrono_literals;

testing_support::ScriptedResponse redirectTo(const std::string& location)
{
    testing_support::ScriptedResponse response;
    response.status = 302;
    response.headers = {{"Location", location}};
    return response;
}

testing_support::ScriptedResponse page(const std::string& body)
{
    testing_support::ScriptedResponse response;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    response.body = body;
    return response;
}

TEST(RemotePages, ASignInPageSendingTheWindowToAnotherHostCompletesTheSignInInTheWindow)
{
    LauncherMachine machine;
    const testing_support::TestCertificateAuthority authority;
    testing_support::HttpsTestServer login(authority);
    testing_support::HttpsTestServer embed(authority);
    testing_support::HttpsTestServer provider(authority);
    testing_support::HttpsTestServer tokenService(authority);
    // The provider is on another host than the sign-in pages: "localhost", not the address.
    const std::string providerUrl = "https://localhost:" + std::to_string(provider.port());
    login.setHandler([&](const testing_support::RecordedRequest& request) {
        return request.path == "/callback"
                   ? redirectTo(embed.baseUrl() + "/on_login_success?origin=client&code=provider-code")
                   : redirectTo(providerUrl + "/authorize?client=launcher");
    });
    // The provider's page says what it could reach of the launcher in the answer it posts back.
    provider.setHandler([&](const testing_support::RecordedRequest&) {
        return page(fill(R"(<!DOCTYPE html><body>
<form id="answer" method="post" action="{{login}}/callback"><input type="hidden" name="reach"></form>
<script>
function answer(objects) {
  document.forms.answer.reach.value = "authentication-" + typeof window.authentication + "-objects-" + objects;
  document.forms.answer.submit();
}
if (typeof QWebChannel !== "undefined" && typeof qt !== "undefined" && qt.webChannelTransport) {
  new QWebChannel(qt.webChannelTransport, function (channel) { answer(Object.keys(channel.objects).length); });
} else {
  answer("none");
}
</script></body>)",
                         {{"login", login.baseUrl()}}));
    });
    embed.setHandler([](const testing_support::RecordedRequest&) {
        return page(readFile(std::filesystem::path(ORV_TEST_FRONTEND_PAGE_DIR) / "embed.html"));
    });
    const RefusedSignInCodes exchanged(tokenService);
    writeFile(machine.dataFolder / "resources" / "certificates.pem", readFile(tokenService.trustStorePath()));
    pointEndpoints({{"login", "127.0.0.1:" + std::to_string(login.port())},
                    {"embed", "127.0.0.1:" + std::to_string(embed.port())},
                    {"auth", "127.0.0.1:" + std::to_string(tokenService.port())}});
    const auto environment = trustingEnvironment(machine, tokenService.trustStorePath());
    machine.installFrontendPage(frontendPageGoingTo(login.baseUrl() + "/authorize"));

    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()}, environment);
    ASSERT_TRUE(testing_support::waitUntil([&] { return !exchanged.codes().empty(); }, 120s))
        << machine.log() << machine.output();
    EXPECT_EQ(exchanged.codes(), std::vector<std::string>{"provider-code"});
    // The provider's page was shown in the window and reached nothing of the launcher.
    bool answered = false;
    for (const auto& request : login.requests()) {
        if (request.path == "/callback") {
            answered = true;
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.body, "reach=authentication-undefined-objects-0");
        }
    }
    EXPECT_TRUE(answered) << machine.log();
    const std::string log = machine.log();
    EXPECT_EQ(occurrences(log, "Refused to show"), 0U) << log;
    EXPECT_EQ(machine.launches(), 0);
    stop(machine, launcher);
}

TEST(RemotePages, AHundredAndFiftyCrossSiteFramesKeepTheChannelAnsweringAsInABareEnginePage)
{
    LauncherMachine machine;
    const testing_support::TestCertificateAuthority authority;
    // One server plays 150 sites, each a host of its own below "localhost", which the web engine
    // finds on the loopback interface by itself.
    constexpr int sites = 150;
    std::vector<std::string> names{"127.0.0.1", "localhost"};
    for (int site = 0; site < sites; ++site) {
        names.push_back("site" + std::to_string(site) + ".localhost");
    }
    testing_support::HttpsTestServer remote(authority, authority.issueServerCertificate(names));
    // Once every frame has said it is shown, the remote page tells the frontend.
    std::string frames = R"(<!DOCTYPE html><head><script>
var shown = 0;
window.addEventListener("message", function () {
  if (++shown === )" + std::to_string(sites) + R"() { top.postMessage("loaded " + shown, "*"); }
});
</script></head><body>)";
    for (int site = 0; site < sites; ++site) {
        frames += "<iframe width=\"20\" height=\"20\" src=\"https://" + names[static_cast<std::size_t>(site) + 2] + ":"
                  + std::to_string(remote.port()) + "/child.html\"></iframe>";
    }
    frames += "</body>";
    remote.setHandler([&frames](const testing_support::RecordedRequest& request) {
        if (request.path == "/frames.html") {
            return page(frames);
        }
        // Each host has a connection of its own: none is kept open for more.
        auto response = page("<!DOCTYPE html><body><script>document.body.textContent = location.host;"
                             " parent.postMessage('shown', '*');</script></body>");
        response.closeConnection = true;
        return response;
    });
    const auto environment = trustingEnvironment(machine, remote.trustStorePath());
    // The frontend calls the launcher every 20 ms from when it adds the remote page until two
    // seconds after all its frames have loaded, and notes the slowest and the median answer while
    // they load and while they are shown.
    machine.installFrontendPage(fill(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
var slowest = { loading: 0, shown: 0 }, took = { loading: [], shown: [] }, calls = 0, sent = 0, loadedAt = 0;
function median(values) {
  var sorted = values.slice().sort(function (a, b) { return a - b; });
  return sorted.length ? Math.round(sorted[Math.floor(sorted.length / 2)]) : 0;
}
function call() {
  sent = performance.now();
  window.application.finalizeSetup();
}
function answered() {
  var now = performance.now();
  var phase = loadedAt ? "shown" : "loading";
  slowest[phase] = Math.max(slowest[phase], now - sent);
  took[phase].push(now - sent);
  ++calls;
  if (loadedAt && now - loadedAt > 2000) {
    window.log.info("round trips done: " + calls + " calls, the slowest " + Math.round(slowest.loading)
        + " ms while the frames loaded, " + Math.round(slowest.shown) + " ms while they were shown; the median "
        + median(took.loading) + " ms while they loaded, " + median(took.shown) + " ms while they were shown");
    return;
  }
  setTimeout(call, 20);
}
window.addEventListener("message", function (event) {
  if (/^loaded/.test(event.data) && !loadedAt) {
    loadedAt = performance.now();
    window.log.info("frames " + event.data);
  }
});
function start() {
  if (!window.log || !window.application || !document.body) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  // Once the launcher's own start is behind it.
  setTimeout(function () {
    window.application.setUpFinished.connect(answered);
    call();
    var frame = document.createElement("iframe");
    frame.src = "{{remote}}/frames.html";
    document.body.appendChild(frame);
  }, 3000);
}
start();
</script></head><body>frames</body></html>)",
                                     {{"remote", remote.baseUrl()}}));

    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()}, environment);
    ASSERT_TRUE(machine.waitForLog("[JS] frames loaded", 180s)) << [&] {
        std::string missing;
        const auto requests = remote.requests();
        for (int site = 0; site < sites; ++site) {
            const std::string host = names[static_cast<std::size_t>(site) + 2];
            bool asked = false;
            for (const auto& request : requests) {
                asked = asked || request.header("Host").rfind(host + ":", 0) == 0;
            }
            missing += asked ? "" : host + " ";
        }
        return "never asked for: " + missing + "; " + std::to_string(requests.size()) + " requests\n";
    }() << machine.output();
    // Every frame is still there while the calls go on.
    const int renderers = testing_support::rendererProcessesBelow(launcher);
    ASSERT_TRUE(machine.waitForLog("[JS] round trips done", 60s)) << machine.log() << machine.output();
    const std::string log = machine.log();
    const std::regex roundTrips(
        R"(\[JS\] round trips done: (\d+) calls, the slowest (\d+) ms while the frames loaded, (\d+) ms while they were )"
        R"(shown; the median (\d+) ms while they loaded, (\d+) ms while they were shown)");
    std::smatch done;
    ASSERT_TRUE(std::regex_search(log, done, roundTrips)) << log;
    EXPECT_TRUE(log.find("[JS] frames loaded 150\n") != std::string::npos) << log;
    // Once the frames are shown the launcher has nothing of theirs to do: its typical answer comes
    // at once. A machine shared with others holds a process back for a few hundred milliseconds now
    // and then (up to 0.8 s seen on two cores), so the slowest answer is allowed that much.
    EXPECT_LT(std::stol(done[5]), 20) << log;
    EXPECT_LT(std::stol(done[3]), 1000) << log;
    // The frontend's, the remote page's (a host of the maker's: the machine points every endpoint
    // at the loopback address), one for all the sites it holds, and one the engine keeps for the
    // next page.
    EXPECT_GE(renderers, 3);
    EXPECT_LE(renderers, 4);
    EXPECT_EQ(machine.launches(), 0);
    stop(machine, launcher);

    // While the frames load, the main thread, which is the channel's too, runs the engine's own
    // work for each cross-site frame (its navigation, its frame in each renderer of the tree), and
    // the channel's messages queue behind it. The floor of that is the same page with the same
    // frames in a bare engine page whose channel holds bare objects, nothing of the launcher around
    // it, with the remote page's origin kept apart as the launcher keeps it: the launcher must not
    // add to it more than a machine's noise.
    auto bareEnvironment = environment;
    bareEnvironment["QTWEBENGINE_CHROMIUM_FLAGS"] =
        orv::launcher_ui::internals::launcherEngineFlags(engineFlagsWithoutGpu,
                                                         {QUrl(QString::fromStdString(remote.baseUrl()))})
            .toStdString();
    const std::size_t launcherOutput = machine.output().size();
    const pid_t bare = machine.startProgram(ORV_BARE_PAGE_LOAD,
                                            {(machine.dataFolder / "gui" / "index.html").string(),
                                             (machine.machine.path() / "bare-engine-storage").string()},
                                            bareEnvironment);
    std::string bareOutput;
    const bool bareLoaded = testing_support::waitUntil(
        [&] { return machine.output().find("[JS] frames loaded", launcherOutput) != std::string::npos; }, 180s);
    const int bareRenderers = bareLoaded ? testing_support::rendererProcessesBelow(bare) : 0;
    std::smatch bareDone;
    const bool bareFinished = bareLoaded && testing_support::waitUntil(
        [&] {
            bareOutput = machine.output().substr(launcherOutput);
            return std::regex_search(bareOutput, bareDone, roundTrips);
        },
        60s);
    ::kill(bare, SIGTERM);
    machine.wait(bare, 30s);
    ASSERT_TRUE(bareFinished) << machine.output().substr(launcherOutput);
    std::cout << done[1] << " calls; the slowest answer took " << done[2] << " ms while the frames loaded (a bare engine page: "
              << bareDone[2] << " ms), " << done[3] << " ms while they were shown (bare: " << bareDone[3]
              << " ms); the median " << done[4] << " ms while they loaded (bare: " << bareDone[4] << " ms), " << done[5]
              << " ms while they were shown (bare: " << bareDone[5] << " ms); " << renderers
              << " renderers (bare: " << bareRenderers << ").\n";
    // Each side's slowest answer is one figure, which the machine's own stalls (up to 0.8 s seen on
    // two cores) may lift on either side.
    EXPECT_LT(std::stol(done[2]), 3 * std::stol(bareDone[2]) + 1000) << log << bareOutput;
}

} // namespace
} // namespace launcher_program_test
