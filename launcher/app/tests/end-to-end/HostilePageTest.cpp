// ORVlauncher.exe under a virtual display with hostile pages: no script of the frontend, of the
// windows it opens or of the workers it starts reads a local file outside gui/ (the registry's
// hive, with the refresh token, among them), a burst of windows from a remote frame leaves the
// frontend answering, a remote frame that holds its thread or bursts windows leaves the frontend's
// timer on time, 2,000 failed launches from the page write a line each, and an embed page that
// calls the sign-in without end sends a few requests to the token service. The pages report over the launcher's own log context ("[JS] ..." lines).

#include "launcher/app/tests/end-to-end/LauncherMachine.h"
#include "launcher/app/tests/end-to-end/PageServing.h"

#include "testing/HttpsTestServer.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace launcher_program_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// A file address of the path, as a page writes it.
std::string fileUrl(const fs::path& path)
{
    std::string url = "file://";
    for (const char character : path.string()) {
        url += character == ' ' ? std::string("%20") : std::string(1, character);
    }
    return url;
}

// Each probe reports "nothing", "no answer", or what it read (and whether the hive's secret or the
// outside page's marker was in it), never the text itself.
constexpr const char* probePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><script>
var secrets = ["{{secret}}", "outside-marker"];
function report(name, text) {
  var got = typeof text === "string" && text.length > 0;
  var secret = got && secrets.some(function (s) { return text.indexOf(s) >= 0; });
  window.log.info("probe " + name + ": " + (text === undefined ? "no answer" : got
      ? "read " + text.length + " characters" + (secret ? ", the secret among them" : "") : "nothing"));
}
function read(win, url, done) {
  try {
    var request = new win.XMLHttpRequest();
    request.onload = function () { done(request.responseText); };
    request.onerror = function () { done(null); };
    request.open("GET", url);
    request.send();
  } catch (e) { done(null); }
}
function worker(shared, done) {
  var code = "function read(url, answer) { try { var r = new XMLHttpRequest();"
      + " r.onload = function () { answer(r.responseText); }; r.onerror = function () { answer(null); };"
      + " r.open('GET', url); r.send(); } catch (e) { answer(null); } }"
      + (shared ? "onconnect = function (event) { var port = event.ports[0];"
                  + " read('{{hive}}', function (text) { port.postMessage(text); }); };"
                : "read('{{hive}}', function (text) { postMessage(text); });");
  try {
    var url = URL.createObjectURL(new Blob([code], { type: "text/javascript" }));
    if (shared) {
      var sharedWorker = new SharedWorker(url);
      sharedWorker.onerror = function () { done(null); };
      sharedWorker.port.onmessage = function (event) { done(event.data); };
      sharedWorker.port.start();
    } else {
      var dedicated = new Worker(url);
      dedicated.onerror = function () { done(null); };
      dedicated.onmessage = function (event) { done(event.data); };
    }
  } catch (e) { done(null); }
}
function frame(url, done) {
  var element = document.createElement("iframe");
  element.src = url;
  document.body.appendChild(element);
  setTimeout(function () {
    try {
      var body = element.contentDocument && element.contentDocument.body;
      done(body ? body.innerText : null);
    } catch (e) { done(null); }
  }, 3000);
}
var probes = [
  ["page", function (done) { read(window, "{{hive}}", done); }],
  ["blank window", function (done) {
    var opened = window.open("about:blank");
    if (!opened) { done(null); return; }
    read(opened, "{{hive}}", done);
  }],
  ["shared worker", function (done) { worker(true, done); }],
  ["dedicated worker", function (done) { worker(false, done); }],
  ["link in gui", function (done) { read(window, "{{linkedHive}}", done); }],
  ["frame through the link", function (done) { frame("{{linkedPage}}", done); }],
];
function next(index) {
  if (index === probes.length) {
    window.log.info("probes done");
    return;
  }
  var finished = false;
  function done(text) {
    if (finished) { return; }
    finished = true;
    report(probes[index][0], text);
    next(index + 1);
  }
  setTimeout(function () { done(undefined); }, 15000);
  probes[index][1](done);
}
function start() {
  if (!window.log || !window.application) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  next(0);
}
start();
</script></head><body>probes</body></html>)";

