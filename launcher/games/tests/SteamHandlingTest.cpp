// launcher/games/SteamHandling.h: the Steam store's libraries, detection, goodies and launches.

#include "launcher/games/SteamHandling.h"
#include "launcher/games/StoreUrlOpener.h"

#include "testing/launcher/GamesTestSupport.h"
#include "testing/launcher/StoreTestSupport.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"


#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace store_test_support;
using orv::environment::OrvGameId;
using orv::steam_handling::libraryFolders;

/// A fake machine with Steam installed at <scratch>/Steam (named in the registry) and the recorder
/// as the shell's opener.
class SteamMachine : public ::testing::Test {
protected:
    // Only the registry value and the opener are prepared here. No library list and no manifest
    // exist yet, so each test writes the ones its case needs before it detects anything.
    void SetUp() override
    {
        setRegistryString(steamKey, "SteamPath", root.string());
        seedOpener(testing_support::recorderPath());
    }
    // The registry key and the opener setting lie outside the scratch directory and would stay in
    // force for the next test. One test deletes the key itself, so this deletion also runs on a
    // key that is already gone.
    void TearDown() override
    {
        deleteRegistryKey(steamKey);
        seedOpener("host");
    }

    // Gives a path beside the Steam folder, not inside it, and creates nothing: library("Second")
    // is <scratch>/Second.
    std::filesystem::path library(const std::string& name) const { return base / name; }
    // The list belongs to Steam's own folder even when it names only other libraries. Calling this
    // again in the same test replaces the earlier list.
    void writeLibraries(const std::vector<std::string>& libraries) const
    {
        writeFile(root / "steamapps" / "libraryfolders.vdf", libraryList(libraries));
    }
    // An empty depots list and withDepots = false are different cases: the first keeps the
    // InstalledDepots section without entries, the second leaves the whole section out, which
    // goodies detection treats as an error.
    void writeManifest(const std::filesystem::path& libraryFolder, const std::string& appId,
                       const std::vector<std::string>& depots, bool withDepots = true) const
    {
        writeFile(libraryFolder / "steamapps" / ("appmanifest_" + appId + ".acf"), appManifest(appId, depots, withDepots));
    }

    // The order of these members matters, as each initializer reads the ones above it: base needs
    // scratch, root and record need base, output needs record. Destruction runs in reverse, so the
    // variable is given up before the directory it points into.
    testing_support::TemporaryDirectory scratch;
    std::filesystem::path base{scratch.path()};
    std::filesystem::path root = base / "Steam";
    std::filesystem::path record = base / "record";
    testing_support::ScopedVariable output{"ORV_RECORDER_OUTPUT", record.c_str()};
};

// Lets one comparison serve both kinds of exception the reader throws. The cast is done on a
// pointer, so an exception of another type gives null and falls back to what() instead of throwing
// std::bad_cast.
std::string traced(const std::exception& error)
{
    const auto* tracedError = dynamic_cast<const holvex::error_handling::TracedError*>(&error);
    return tracedError != nullptr ? tracedError->message() : error.what();
}

