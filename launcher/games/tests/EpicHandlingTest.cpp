// launcher/games/EpicHandling.h: the Epic store's detection, and the ProgramData folder.

#include "launcher/games/EpicHandling.h"
#include "launcher/games/ProgramDataFolder.h"

#include "testing/launcher/GamesTestSupport.h"
#include "testing/launcher/StoreTestSupport.h"
#include "foundation/json/Json.h"
#include "foundation/TracedError.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace store_test_support;
using holvex::fundamentals::Optional;
using orv::environment::OrvGameId;
using orv::epic_handling::InstallationEntry;

const std::string bonusAppName = "5d3a9c0e7b2f41c68e1a4b7d9f06c2e3";

/// The Epic Games launcher's installation list on a fake machine.
class EpicMachine : public ProgramDataMachine {
protected:
    std::filesystem::path listFile() const
    {
        return programData / "Epic" / "UnrealEngineLauncher" / "LauncherInstalled.dat";
    }
    void writeList(const std::string& entries) const
    {
        writeFile(listFile(), "{\"InstallationList\": [" + entries + "], \"Other\": 1}");
    }
    static std::string entry(const std::string& appName, const std::string& location)
    {
        return "{\"InstallLocation\": \"" + location + "\", \"AppName\": \"" + appName
            + "\", \"NamespaceId\": \"x\"}";
    }
};

std::vector<std::pair<std::string, std::string>> flatten(const std::vector<InstallationEntry>& entries)
{
    std::vector<std::pair<std::string, std::string>> flat;
    for (const auto& entry : entries) {
        flat.emplace_back(entry.appName, entry.installLocation.text());
    }
    return flat;
}

TEST(ProgramDataFolder, IsTheFirstDataLocationNamingProgramDataInItsOwnCase)
{
    using orv::game_handling::findProgramDataFolder;
    EXPECT_EQ(findProgramDataFolder({"/home/u/AppData/Local", "/machine/ProgramData", "/other/ProgramData"}).value(),
              "/machine/ProgramData");
    EXPECT_FALSE(findProgramDataFolder({"/home/u/AppData/Local", "/machine/programdata"}).hasValue());
    EXPECT_FALSE(findProgramDataFolder({}).hasValue());
}

TEST_F(EpicMachine, TheListIsFoundThroughTheDataLocations)
{
    EXPECT_EQ(orv::epic_handling::programDataFolder().value(), programData.string());
    EXPECT_EQ(orv::epic_handling::epicManifestPath().value(), listFile().string());
}