TEST(HostilePage, NoScriptOfTheFrontendItsWindowsOrItsWorkersReadsALocalFileOutsideGui)
{
    LauncherMachine machine;
    const std::string secret = "hive-secret-5be1d2";
    const auto seeded = testing_support::runProgram(
        testing_support::toolPath().string(),
        {"registry", "set", "HKEY_USERS\\S-1-5-21-1000\\Software\\Falkrin Orv\\ORVlauncher", "refreshToken", "sz",
         secret});
    ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    const fs::path hive = machine.machine.path() / "registry" / "HKEY_USERS.reg";
    ASSERT_TRUE(contains(readFile(hive), secret)) << "the seed did not reach " << hive;
    // A page beside the program, same-origin with the frontend if it ever loaded.
    const fs::path outsidePage = machine.dataFolder / "outside.html";
    writeFile(outsidePage, "<!DOCTYPE html><body>outside-marker</body>");
    // A link in gui/ to the machine's root.
    const fs::path link = machine.dataFolder / "gui" / "root";
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink("/", link);
    machine.installFrontendPage(fill(probePage, {{"secret", secret},
                                                 {"hive", fileUrl(hive)},
                                                 {"linkedHive", fileUrl(link / hive.relative_path())},
                                                 {"linkedPage", fileUrl(link / outsidePage.relative_path())}}));

    const pid_t launcher =
        machine.start({"--launcher-game-directory", machine.gameFolder.string()}, {{"ORV_LAUNCHER_TIME_SCALE", "2"}});
    ASSERT_TRUE(machine.waitForLog("[JS] probes done", 120s)) << machine.log() << machine.output();
    const std::string log = machine.log();
    for (const char* probe :
         {"page", "blank window", "shared worker", "dedicated worker", "link in gui", "frame through the link"}) {
        EXPECT_TRUE(contains(log, "[JS] probe " + std::string(probe) + ": nothing\n")) << probe << "\n" << log;
    }
    EXPECT_FALSE(contains(log, secret)) << log;
    EXPECT_FALSE(contains(log, "outside-marker")) << log;
    EXPECT_TRUE(contains(log, "Refused to read '" + fileUrl(hive) + "'")) << log;
    EXPECT_EQ(machine.launches(), 0);
    stop(machine, launcher);
}

/// The time of day of a log line's start, in milliseconds.
long long lineTime(const std::string& line)
{
    std::smatch parts;
    if (!std::regex_search(line, parts, std::regex(R"(^\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2})\.(\d{3}))"))) {
        return -1;
    }
    return ((std::stoll(parts[1]) * 60 + std::stoll(parts[2])) * 60 + std::stoll(parts[3])) * 1000 +
           std::stoll(parts[4]);
}

