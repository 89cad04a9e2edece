// A fake machine with two stores: the desktop client (its database lists the first game and both
// product ids of the other game) and Steam with two libraries (the first game in the second, with
// its bonus depot). Detection, launches and goodies as the launcher application drives them.

#include "launcher/games/QuvHandling.h"
#include "launcher/games/SteamHandling.h"

#include "testing/launcher/GamesTestSupport.h"
#include "testing/launcher/StoreTestSupport.h"
#include "foundation/TracedError.h"
#include "storage/HolvexDb.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"


#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace store_test_support;
using orv::environment::OrvGameId;

// SetUp rebuilds the registry keys, the Steam files and the opener for each test, while the client
// database is shared by the whole executable. Tests may change the Steam files freely but must
// leave the database alone.
class TwoStoreMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The installed-products cache is filled once per process: every test of this executable
        // sees this database.
        const std::filesystem::path database = holvex::product_storage::holvex_db::databasePath();
        // An existing database is left as it is, and nothing here removes it afterwards. It lists
        // three products for two games, because one game has two product ids.
        if (!std::filesystem::exists(database)) {
            createClientDatabase(database, {nexvalePrimeProductId, morlithProductId, morlithPreferredProductId});
        }
    }

    void SetUp() override
    {
        // The recorder is installed as the client program, so a launch through the client leaves a
        // recording with this path as its first argument.
        clientProgram = installClient(base / "Quv Client", testing_support::recorderPath());
        setRegistryString(steamKey, "SteamPath", steamRoot.string());
        writeFile(steamRoot / "steamapps" / "libraryfolders.vdf",
                  libraryList({steamRoot.string(), secondLibrary.string()}));
        // An app that belongs to no known game. It gives the first library a manifest that
        // detection has to pass over.
        writeFile(steamRoot / "steamapps" / "appmanifest_228980.acf", appManifest("228980", {"228981"}));
        writeFile(secondLibrary / "steamapps" / ("appmanifest_" + nexvalePrimeAppId + ".acf"),
                  appManifest(nexvalePrimeAppId, {"2718041", bonusDepotId}));
        // With the folder in place, opening the goodies must hand over exactly this path and not a
        // parent of it.
        std::filesystem::create_directories(bonusFolder);
        seedOpener(testing_support::recorderPath());
    }

    void TearDown() override
    {
        deleteRegistryKey(steamKey);
        deleteRegistryKey(clientKey);
        seedOpener("host");
    }

    // All launches of a test write to the same record file, so this has to be called after each
    // launch and before the next one.
    testing_support::Recording nextRecording() { return takeRecording(record); }

    // Each path is built from the members above it, so the order must stay. clientProgram is empty
    // until SetUp fills it.
    testing_support::TemporaryDirectory scratch;
    std::filesystem::path base{scratch.path()};
    std::filesystem::path steamRoot = base / "Steam";
    std::filesystem::path secondLibrary = base / "Second Library";
    std::filesystem::path bonusFolder = secondLibrary / "steamapps" / "common" / "Nexvale Prime" / "BonusContent";
    std::filesystem::path record = base / "record";
    testing_support::ScopedVariable output{"ORV_RECORDER_OUTPUT", record.c_str()};
    std::filesystem::path clientProgram;
};

