// ORVlauncher.exe under a virtual display with a page that changes a setting a thousand times in a
// second through the launcher's web channel, while another program writes launcher.ini as the
// updater does: the launcher keeps answering, logs the changes once they settle, and at its quit
// the file holds the page's last choice beside the other program's value.

#include "launcher/app/tests/end-to-end/LauncherMachine.h"
#include "testing/FileReplacements.h"
#include "testing/PairedRuns.h"
#include "testing/Polling.h"
#include "testing/SettingsFileWriters.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace launcher_program_test {
namespace {

using namespace std::chrono_literals;

// A thousand language changes in about a second, in bursts of ten every 10 ms, while a ping every
// 20 ms carries the page's time of day; then a last change and the page quits the launcher.
constexpr const char* changingPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
function timeOfDay() {
  var now = new Date();
  return ((now.getHours() * 60 + now.getMinutes()) * 60 + now.getSeconds()) * 1000 + now.getMilliseconds();
}
var languages = ["de-DE", "fr-FR", "pl-PL", "it-IT"];
function change() {
  var sent = 0;
  var ping = setInterval(function () { window.log.info("ping sent at " + timeOfDay()); }, 20);
  var burst = setInterval(function () {
    for (var i = 0; i < 10 && sent < 1000; ++i) {
      window.application.language = languages[sent % languages.length];
      ++sent;
    }
    if (sent === 1000) {
      clearInterval(burst);
      window.log.info("changes sent");
      // Once those are written, one more change and at once the quit: only the quit writes it.
      setTimeout(function () {
        clearInterval(ping);
        window.application.language = "pl-PL";
        window.application.quit();
      }, 1500);
    }
  }, 10);
}
function start() {
  if (!window.log || !window.application) { setTimeout(start, 20); return; }
  window.application.frontendLoadFinished();
  window.log.info("page ready");
  setTimeout(change, 1500);
}
start();
</script></head><body>settings</body></html>)";