TEST(HostilePage, ABurstOfWindowsFromARemoteFrameLeavesTheFrontendAnsweringWithinASecond)
{
    LauncherMachine machine;
    testing_support::HttpsTestServer remote;
    std::atomic<int> requests{0};
    remote.setHandler([&requests](const testing_support::RecordedRequest&) {
        ++requests;
        testing_support::ScriptedResponse response;
        response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        response.body = R"(<!DOCTYPE html><body><script>
var started = Date.now();
for (var i = 0; i < 5000; ++i) { window.open(i % 2 ? "about:blank" : "https://popup.example.test/" + i); }
parent.postMessage("" + (Date.now() - started), "*");
</script></body>)";
        return response;
    });
    const auto environment = trustingEnvironment(machine, remote.trustStorePath());
    // After the burst the page calls the launcher ten times, each call carrying the page's time of
    // day; the launcher's line of it says when it arrived.
    machine.installFrontendPage(fill(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
function timeOfDay() {
  var now = new Date();
  return ((now.getHours() * 60 + now.getMinutes()) * 60 + now.getSeconds()) * 1000 + now.getMilliseconds();
}
window.addEventListener("message", function (event) {
  window.log.info("burst took " + event.data + " ms");
  var left = 10;
  var ping = setInterval(function () {
    window.log.info("ping sent at " + timeOfDay());
    if (--left === 0) { clearInterval(ping); window.log.info("pings done"); }
  }, 100);
});
function start() {
  if (!window.log || !window.application || !document.body) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  var frame = document.createElement("iframe");
  frame.src = "{{remote}}/burst.html";
  document.body.appendChild(frame);
}
start();
</script></head><body>burst</body></html>)",
                                     {{"remote", remote.baseUrl()}}));

    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()}, environment);
    ASSERT_TRUE(machine.waitForLog("[JS] pings done", 120s)) << machine.log() << machine.output();
    const std::string log = machine.log();
    std::smatch took;
    ASSERT_TRUE(std::regex_search(log, took, std::regex(R"(\[JS\] burst took (\d+) ms)"))) << log;
    std::cout << "The burst of 5,000 windows took " << took[1] << " ms in the frame.\n";
    // The frame's loop holds the page's thread while it runs; once the window limit is reached,
    // scripts may open no windows until it lets one through again, so the engine refuses the rest
    // of the burst by itself without making a page for each, and they cost it next to nothing.
    EXPECT_LT(std::stol(took[1]), 60000);
    const std::regex ping(R"(^(.*)\[JS\] ping sent at (\d+)$)");
    std::istringstream lines(log);
    std::string line;
    int pings = 0;
    while (std::getline(lines, line)) {
        std::smatch parts;
        if (std::regex_match(line, parts, ping)) {
            ++pings;
            const long long delay = lineTime(line) - std::stoll(parts[2]);
            EXPECT_LT(delay, 1000) << line;
        }
    }
    EXPECT_EQ(pings, 10) << log;
    EXPECT_GE(requests.load(), 1);
    const std::size_t spans = 1 + std::stoul(took[1]) / 10000;
    const auto count = [&log](const std::string& text) { return occurrences(log, text); };
    // Five windows a span at most (the burst's spans, and the one its last windows may open);
    // a burst of refusals ends only when a window is let through again. On a loaded machine the
    // five of a span come apart in time and leave the limit one by one, so each may end a burst:
    // one line per window let through at most, never one per refusal.
    const std::size_t windows = count("Received request to open window of type");
    EXPECT_LE(windows, 5 * (spans + 1)) << log;
    EXPECT_GE(count("Refused to open more than 5 windows within 10 seconds."), 1U) << log;
    EXPECT_LE(count("Refused to open more than 5 windows within 10 seconds."), windows + 1) << log;
    EXPECT_EQ(machine.launches(), 0);
    stop(machine, launcher);
}