TEST_F(TwoStoreMachine, DetectsLaunchesAndOpensGoodiesPerPlatform)
{
    // As the launcher application runs them: every detector in parallel, then the goodies pass.
    std::vector<std::unique_ptr<orv::game_handling::GameDetector>> detectors;
    detectors.push_back(std::make_unique<orv::quv_handling::QuvDetector>());
    detectors.push_back(std::make_unique<orv::steam_handling::SteamDetector>());
    std::vector<std::future<std::set<OrvGameId>>> results;
    for (auto& detector : detectors) {
        // The lambda refers to the element inside the vector, so detectors must not grow once this
        // loop has begun. The explicit policy gives each detection its own thread instead of a
        // deferred call inside get().
        results.push_back(std::async(std::launch::async, [&detector] { return detector->detect(); }));
    }
    std::map<std::string, std::set<OrvGameId>> detected;
    for (std::size_t index = 0; index < detectors.size(); ++index) {
        // get() waits for the thread and rethrows what its detection threw. Results and detectors
        // share their index, which pairs each set with its platform.
        detected[detectors[index]->platform().toString()] = results[index].get();
    }
    EXPECT_EQ(detected, (std::map<std::string, std::set<OrvGameId>>{
                            {"quv", {orv::environment::morlithGameId, orv::environment::nexvalePrimeGameId}},
                            {"steam", {orv::environment::nexvalePrimeGameId}}}));

    orv::steam_handling::SteamGoodiesHandler goodies;
    EXPECT_EQ(goodies.detect(), std::set<OrvGameId>{orv::environment::nexvalePrimeGameId});

    orv::quv_handling::QuvLauncher quv;
    // The database lists this game under two product ids, and the launch has to choose the
    // preferred one.
    quv.launch(orv::environment::morlithGameId);
    const auto client = nextRecording();
    EXPECT_EQ(client.arguments, (std::vector<std::string>{clientProgram.string(), "/command=runGame",
                                                          "/gameId=" + morlithPreferredProductId}));
    EXPECT_EQ(client.workingDirectory, clientProgram.parent_path().string());

    quv.launch(orv::environment::nexvalePrimeGameId);
    EXPECT_EQ(nextRecording().arguments, (std::vector<std::string>{clientProgram.string(), "/command=runGame",
                                                                   "/gameId=" + nexvalePrimeProductId}));
    // Steam knows this game but the client does not, so the launcher refuses it with a logic error
    // before anything could be recorded.
    EXPECT_THROW(quv.launch(orv::environment::tarnelGameId), std::logic_error);

    orv::steam_handling::SteamLauncher steam;
    steam.launch(orv::environment::nexvalePrimeGameId);
    // The first argument is now the opener and not the client program, which shows that Steam
    // launches go through the shell.
    EXPECT_EQ(nextRecording().arguments,
              (std::vector<std::string>{testing_support::recorderPath(), "steam://run/" + nexvalePrimeAppId}));

    goodies.openGoodiesDirectory(orv::environment::nexvalePrimeGameId);
    EXPECT_EQ(nextRecording().arguments,
              (std::vector<std::string>{testing_support::recorderPath(), bonusFolder.string()}));
}

TEST_F(TwoStoreMachine, AStoppedDetectionOfEveryStoreLeavesWithTheAbortError)
{
    holvex::fundamentals::AbortSignal abort;
    // The signal is raised before any detection starts, so each one must notice it even though
    // this machine has games and goodies to find.
    abort.abort(holvex::fundamentals::AbortReason::ClientShutdown);
    orv::quv_handling::QuvDetector quv;
    orv::steam_handling::SteamDetector steam;
    orv::steam_handling::SteamGoodiesHandler goodies;
    // A vector of pairs and not a map, because "steam" appears twice: game detection and goodies
    // detection must report the stop with the same platform name.
    const std::vector<std::pair<std::string, std::function<void()>>> detections{
        {"quv", [&] { quv.detect(abort); }},
        {"steam", [&] { steam.detect(abort); }},
        {"steam", [&] { goodies.detect(abort); }},
    };
    for (const auto& [platform, detect] : detections) {
        try {
            detect();
            ADD_FAILURE() << platform << ": a stopped detection went on";
        } catch (const orv::game_handling::DetectionAbortedError& error) {
            EXPECT_EQ(error.message(), "The detection on '" + platform + "' was stopped.");
        }
    }
    EXPECT_FALSE(goodies.hasGoodies(orv::environment::nexvalePrimeGameId));
}

TEST_F(TwoStoreMachine, AMissingLibraryListFailsSteamDetectionOnly)
{
    // SetUp has already written the list, so it is taken away here for this test alone.
    std::filesystem::remove(steamRoot / "steamapps" / "libraryfolders.vdf");
    orv::steam_handling::SteamDetector steam;
    try {
        steam.detect();
        ADD_FAILURE() << "detection without a library list succeeded";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failure while trying to find installed games.");
    }
    orv::quv_handling::QuvDetector quv;
    // Two games come from three product ids, so the client's detection is complete while Steam's
    // fails on the same machine.
    EXPECT_EQ(quv.detect().size(), 2U);
}

} // namespace