TEST_F(SteamMachine, LibraryFoldersFollowTheNumberedEntriesOfTheList)
{
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> expected;
    };
    const std::string rootApps = (root / "steamapps").string();
    // In the third case the file order 10, 2, 1a becomes 2, 10, 1a: the one-character key goes
    // first, then the two-character keys in text order, where '0' sorts before 'a'. In the fourth
    // case no entry yields a library, so Steam's own steamapps folder is returned although the
    // list does not name it. The raw strings hold the doubled backslashes as they stand in the
    // file; the expected strings hold them after unescaping.
    const std::vector<Case> cases{
        {"lower-case root name, two libraries", libraryList({root.string(), "/games/Second"}),
         {rootApps, "/games/Second/steamapps"}},
        {"the root's folder only when listed", libraryList({"/games/Only"}), {"/games/Only/steamapps"}},
        {"entries by their keys (shorter first), a key with a digit anywhere counts, others are ignored",
         "\"LibraryFolders\" { \"10\" { \"path\" \"/l10\" } \"2\" { \"path\" \"/l2\" } \"1a\" { \"path\" \"/l1a\" } "
         "\"apps\" { \"path\" \"/ignored\" } }",
         {"/l2/steamapps", "/l10/steamapps", "/l1a/steamapps"}},
        {"numbered plain values contribute nothing", "\"LibraryFolders\" { \"contentstatsid\" \"1\" \"1\" \"/x\" }",
         {rootApps}},
        {"backslashes of a Windows path", R"("libraryfolders" { "0" { "path" "D:\\Steam Library" } })",
         {"D:\\Steam Library/steamapps"}},
        {"a library on a network share keeps the two leading backslashes",
         R"("libraryfolders" { "0" { "path" "\\\\nas\\share\\SteamLibrary" } })",
         {"\\\\nas\\share\\SteamLibrary/steamapps"}},
    };
    for (const Case& listed : cases) {
        // The same file is rewritten for each case, so the expectations hold only if
        // libraryFolders reads the list anew on each call.
        writeFile(root / "steamapps" / "libraryfolders.vdf", listed.file);
        EXPECT_EQ(libraryFolders(root.string()), listed.expected) << listed.name;
    }
}

TEST_F(SteamMachine, ABrokenLibraryListIsAnError)
{
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    };
    // The second case expects the bare text of a failed key lookup, which names neither the file
    // nor the library. The last text ends inside the key "0, whose quote is never closed.
    const std::vector<Case> cases{
        {"another root name", libraryList({"/x"}, "LibraryFolder"),
         "The 'libraryfolders.vdf' is not valid as it has an incorrect name 'LibraryFolder'."},
        {"a library without path", R"("libraryfolders" { "0" { "label" "x" } })", "invalid unordered_map<K, T> key"},
        {"an empty path", R"("libraryfolders" { "0" { "path" "" } })",
         "Failed performing an operation upon the path ''.\nSpecific Reason: The path cannot be empty."},
        {"a parse error", R"("libraryfolders" { "0)", "quote was opened but not closed."},
    };
    for (const Case& listed : cases) {
        writeFile(root / "steamapps" / "libraryfolders.vdf", listed.file);
        try {
            libraryFolders(root.string());
            // Reached only when nothing was thrown. It records a failure and, by default, does not
            // leave the function, so the remaining cases still run.
            ADD_FAILURE() << listed.name;
        } catch (const std::exception& error) {
            EXPECT_EQ(traced(error), listed.error) << listed.name;
        }
    }
    std::filesystem::remove(root / "steamapps" / "libraryfolders.vdf");
    // At this level a missing list surfaces as a plain std::length_error. The detector wraps the
    // same failure in a TracedError, which a later test checks.
    EXPECT_THROW(libraryFolders(root.string()), std::length_error);
}

TEST_F(SteamMachine, ALibraryListItsWriterHoldsIsABusyStore)
{
    writeLibraries({root.string()});
    writeManifest(root, tarnelAppId, {});
    const auto list = root / "steamapps" / "libraryfolders.vdf";
    // The detector is created outside the block so that one object meets both states of the file,
    // first held and then released.
    orv::steam_handling::SteamDetector detector;
    {
        // The hold lasts as long as this variable, so the closing brace of the block releases the
        // file for the second detection.
        const auto held = holdAsItsWriter(list);
        try {
            detector.detect();
            ADD_FAILURE() << "a held library list was read";
        } catch (const orv::game_handling::StoreBusyError& error) {
            // A held list leaves detect() as its own error type, without the general "Failure
            // while trying to find installed games." that wraps a missing list. A caller can thus
            // tell a busy store from a broken one.
            EXPECT_EQ(error.message(), "The Steam library list '" + list.string() + "' is held by another program.");
        }
    }
    // The busy state is not remembered: the same detector now succeeds. A manifest without any
    // depots is enough for a game to count as installed.
    EXPECT_EQ(detector.detect(), std::set<OrvGameId>{orv::environment::tarnelGameId});
}