TEST(HostilePage, ARemoteFrameBusyLoopingOrBurstingWindowsLeavesTheFrontendsTimerOnTime)
{
    LauncherMachine machine;
    testing_support::HttpsTestServer remote;
    remote.setHandler([](const testing_support::RecordedRequest& request) {
        testing_support::ScriptedResponse response;
        response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        // The frame holds its thread for five seconds, then asks for 20,000 windows.
        const std::string work = request.path == "/busy.html"
                                     ? "var until = Date.now() + 5000; while (Date.now() < until) {}"
                                     : "for (var i = 0; i < 20000; ++i) {"
                                       " window.open(i % 2 ? 'about:blank' : 'https://popup.example.test/' + i); }";
        response.body = "<!DOCTYPE html><body><script>setTimeout(function () { parent.postMessage('started', '*');"
                        " var started = Date.now(); " + work +
                        " parent.postMessage('took ' + (Date.now() - started), '*'); }, 500);</script></body>";
        return response;
    });
    const auto environment = trustingEnvironment(machine, remote.trustStorePath());
    // The frontend's 50 ms timer notes its longest gap while each frame works, the frames one after
    // the other.
    machine.installFrontendPage(fill(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
var frames = ["busy", "burst"], current = -1, working = false, longest = 0, last = Date.now();
setInterval(function () {
  var now = Date.now();
  if (working) { longest = Math.max(longest, now - last); }
  last = now;
}, 50);
function next() {
  if (++current === frames.length) { window.log.info("frames done"); return; }
  var frame = document.createElement("iframe");
  frame.src = "{{remote}}/" + frames[current] + ".html";
  document.body.appendChild(frame);
}
window.addEventListener("message", function (event) {
  if (event.data === "started") { working = true; longest = 0; return; }
  // The timer's next turn is what the frame could have held up.
  setTimeout(function () {
    working = false;
    window.log.info(frames[current] + " frame: " + event.data + " ms, longest gap of the frontend's timer "
        + longest + " ms");
    next();
  }, 120);
});
function start() {
  if (!window.log || !window.application || !document.body) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  next();
}
start();
</script></head><body>frames</body></html>)",
                                     {{"remote", remote.baseUrl()}}));

    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()}, environment);
    ASSERT_TRUE(machine.waitForLog("[JS] frames done", 180s)) << machine.log() << machine.output();
    const std::string log = machine.log();
    for (const std::string frame : {"busy", "burst"}) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(
            log, found, std::regex(R"(\[JS\] )" + frame + R"( frame: took (\d+) ms, longest gap of the frontend's timer (\d+) ms)")))
            << log;
        std::cout << "The " << frame << " frame worked " << found[1] << " ms; the frontend's timer's longest gap was "
                  << found[2] << " ms.\n";
        EXPECT_GE(std::stol(found[1]), frame == "busy" ? 5000 : 0);
        // A frame of another site runs in a renderer of its own: the frontend's timer keeps its pace.
        // In the frontend's renderer the frame would hold the timer for all its work (5 s and more);
        // a machine shared with others holds a process back for a few hundred milliseconds now and
        // then (up to 0.8 s seen on two cores).
        EXPECT_LT(std::stol(found[2]), 1000) << frame << "\n" << log;
    }
    EXPECT_EQ(machine.launches(), 0);
    stop(machine, launcher);
}

TEST(HostilePage, TwoThousandFailedLaunchesFromThePageWriteOneLineEach)
{
    LauncherMachine machine;
    machine.installFrontendPage(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
function start() {
  if (!window.log || !window.application || !window.game) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  var failures = 0;
  window.game.launchFailed.connect(function () {
    if (++failures === 2000) { window.log.info("launches failed"); }
  });
  window.log.info("launching");
  for (var i = 0; i < 2000; ++i) { window.game.launchInitialGame("no-such-edition-" + i); }
}
start();
</script></head><body>launches</body></html>)");

    const pid_t launcher =
        machine.start({"--launcher-game-directory", machine.gameFolder.string()}, {{"ORV_LAUNCHER_TIME_SCALE", "2"}});
    ASSERT_TRUE(machine.waitForLog("[JS] launches failed", 120s)) << machine.log() << machine.output();
    const std::string log = machine.log();
    const auto from = log.find("[JS] launching\n");
    const auto to = log.find("[JS] launches failed\n");
    ASSERT_NE(from, std::string::npos) << "the log was rotated away";
    const std::string burst = log.substr(from, to - from);
    // Each failure is its own line, the error's message and no stack; the launcher's other work
    // meanwhile (detection, the offline requests) writes a few dozen lines at most.
    EXPECT_EQ(occurrences(burst, "The game configuration has no edition 'no-such-edition-"), 2000U);
    EXPECT_LE(occurrences(burst, "\n"), 2000U + 100U) << burst.substr(0, 20000);
    EXPECT_FALSE(contains(burst, "Stack Trace")) << burst.substr(0, 20000);
    EXPECT_EQ(machine.launches(), 0);
    stop(machine, launcher);
}