TEST_F(EpicMachine, ABadEntryIsSkippedAndTheGameAfterItDetected)
{
    writeList("{\"AppName\": \"Other\"}, " + entry("Quilby", "/games/First") + ", "
              + entry("Quilby", "/games/Twice") + ", " + entry("SomeoneElses", "/games/x")
              + ", " + entry("Unlocated", ""));
    testing_support::LogCapture capture;
    orv::epic_handling::EpicDetector detector;
    EXPECT_EQ(detector.detect(), std::set<OrvGameId>{orv::environment::nexvalePrimeGameId});
    EXPECT_EQ(detector.platform().toString(), "epic");
    EXPECT_EQ(games_test_support::linesWith(capture, {"Found", "Failed", "detected"}),
              (std::vector<std::string>{
                  "D: Failed parsing installation list entry: Failed to locate JSON field 'InstallLocation'. Epic "
                  "manifest: {\"AppName\":\"Other\"}.",
                  "D: Failed parsing installation list entry: Failed performing an operation upon the path ''.\\n"
                  "Specific Reason: The path cannot be empty..",
                  "D: Found game 'nexvalePrime' on epic.",
                  "D: Found game 'nexvalePrime' on epic."}));
    EXPECT_EQ(flatten(orv::epic_handling::readInstallationList(listFile().string())),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Quilby", "/games/First"}, {"Quilby", "/games/Twice"}, {"SomeoneElses", "/games/x"}}));

    writeList(entry("SomeoneElses", "/games/x"));
    testing_support::LogCapture empty;
    EXPECT_TRUE(detector.detect().empty());
    EXPECT_EQ(games_test_support::linesWith(empty, {"detected"}),
              (std::vector<std::string>{"D: No games detected for platform 'epic'."}));
}

TEST_F(EpicMachine, AnEntryWhoseNameOrLocationIsNoTextIsSkipped)
{
    // Poco would turn a number, a truth value or an object into text; the list names both as texts.
    const std::vector<std::string> notTexts{"7", "true", "{\"Path\": \"/games/Bonus\"}", "[\"/games/Bonus\"]"};
    for (const std::string& value : notTexts) {
        writeList("{\"InstallLocation\": " + value + ", \"AppName\": \"" + bonusAppName + "\"}, "
                  + "{\"InstallLocation\": \"/games/Game\", \"AppName\": " + value + "}, " + entry("Quilby", "/games/Game"));
        testing_support::LogCapture capture;
        EXPECT_EQ(flatten(orv::epic_handling::readInstallationList(listFile().string())),
                  (std::vector<std::pair<std::string, std::string>>{{"Quilby", "/games/Game"}}))
            << value;
        EXPECT_EQ(capture.count("Failed parsing installation list entry"), 2u) << value << capture.dump();
        orv::epic_handling::EpicGoodiesHandler goodies;
        EXPECT_TRUE(goodies.detect().empty()) << value;
        EXPECT_FALSE(goodies.hasGoodies(orv::environment::nexvalePrimeGameId)) << value;
    }
}

TEST_F(EpicMachine, AStoppedDetectionLeavesBeforeTheNextEntry)
{
    writeList(entry("Quilby", "/games/First"));
    holvex::fundamentals::AbortSignal abort;
    abort.abort(holvex::fundamentals::AbortReason::ClientShutdown);
    orv::epic_handling::EpicDetector detector;
    orv::epic_handling::EpicGoodiesHandler goodies;
    EXPECT_THROW(detector.detect(abort), orv::game_handling::DetectionAbortedError);
    EXPECT_THROW(goodies.detect(abort), orv::game_handling::DetectionAbortedError);
}

TEST_F(EpicMachine, AListSavedWithAByteOrderMarkIsRead)
{
    writeFile(listFile(), "\xEF\xBB\xBF{\"InstallationList\": [" + entry("Quilby", "/games/First") + "]}");
    EXPECT_EQ(orv::epic_handling::EpicDetector().detect(), std::set<OrvGameId>{orv::environment::nexvalePrimeGameId});
    // Only a mark at the very start is taken away.
    writeFile(listFile(), " \xEF\xBB\xBF{\"InstallationList\": []}");
    EXPECT_THROW(orv::epic_handling::readInstallationList(listFile().string()), holvex::error_handling::TracedError);
}

TEST_F(EpicMachine, TheGamesAndTheGoodiesOfOnePassParseTheListOnce)
{
    writeList("{\"AppName\": \"Broken\"}, " + entry("Quilby", "/games/First"));
    testing_support::LogCapture capture;
    orv::epic_handling::EpicDetector(Optional<std::string>(listFile().string())).detect();
    orv::epic_handling::EpicGoodiesHandler(Optional<std::string>(listFile().string())).detect();
    EXPECT_EQ(capture.count("Failed parsing installation list entry"), 1u) << capture.dump();
    // A changed list is parsed again.
    writeList("{\"AppName\": \"Broken\"}, " + entry("Quilby", "/games/Other"));
    orv::epic_handling::EpicDetector(Optional<std::string>(listFile().string())).detect();
    EXPECT_EQ(capture.count("Failed parsing installation list entry"), 2u) << capture.dump();
}

TEST_F(EpicMachine, AListItsWriterHoldsIsABusyStore)
{
    writeList(entry("Quilby", "/games/First"));
    {
        const auto held = holdAsItsWriter(listFile());
        try {
            orv::epic_handling::EpicDetector().detect();
            ADD_FAILURE() << "a held list was read";
        } catch (const orv::game_handling::StoreBusyError& error) {
            EXPECT_EQ(error.message(), "The Epic installation list '" + listFile().string() + "' is held by another program.");
        }
    }
    EXPECT_EQ(orv::epic_handling::EpicDetector().detect(), std::set<OrvGameId>{orv::environment::nexvalePrimeGameId});
}

TEST_F(EpicMachine, ABrokenListEndsTheDetection)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool jsonError;
        std::string message;
    };
    const std::string path = listFile().string();
    const std::vector<Case> cases{
        {"a number among the entries", "{\"InstallationList\": [" + std::string("{\"AppName\":\"Quilby\","
                                                                              "\"InstallLocation\":\"/g\"}, 7]}"),
         true, "The value 'InstallationList[1]' in 'Object' is not an object: 7"},
        {"no list", std::string("{\"Installations\": []}"), true,
         "Failed to locate JSON field 'InstallationList'. Object: {\"Installations\":[]}"},
        {"a list that is no array", std::string("{\"InstallationList\": {\"AppName\": \"Quilby\"}}"), true,
         "The value 'InstallationList' in 'Object' is not an array: {\"AppName\":\"Quilby\"}"},
        {"not JSON", std::string("{\"InstallationList\": ["), false,
         "Failed to deserialize the Epic manifest file '" + path + "'."},
        {"an array at the top", std::string("[]"), false, "Failed to deserialize the Epic manifest file '" + path + "'."},
        {"not UTF-8", std::string("{\"InstallationList\": [\"\xff\xfe\"]}"), false,
         "Failed to deserialize the Epic manifest file '" + path + "'."},
        {"no file", std::nullopt, false, "Failed to deserialize the Epic manifest file '" + path + "'."},
        {"a folder in its place", std::nullopt, false, "Failed to deserialize the Epic manifest file '" + path + "'."},
        {"a pipe in its place", std::nullopt, false, "Failed to deserialize the Epic manifest file '" + path + "'."},
    };
    orv::epic_handling::EpicDetector detector;
    orv::epic_handling::EpicGoodiesHandler goodies;
    for (const Case& listed : cases) {
        std::filesystem::remove_all(listFile());
        if (listed.file) {
            writeFile(listFile(), *listed.file);
        } else if (listed.name == std::string("a folder in its place")) {
            std::filesystem::create_directories(listFile());
        } else if (listed.name == std::string("a pipe in its place")) {
            ASSERT_EQ(::mkfifo(listFile().c_str(), 0600), 0);
        }
        for (auto* detect : {+[](orv::epic_handling::EpicDetector& d, orv::epic_handling::EpicGoodiesHandler&) {
                                 d.detect();
                             },
                             +[](orv::epic_handling::EpicDetector&, orv::epic_handling::EpicGoodiesHandler& g) {
                                 g.detect();
                             }}) {
            try {
                detect(detector, goodies);
                ADD_FAILURE() << listed.name;
            } catch (const holvex::json::JsonError& error) {
                EXPECT_TRUE(listed.jsonError) << listed.name;
                EXPECT_EQ(error.message(), listed.message) << listed.name;
            } catch (const holvex::error_handling::TracedError& error) {
                EXPECT_FALSE(listed.jsonError) << listed.name;
                EXPECT_EQ(error.message(), listed.message) << listed.name;
            }
        }
    }
}