TEST_F(SteamMachine, DetectsEachGameOnceFromItsManifestInAnyLibrary)
{
    writeLibraries({root.string(), library("Second").string()});
    writeManifest(root, tarnelAppId, {});
    writeManifest(library("Second"), tarnelAppId, {});
    writeManifest(library("Second"), nexvalePrimeAppId, {});
    // A manifest of a game the table does not know, and a folder where a manifest should be.
    writeManifest(root, "9999999", {});
    // Unlike 9999999, the id 2718320 is in the detection table, so only the check that the
    // manifest is a file, not a folder, keeps this game out of the result.
    std::filesystem::create_directories(library("Second") / "steamapps" / "appmanifest_2718320.acf");
    testing_support::LogCapture capture;

    orv::steam_handling::SteamDetector detector;
    EXPECT_EQ(detector.detect(), (std::set<OrvGameId>{orv::environment::nexvalePrimeGameId,
                                                       orv::environment::tarnelGameId}));
    EXPECT_EQ(detector.platform().toString(), "steam");
    // The lines come in the table's order, not the libraries' order: nexvalePrime is logged first
    // although tarnel already lies in the first library. Tarnel has two manifests but gets a
    // single line.
    EXPECT_EQ(games_test_support::linesWith(capture, {"Detected", "detected"}),
              (std::vector<std::string>{"D: Detected steam game 'nexvalePrime'.", "D: Detected steam game 'tarnel'."}));
}

TEST_F(SteamMachine, DetectionWithoutSteamOrGamesIsEmptyAndAFailureIsWrapped)
{
    // One detector goes through all three blocks, and each block builds on the state the one
    // before it left behind.
    orv::steam_handling::SteamDetector detector;
    {
        writeLibraries({root.string()});
        testing_support::LogCapture capture;
        EXPECT_TRUE(detector.detect().empty());
        EXPECT_EQ(games_test_support::linesWith(capture, {"detected"}),
                  (std::vector<std::string>{"D: No games detected for platform 'steam'."}));
    }
    {
        std::filesystem::remove(root / "steamapps" / "libraryfolders.vdf");
        try {
            detector.detect();
            ADD_FAILURE() << "a missing library list was accepted";
        } catch (const holvex::error_handling::TracedError& error) {
            EXPECT_EQ(error.message(), "Failure while trying to find installed games.");
            // The outer message is the same general one for any such failure, so the path and the
            // reason have to be read from the root exception.
            EXPECT_EQ(error.rootException(),
                      "The VDF file '" + (root / "steamapps" / "libraryfolders.vdf").string() + "' is not a readable file: it does not exist.");
        }
    }
    {
        // The library list is still missing from the block above. An empty result instead of an
        // error therefore shows that the registry is consulted first and that the list is not read
        // without it.
        deleteRegistryKey(steamKey);
        testing_support::LogCapture capture;
        EXPECT_TRUE(detector.detect().empty());
        orv::steam_handling::SteamGoodiesHandler goodies;
        EXPECT_TRUE(goodies.detect().empty());
        // The failed lookup of Steam is logged twice, once by each pass, because both look for
        // Steam themselves. The goodies pass announces itself before it looks, the game detection
        // does not.
        EXPECT_EQ(games_test_support::linesWith(capture, {"Steam", "steam"}),
                  (std::vector<std::string>{
                      "D: Failed to detect Steam, assuming that it's not installed.",
                      "D: No steam installation detected. Skipping steam games detection.",
                      "D: Running goodies detection for platform 'steam'.",
                      "D: Failed to detect Steam, assuming that it's not installed.",
                      "D: No steam installation detected. Skipping steam goodies detection."}));
    }
}