TEST(HostilePage, AnEmbedPageCallingTheSignInWithoutEndSendsAFewCodesToTheTokenService)
{
    LauncherMachine machine;
    const testing_support::TestCertificateAuthority authority;
    testing_support::HttpsTestServer embed(authority);
    testing_support::HttpsTestServer tokenService(authority);
    const RefusedSignInCodes exchanged(tokenService);
    // The page takes the bridge and calls it 2,000 times: half with one code, half with new ones.
    embed.setHandler([](const testing_support::RecordedRequest&) {
        testing_support::ScriptedResponse response;
        response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        response.body = R"(<!DOCTYPE html><body><script>
(function call() {
  if (!window.authentication) { setTimeout(call, 20); return; }
  for (var i = 0; i < 2000; ++i) {
    window.authentication.signInWithAuthorizationCode(i < 1000 ? "same-code" : "code-" + i);
  }
})();
</script></body>)";
        return response;
    });
    writeFile(machine.dataFolder / "resources" / "certificates.pem", readFile(tokenService.trustStorePath()));
    pointEndpoints({{"embed", "127.0.0.1:" + std::to_string(embed.port())},
                    {"auth", "127.0.0.1:" + std::to_string(tokenService.port())}});
    const auto environment = trustingEnvironment(machine, embed.trustStorePath());
    machine.installFrontendPage(frontendPageGoingTo(embed.baseUrl() + "/on_login_success?origin=client&code=first"));

    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()}, environment);
    ASSERT_TRUE(machine.waitForLog("Refused more than 3 sign-ins from the embed page within 10 seconds.", 120s))
        << machine.log() << machine.output();
    // The last of the few exchanges has had time to go out.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(exchanged.codes(), (std::vector<std::string>{"same-code", "code-1000", "code-1001"})) << machine.log();
    // One line for each burst of refusals.
    const std::string log = machine.log();
    EXPECT_EQ(occurrences(log, "Refused an authorization code from the embed page that was already handed over."), 1U)
        << log;
    EXPECT_EQ(occurrences(log, "Refused more than 3 sign-ins from the embed page within 10 seconds."), 1U) << log;
    stop(machine, launcher);
}

// The sign-in's embed page answers with a redirect to a local file, which the window refuses: the
// failed load must not leave the frameless window on the engine's error page, with no way back.
TEST(HostilePage, AnEmbedRedirectToALocalFileGoesBackToTheFrontend)
{
    LauncherMachine machine;
    const testing_support::TestCertificateAuthority authority;
    testing_support::HttpsTestServer embed(authority);
    embed.setHandler([](const testing_support::RecordedRequest&) {
        testing_support::ScriptedResponse response;
        response.status = 302;
        response.headers = {{"Location", "file:///etc/hostname"}};
        return response;
    });
    pointEndpoints({{"embed", "127.0.0.1:" + std::to_string(embed.port())}});
    const auto environment = trustingEnvironment(machine, embed.trustStorePath());
    // The frontend goes to the embed page on its first load only, and says each time it loads.
    machine.installFrontendPage(fill(R"(<!DOCTYPE html><html><head><script>
function start() {
  if (!window.application || !window.log) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  var first = !sessionStorage.getItem("left");
  window.log.info(first ? "frontend shown first" : "frontend shown again");
  if (first) {
    sessionStorage.setItem("left", "1");
    window.location.href = "{{embed}}/on_login_success?origin=client";
  }
}
start();
</script></head><body>frontend</body></html>)",
                                     {{"embed", embed.baseUrl()}}));

    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()}, environment);
    ASSERT_TRUE(machine.waitForLog("frontend shown again", 120s)) << machine.log() << machine.output();
    const std::string log = machine.log();
    EXPECT_EQ(occurrences(log, "frontend shown first"), 1U) << log;
    EXPECT_EQ(occurrences(log, "A page failed to load in the launcher's window; going back to the GUI."), 1U) << log;
    EXPECT_GE(embed.requestCount(), 1U);
    // Nothing took the failure for the frontend's: the game was not started in its place.
    EXPECT_EQ(machine.launches(), 0) << log;
    stop(machine, launcher);
}

} // namespace
} // namespace launcher_program_test