TEST_F(EpicMachine, WithoutProgramDataNothingIsDetectedAfterTheDebugLines)
{
    writeList(entry("Quilby", "/games/First") + ", " + entry(bonusAppName, "/games/Bonus"));
    withoutProgramData();
    testing_support::LogCapture capture;
    orv::epic_handling::EpicDetector detector;
    orv::epic_handling::EpicGoodiesHandler goodies;
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{
                  "E: Failed to locate program data in the Windows list.",
                  "D: Failed to get 'epic' manifest path, games detection will be disabled for this platform.",
                  "E: Failed to locate program data in the Windows list.",
                  "D: Failed to get 'epic' manifest path, goodies detection will be disabled for this platform."}));
    EXPECT_TRUE(detector.detect().empty());
    EXPECT_TRUE(goodies.detect().empty());
    EXPECT_EQ(testing_support::levelTaggedLines(capture).size(), 4U) << capture.dump();
}

TEST_F(EpicMachine, GoodiesAreTheFirstInstallLocationOfTheBonusContent)
{
    const auto first = base / "Epic Games" / "Bonus";
    std::filesystem::create_directories(first);
    writeList(entry("Quilby", "/games/Game") + ", " + entry(bonusAppName, first.string()) + ", "
              + entry(bonusAppName, "/games/Second"));
    testing_support::LogCapture capture;
    orv::epic_handling::EpicGoodiesHandler goodies;
    EXPECT_EQ(goodies.detect(), std::set<OrvGameId>{orv::environment::nexvalePrimeGameId});
    EXPECT_EQ(goodies.goodiesFolders(), (std::map<OrvGameId, std::string>{
                                            {orv::environment::nexvalePrimeGameId, first.string()}}));
    EXPECT_TRUE(goodies.hasGoodies(orv::environment::nexvalePrimeGameId));
    EXPECT_FALSE(goodies.hasGoodies(orv::environment::tarnelGameId));
    EXPECT_EQ(games_test_support::linesWith(capture, {"goodies"}),
              (std::vector<std::string>{"D: Found goodies for 'nexvalePrime' on epic at '" + first.string() + "'.",
                                        "D: Found goodies for 'nexvalePrime' on epic at '/games/Second'."}));

    goodies.openGoodiesDirectory(orv::environment::nexvalePrimeGameId);
    EXPECT_EQ(nextRecording().arguments, (std::vector<std::string>{testing_support::recorderPath(), first.string()}));
    goodies.openGoodiesDirectory(orv::environment::tarnelGameId);
    EXPECT_TRUE(capture.contains("Goodies for game 'tarnel' on epic requested, but none were detected."));
    EXPECT_FALSE(std::filesystem::exists(record));

    writeList(entry("Quilby", "/games/Game"));
    testing_support::LogCapture none;
    EXPECT_TRUE(goodies.detect().empty());
    EXPECT_TRUE(none.contains("No goodies detected for platform 'epic'."));
    EXPECT_TRUE(goodies.hasGoodies(orv::environment::nexvalePrimeGameId)) << "a folder stays for the run";
}