TEST_F(SteamMachine, GoodiesComeFromTheFirstLibraryWhoseManifestListsTheBonusDepot)
{
    // The three libraries separate the rules: First has the game without the bonus depot and must
    // be passed over, Second has both and wins, and Third would also qualify but comes too late.
    writeLibraries({library("First").string(), library("Second").string(), library("Third").string()});
    writeManifest(library("First"), nexvalePrimeAppId, {"2718041"});
    writeManifest(library("Second"), nexvalePrimeAppId, {"2718041", bonusDepotId});
    writeManifest(library("Third"), nexvalePrimeAppId, {bonusDepotId});
    testing_support::LogCapture capture;

    orv::steam_handling::SteamGoodiesHandler goodies;
    EXPECT_EQ(goodies.detect(), std::set<OrvGameId>{orv::environment::nexvalePrimeGameId});
    // This folder is not created in the test. Detection derives it from the library path and the
    // depot entry alone, so a reported folder need not exist on disk.
    const std::string expected = (library("Second") / "steamapps" / "common/Nexvale Prime/BonusContent").string();
    EXPECT_TRUE(goodies.hasGoodies(orv::environment::nexvalePrimeGameId));
    EXPECT_FALSE(goodies.hasGoodies(orv::environment::tarnelGameId));
    EXPECT_EQ(goodies.goodiesFolders().at(orv::environment::nexvalePrimeGameId), expected);
    EXPECT_EQ(games_test_support::linesWith(capture, {"goodies"}),
              (std::vector<std::string>{"D: Running goodies detection for platform 'steam'.",
                                        "D: Found goodies for 'nexvalePrime' on steam at '" + expected + "'."}));

    // A game keeps the first folder remembered for it.
    std::filesystem::remove(library("Second") / "steamapps" / ("appmanifest_" + nexvalePrimeAppId + ".acf"));
    // With the manifest in Second gone, this pass can find the depot only in Third. The game is
    // still reported, but the stored path does not move there.
    EXPECT_EQ(goodies.detect(), std::set<OrvGameId>{orv::environment::nexvalePrimeGameId});
    EXPECT_EQ(goodies.goodiesFolders().at(orv::environment::nexvalePrimeGameId), expected);
}

TEST_F(SteamMachine, AFileBeyondTheReadersBoundsIsSkippedWithAWarning)
{
    std::string deep = "\"libraryfolders\" {";
    // With the outer object this opens 101 levels, well past the limit of 64. The braces are never
    // closed, so the expected warning also shows that the depth stops the reader before the
    // unfinished text could become a parse error.
    for (int level = 0; level < 100; ++level) {
        deep += "\"k\"{";
    }
    writeFile(root / "steamapps" / "libraryfolders.vdf", deep);
    writeManifest(root, tarnelAppId, {});
    testing_support::LogCapture capture;

    // The list is left out; Steam's own library is still looked at.
    orv::steam_handling::SteamDetector detector;
    EXPECT_EQ(detector.detect(), std::set<OrvGameId>{orv::environment::tarnelGameId});
    const std::string skipped = "W: The Steam file '" + (root / "steamapps" / "libraryfolders.vdf").string()
                                + "' is skipped: The VDF text nests objects deeper than 64 levels.";
    EXPECT_EQ(games_test_support::linesWith(capture, {"skipped"}), std::vector<std::string>{skipped});

    // A manifest beyond the bounds is left out, and the next library's is taken.
    writeLibraries({library("First").string(), library("Second").string()});
    // Cuts off everything up to the first brace, which is the list's own root name, and puts
    // "AppState" in its place. The 100 nested objects stay, so the manifest again reaches 101
    // levels.
    writeFile(library("First") / "steamapps" / ("appmanifest_" + nexvalePrimeAppId + ".acf"),
              "\"AppState\" {" + deep.substr(deep.find('{') + 1));
    writeManifest(library("Second"), nexvalePrimeAppId, {bonusDepotId});
    // Drops the warning about the library list, so that the final check sees only what the goodies
    // pass logs about the manifest.
    capture.clear();
    orv::steam_handling::SteamGoodiesHandler goodies;
    EXPECT_EQ(goodies.detect(), std::set<OrvGameId>{orv::environment::nexvalePrimeGameId});
    EXPECT_EQ(goodies.goodiesFolders().at(orv::environment::nexvalePrimeGameId),
              (library("Second") / "steamapps" / "common/Nexvale Prime/BonusContent").string());
    EXPECT_EQ(games_test_support::linesWith(capture, {"skipped"}),
              std::vector<std::string>{"W: The Steam file '"
                                       + (library("First") / "steamapps" / ("appmanifest_" + nexvalePrimeAppId + ".acf")).string()
                                       + "' is skipped: The VDF text nests objects deeper than 64 levels."});
}