TEST(SettingsPage, AThousandChangesInASecondKeepTheLauncherAnsweringAndTheLastIsWrittenBesideAnotherProgramsValue)
{
    LauncherMachine machine;
    machine.installFrontendPage(changingPage);
    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()});
    ASSERT_TRUE(machine.waitForLog("[JS] page ready", 120s)) << machine.log() << machine.output();

    testing_support::FileReplacements writes(machine.launcherSettings());
    // The updater writes its instance id while the launcher runs.
    const QString updaterId = QStringLiteral("33333333-3333-4333-8333-333333333333");
    {
        QSettings updater(QString::fromStdString(machine.launcherSettings().string()), QSettings::IniFormat);
        updater.setIniCodec("UTF-8");
        updater.setValue("instanceId", updaterId);
    }

    const auto exit = machine.wait(launcher, 120s);
    ASSERT_TRUE(exit.has_value()) << machine.log();
    const std::string log = machine.log();
    ASSERT_NE(log.find("[JS] changes sent"), std::string::npos) << log;

    // The launcher's thread answered the pings at once: a thread that wrote the settings at each
    // change would hold back most of them. A machine shared with others holds a process back for a
    // few hundred milliseconds now and then (up to 0.8 s seen on two cores), so a single ping is
    // allowed that much.
    const std::regex ping(R"(^(.*)\[JS\] ping sent at (\d+)$)");
    std::istringstream lines(log);
    std::vector<double> delays;
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        if (std::regex_match(line, parts, ping)) {
            delays.push_back(static_cast<double>(logLineTime(line) - std::stoll(parts[2])));
        }
    }
    ASSERT_FALSE(delays.empty()) << log;
    const double slowest = *std::max_element(delays.begin(), delays.end());
    const double typical = testing_support::median(delays);
    std::cout << delays.size() << " pings; the typical one was answered " << typical << " ms after its sending, the slowest "
              << slowest << " ms.\n";
    EXPECT_GE(delays.size(), 40U) << log;
    EXPECT_LT(typical, 20) << log;
    EXPECT_LT(slowest, 1000) << log;
    // The thousand changes make a line once they have settled, the last one another at the quit
    // (one line for both when the first had not settled yet).
    std::vector<std::string> changes;
    std::istringstream logLines(log);
    for (std::string line; std::getline(logLines, line);) {
        if (line.find("Changing language from '") != std::string::npos) {
            changes.push_back(line);
        }
    }
    ASSERT_FALSE(changes.empty()) << log;
    EXPECT_LE(changes.size(), 2U) << log;
    EXPECT_NE(changes.back().find("' to 'pl-PL'."), std::string::npos) << changes.back();

    // The updater's write, and the launcher's few: one every half second or so, and at its quit.
    EXPECT_LE(writes.count(), 10);
    const std::string settings = readFile(machine.launcherSettings());
    EXPECT_NE(settings.find("\nlanguage=pl-PL\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("instanceId=" + updaterId.toStdString() + "\n"), std::string::npos) << settings;
}

TEST(LauncherSettingsFile, AnInPlaceEditorAndAReplacingProgramRacingThePagesChangesLoseNoKeyOfAnyone)
{
    LauncherMachine machine;
    machine.installFrontendPage(changingPage);
    // What a user and other programs keep in the file, which the launcher never touches: the
    // settings class would rewrite each of these lines otherwise.
    const std::vector<std::string> kept{"; the user's notes\n", "path=C:\\Games\\Orv\n", "0\\\\morlith=deluxe\n",
                                        "geometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)\n", "instanceId=", "language="};
    writeFile(machine.launcherSettings(),
              "; the user's notes\n[General]\nlanguage=en-US\npath=C:\\Games\\Orv\n\n[EditionsLastPlayed]\n"
              "0\\\\morlith=deluxe\n\n[MainWindow]\ngeometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)\n\n[Editor]\ncount=0\n\n"
              "[Replacer]\ncount=0\n");
    const pid_t launcher = machine.start({"--launcher-game-directory", machine.gameFolder.string()});
    ASSERT_TRUE(machine.waitForLog("[JS] page ready", 120s)) << machine.log() << machine.output();

    // Two other programs write the file every few milliseconds while the page makes its thousand
    // changes, and stop before its last one.
    std::mutex turns;
    testing_support::SettingsFileWriter editor(machine.launcherSettings(),
                                               testing_support::SettingsFileWriter::Way::InPlace, "[Editor]", kept,
                                               turns, 2ms);
    testing_support::SettingsFileWriter replacer(machine.launcherSettings(),
                                                 testing_support::SettingsFileWriter::Way::Replacing, "[Replacer]",
                                                 kept, turns, 3ms);
    ASSERT_TRUE(machine.waitForLog("[JS] changes sent", 60s)) << machine.log();
    // On a loaded machine, on until both raced the launcher's write-backs fifty times.
    testing_support::waitUntil([&] { return editor.writes() >= 50 && replacer.writes() >= 50; }, 60s);
    editor.stop();
    replacer.stop();

    const auto exit = machine.wait(launcher, 120s);
    ASSERT_TRUE(exit.has_value()) << machine.log();
    const std::string settings = readFile(machine.launcherSettings());
    EXPECT_NE(settings.find("\nlanguage=pl-PL\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find(editor.lastLines()), std::string::npos) << editor.lastLines() << settings;
    EXPECT_NE(settings.find(replacer.lastLines()), std::string::npos) << replacer.lastLines() << settings;
    for (const std::string& text : kept) {
        EXPECT_NE(settings.find(text), std::string::npos) << text << " is gone:\n" << settings;
    }
    for (const testing_support::SettingsFileWriter* writer : {&editor, &replacer}) {
        EXPECT_GE(writer->writes(), 50) << "the writers hardly raced the launcher";
        EXPECT_TRUE(writer->losses().empty()) << writer->losses().front() << " was gone at a read, in "
                                              << writer->losses().size() << " reads";
    }
}

} // namespace
} // namespace launcher_program_test