TEST_F(EpicMachine, LaunchHandsTheAppUrlToTheShell)
{
    testing_support::LogCapture capture;
    orv::epic_handling::EpicLauncher launcher;
    EXPECT_EQ(launcher.platform().toString(), "epic");
    launcher.launch(orv::environment::nexvalePrimeGameId);
    const auto recording = nextRecording();
    EXPECT_EQ(recording.arguments, (std::vector<std::string>{testing_support::recorderPath(),
                                                             "com.epicgames.launcher://apps/Quilby?action=launch&silent=true"}));
    EXPECT_EQ(games_test_support::linesWith(capture, {"Epic game"}),
              (std::vector<std::string>{"I: Requested to launch the Epic game 'nexvalePrime' via protocol.",
                                        "I: The Epic game 'nexvalePrime' was launched via protocol under PID "
                                            + std::to_string(recording.pid) + "."}));

    const auto windows = orv::epic_handling::windowsEpicLaunchCommand("Quilby");
    EXPECT_EQ(windows.program.toStdString(), "C:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(windows.arguments,
              (QStringList{"/c", "start com.epicgames.launcher://apps/Quilby?action=launch^&silent=true"}));
    EXPECT_EQ(windows.workingDirectory.toStdString(), "C:\\Windows");

    try {
        launcher.launch(orv::environment::tarnelGameId);
        ADD_FAILURE() << "launched a game without an app name";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "The ORV Game ID 'tarnel' does not have a mapping to an Epic App Name.");
    }
    seedOpener((base / "no-such-opener").string());
    try {
        launcher.launch(orv::environment::nexvalePrimeGameId);
        ADD_FAILURE() << "a launch without an opener succeeded";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to launch the Epic game 'nexvalePrime' via protocol.");
    }
}

} // namespace