TEST_F(SteamMachine, GoodiesDetectionFailsForAManifestWithoutInstalledDepots)
{
    writeLibraries({library("First").string()});
    orv::steam_handling::SteamGoodiesHandler goodies;
    {
        // The depot section is present and merely lacks the bonus depot. That is a normal answer,
        // reported as an empty set and a log line.
        writeManifest(library("First"), nexvalePrimeAppId, {"2718041"});
        testing_support::LogCapture capture;
        EXPECT_TRUE(goodies.detect().empty());
        EXPECT_TRUE(capture.contains("No goodies detected for platform 'steam'."));
    }
    // Here the section itself is absent and its lookup fails, so the pass ends with an error
    // instead of an empty set. The text of the cause is joined to the message, not kept only as
    // the root exception.
    writeManifest(library("First"), nexvalePrimeAppId, {}, false);
    try {
        goodies.detect();
        ADD_FAILURE() << "a manifest without InstalledDepots was accepted";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Error while detecting steam goodies: invalid unordered_map<K, T> key");
    }
    // The list is read before any manifest, so its wrong root name is reported and not the still
    // incomplete manifest from the step above.
    writeFile(root / "steamapps" / "libraryfolders.vdf", libraryList({"/x"}, "Libraries"));
    try {
        goodies.detect();
        ADD_FAILURE() << "a library list with another name was accepted";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Error while detecting steam goodies: The 'libraryfolders.vdf' is not valid as it "
                                   "has an incorrect name 'Libraries'.");
    }
    // Neither failed pass may leave a folder behind that openGoodiesDirectory could later use.
    EXPECT_FALSE(goodies.hasGoodies(orv::environment::nexvalePrimeGameId));
}

TEST_F(SteamMachine, OpeningGoodiesShowsTheFolderOrItsNearestExistingParentNeverAFile)
{
    writeLibraries({library("First").string()});
    writeManifest(library("First"), nexvalePrimeAppId, {bonusDepotId});
    const auto bonus = library("First") / "steamapps" / "common" / "Nexvale Prime" / "BonusContent";
    orv::steam_handling::SteamGoodiesHandler goodies;
    ASSERT_EQ(goodies.detect().size(), 1U);

    // Created only after detection, which does not need the folder. Opening does look at the disk
    // and passes on the exact folder only when it is there.
    std::filesystem::create_directories(bonus);
    {
        testing_support::LogCapture capture;
        goodies.openGoodiesDirectory(orv::environment::nexvalePrimeGameId);
        // The opener runs as a process of its own, so its recording may appear after the call has
        // returned and has to be waited for. The assertion guards the dereference that follows.
        const auto recording = testing_support::waitForRecording(record);
        ASSERT_TRUE(recording.has_value());
        EXPECT_EQ(recording->arguments, (std::vector<std::string>{testing_support::recorderPath(), bonus.string()}));
        EXPECT_TRUE(capture.contains("Opening goodies directory for 'nexvalePrime' on steam."));
    }

    // The bonus folder deleted and a file in its place: the opener is handed its parent folder.
    std::filesystem::remove(record);
    std::filesystem::remove_all(bonus);
    // The path exists again, but as a file. Handing it to the opener would open the file itself,
    // so the existing parent, "Nexvale Prime", is expected instead.
    writeFile(bonus, "not a folder");
    goodies.openGoodiesDirectory(orv::environment::nexvalePrimeGameId);
    const auto recording = testing_support::waitForRecording(record);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->arguments,
              (std::vector<std::string>{testing_support::recorderPath(), bonus.parent_path().string()}));

    std::filesystem::remove(record);
    testing_support::LogCapture capture;
    // A game without detected goodies is logged as an error and nothing is thrown or started. The
    // record was removed just before, so its absence afterwards says something about this call.
    goodies.openGoodiesDirectory(orv::environment::tarnelGameId);
    EXPECT_EQ(games_test_support::linesWith(capture, {"Goodies"}),
              (std::vector<std::string>{"E: Goodies for game 'tarnel' on steam requested, but none were detected."}));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SteamMachine, LaunchHandsTheRunUrlToTheShell)
{
    testing_support::LogCapture capture;
    orv::steam_handling::SteamLauncher launcher;
    launcher.launch(orv::environment::tarnelGameId);

    const auto recording = testing_support::waitForRecording(record);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->arguments,
              (std::vector<std::string>{testing_support::recorderPath(), "steam://run/" + tarnelAppId}));
    // The process id in the log is compared with the one the recorder wrote down itself, which
    // ties the message to the process that really ran.
    EXPECT_EQ(games_test_support::linesWith(capture, {"Steam game"}),
              (std::vector<std::string>{"I: Requested to launch the Steam game 'tarnel' via protocol.",
                                        "I: The Steam game 'tarnel' was launched via protocol under PID "
                                            + std::to_string(recording->pid) + "."}));

    // The Windows command is only built and compared as text, so this part needs no Explorer. The
    // program path is quoted, the URL is not, and the working directory is the program's own
    // folder.
    const auto windows = orv::game_handling::windowsStoreUrlCommand(QStringLiteral("steam://run/2718040"));
    EXPECT_EQ(orv::game_handling::toCommandLine(windows).toStdString(),
              "\"C:\\Windows\\explorer.exe\" steam://run/2718040");
    EXPECT_EQ(windows.workingDirectory.toStdString(), "C:\\Windows");
}

TEST_F(SteamMachine, LaunchFailsForAGameSteamDoesNotSellOrWhenNothingStarts)
{
    orv::steam_handling::SteamLauncher launcher;
    {
        testing_support::LogCapture capture;
        try {
            launcher.launch(orv::environment::morlithGameId);
            ADD_FAILURE() << "launched a game without an app id";
        } catch (const std::logic_error& error) {
            // A game without an app id is a caller's mistake and comes out as an unwrapped
            // std::logic_error, unlike a failed start, which is a TracedError.
            EXPECT_STREQ(error.what(), "The ORV Game ID 'morlith' does not have a mapping to a Steam App ID.");
        }
        EXPECT_EQ(capture.dump(), "") << "nothing is logged before the mapping fails";
    }
    // The path lies in the scratch directory and is never created. The next launch uses a game
    // with a valid app id, so it passes the mapping and fails only when the process should start.
    seedOpener((base / "no-such-opener").string());
    try {
        launcher.launch(orv::environment::nexvalePrimeGameId);
        ADD_FAILURE() << "a launch without an opener succeeded";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to launch the Steam game 'nexvalePrime' via protocol.");
    }
}

// The tables need neither registry nor disk, so this test does without the fixture.
TEST(SteamTables, AppIdsMapToGamesAndUnknownIdsAreLogicErrors)
{
    EXPECT_EQ(orv::steam_handling::toOrvGameId(nexvalePrimeAppId), orv::environment::nexvalePrimeGameId);
    // The order is part of the contract: it is the order in which the detector logs the games it
    // finds.
    EXPECT_EQ(orv::steam_handling::detectionOrder(),
              (std::vector<std::string>{nexvalePrimeAppId, tarnelAppId, "2718320"}));
    try {
        orv::steam_handling::toOrvGameId("1234567");
        ADD_FAILURE();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "The Steam App ID '1234567' does not have a mapping to a ORV Game ID.");
    }
}

} // namespace
