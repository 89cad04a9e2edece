// launcher/games/OriginHandling.h: the Origin store's detection and launches.

#include "launcher/games/OriginHandling.h"

#include "testing/launcher/GamesTestSupport.h"
#include "testing/launcher/StoreTestSupport.h"
#include "foundation/TracedError.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace store_test_support;
using orv::environment::OrvGameId;

const std::string offerId = "Origin.OFR.50.0002718";

/// Origin's local-content folder on a fake machine.
class OriginMachine : public ProgramDataMachine {
protected:
    std::filesystem::path localContent() const { return programData / "Origin" / "LocalContent"; }

    std::string detectionError()
    {
        try {
            orv::origin_handling::OriginDetector().detect();
        } catch (const holvex::error_handling::TracedError& error) {
            return error.message();
        }
        return "no error";
    }
};

// A local content of very many folders: once the abort signal is raised, the walk leaves before
// the next folder, and finds nothing.
TEST_F(OriginMachine, AStoppedDetectionLeavesTheWalkOfTheFoldersAtTheNextOne)
{
    for (int index = 0; index < 200; ++index) {
        std::filesystem::create_directories(localContent() / ("Product " + std::to_string(index)));
    }
    writeFile(localContent() / "Product 199" / (offerId + ".mfst"), "currentstate=kReadyToStart");
    orv::origin_handling::OriginDetector detector;
    holvex::fundamentals::AbortSignal abort;
    ASSERT_EQ(detector.detect(abort), std::set<OrvGameId>{orv::environment::morlithGameId});

    abort.abort(holvex::fundamentals::AbortReason::ClientShutdown);
    try {
        detector.detect(abort);
        ADD_FAILURE() << "a stopped detection walked on";
    } catch (const orv::game_handling::DetectionAbortedError& error) {
        EXPECT_EQ(error.message(), "The detection on 'origin' was stopped.");
    }
}

TEST_F(OriginMachine, DetectsTheGameFromAManifestOneLevelBelowLocalContent)
{
    struct Case {
        const char* name;
        std::filesystem::path manifest;
        std::string content;
        bool detected;
    };
    const std::vector<Case> cases{
        {"a subscription manifest being installed", localContent() / "Morlith" / (offerId + "@subscription.mfst"),
         "id=" + offerId + "&currentstate=kInstalling&previousstate=kInitializing", true},
        {"a plain manifest ready to start", localContent() / "Morlith" / (offerId + ".mfst"),
         "currentstate=kReadyToStart", true},
        {"initialising", localContent() / "x" / (offerId + ".mfst"), "a=b&currentstate=kInitializing&", true},
        {"saved with a final line break", localContent() / "Morlith" / (offerId + ".mfst"),
         "id=" + offerId + "&currentstate=kReadyToStart\r\n", true},
        {"a state as the last parameter before a line break", localContent() / "Morlith" / (offerId + ".mfst"),
         "currentstate=kInstalling\n\n", true},
        {"no current state", localContent() / "Morlith" / (offerId + ".mfst"), "id=1&state=kPaused", false},
        {"a current state that does not begin the parameter", localContent() / "Morlith" / (offerId + ".mfst"),
         "?currentstate=kReadyToStart", false},
        {"the offer id in another case", localContent() / "Morlith" / "origin.ofr.50.0002718.mfst",
         "currentstate=kReadyToStart", false},
        {"another product", localContent() / "Other" / "Origin.OFR.50.0000001.mfst", "currentstate=kPaused", false},
        {"directly in LocalContent", localContent() / (offerId + ".mfst"), "currentstate=kReadyToStart", false},
        {"two levels down", localContent() / "a" / "b" / (offerId + ".mfst"), "currentstate=kReadyToStart", false},
        {"a folder named like a manifest", localContent() / "a" / (offerId + ".mfst") / "x", "", false},
    };
    for (const Case& listed : cases) {
        std::filesystem::remove_all(localContent());
        writeFile(listed.manifest, listed.content);
        testing_support::LogCapture capture;
        orv::origin_handling::OriginDetector detector;
        EXPECT_EQ(detector.detect().size(), listed.detected ? 1U : 0U) << listed.name;
        EXPECT_EQ(games_test_support::linesWith(capture, {"etected"}),
                  std::vector<std::string>{listed.detected ? "D: Detected origin game 'morlith'."
                                                           : "D: No games detected for platform 'origin'."})
            << listed.name;
    }
    // Special files named like manifests are never read: reading them would not end.
    std::filesystem::remove_all(localContent());
    std::filesystem::create_directories(localContent() / "Morlith");
    ASSERT_EQ(::mkfifo((localContent() / "Morlith" / (offerId + ".mfst")).c_str(), 0600), 0);
    EXPECT_TRUE(orv::origin_handling::OriginDetector().detect().empty());
    const auto link = localContent() / "Morlith" / (offerId + "@subscription.mfst");
    std::filesystem::create_symlink("/dev/zero", link);
    EXPECT_EQ(detectionError(), "Failed to read the Origin game manifest at '" + link.string() + "'.");

    std::filesystem::remove_all(programData / "Origin");
    testing_support::LogCapture capture;
    EXPECT_TRUE(orv::origin_handling::OriginDetector().detect().empty());
    EXPECT_TRUE(capture.contains("No games detected for platform 'origin'."));
}

TEST_F(OriginMachine, AManifestItsWriterHoldsIsABusyStore)
{
    const auto manifest = localContent() / "Morlith" / (offerId + ".mfst");
    writeFile(manifest, "currentstate=kReadyToStart");
    orv::origin_handling::OriginDetector detector;
    {
        const auto held = holdAsItsWriter(manifest);
        try {
            detector.detect();
            ADD_FAILURE() << "a held manifest was read";
        } catch (const orv::game_handling::StoreBusyError& error) {
            EXPECT_EQ(error.message(), "The Origin game manifest '" + manifest.string() + "' is held by another program.");
        }
    }
    EXPECT_EQ(detector.detect(), std::set<OrvGameId>{orv::environment::morlithGameId});
}

TEST_F(OriginMachine, AnUnexpectedOrMalformedStateFailsTheDetection)
{
    const auto manifest = localContent() / "Morlith" / (offerId + "@subscription.mfst");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"currentstate=kPaused",
         "Unexpected current state value, kPaused, in the Origin game manifest in'" + manifest.string() + "'."},
        {"currentstate=", "Failed to process the Origin game's current state in '" + manifest.string() + "'."},
        {"currentstate=kInstalling=1", "Failed to process the Origin game's current state in '" + manifest.string() + "'."},
        {"currentstate=\xff\xfe", "Unexpected current state value, \xff\xfe, in the Origin game manifest in'"
                                      + manifest.string() + "'."},
        // A line break in the state would forge a line of the log that reports the error.
        {"currentstate=kPaused\r\n[Fatal] forged", "Unexpected current state value, kPaused\\r\\n[Fatal] forged, in the "
                                                   "Origin game manifest in'" + manifest.string() + "'."},
    };
    for (const auto& [content, error] : cases) {
        writeFile(manifest, content);
        EXPECT_EQ(detectionError(), error) << content;
    }
    try {
        orv::origin_handling::readCurrentState((base / "missing.mfst").string());
        ADD_FAILURE() << "a missing manifest was read";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to read the Origin game manifest at '" + (base / "missing.mfst").string() + "'.");
    }
}

TEST_F(OriginMachine, WithoutProgramDataTheDetectorCannotBeBuiltAndTheCallerGoesOn)
{
    withoutProgramData();
    try {
        orv::origin_handling::OriginDetector detector;
        ADD_FAILURE() << "a detector without program data was built";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to locate program data in the Windows list.");
    }
    testing_support::LogCapture capture;
    EXPECT_EQ(orv::origin_handling::createOriginDetector(), nullptr);
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{"W: Failed to detect installed games on the platform 'origin'. Failed to "
                                        "locate program data in the Windows list."}));
    try {
        orv::origin_handling::OriginLauncher().launch(orv::environment::morlithGameId);
        ADD_FAILURE() << "a launch without program data succeeded";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to locate program data in the Windows list.");
    }
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(OriginMachine, LaunchAsksForASubscriptionOnlyWhileAManifestSaysSo)
{
    writeFile(localContent() / "Morlith" / (offerId + ".mfst"), "currentstate=kReadyToStart");
    ASSERT_NE(orv::origin_handling::createOriginDetector(), nullptr);
    orv::origin_handling::OriginLauncher launcher;
    EXPECT_EQ(launcher.platform().toString(), "origin");
    testing_support::LogCapture capture;
    launcher.launch(orv::environment::morlithGameId);
    const auto plain = nextRecording();
    EXPECT_EQ(plain.arguments, (std::vector<std::string>{testing_support::recorderPath(),
                                                         "origin2://game/launch?offerIds=" + offerId}));
    EXPECT_EQ(games_test_support::linesWith(capture, {"Origin game"}),
              (std::vector<std::string>{"I: Requested to launch the Origin game 'morlith' via protocol.",
                                        "I: The Origin game 'morlith' was launched via protocol under PID "
                                            + std::to_string(plain.pid) + "."}));

    // Every launch looks again, anywhere below the local-content folder.
    writeFile(localContent() / "a" / "b" / (offerId + "@subscription.mfst"), "");
    launcher.launch(orv::environment::morlithGameId);
    EXPECT_EQ(nextRecording().arguments,
              (std::vector<std::string>{testing_support::recorderPath(),
                                        "origin2://game/launch?offerIds=" + offerId + "&externalType=subscription"}));

    const auto windows = orv::origin_handling::windowsOriginLaunchCommand(offerId, true);
    EXPECT_EQ(orv::game_handling::toCommandLine(windows).toStdString(),
              "\"C:\\Windows\\System32\\cmd.exe\" /c start origin2://game/launch?offerIds=" + offerId
                  + "^&externalType=subscription");
    EXPECT_EQ(windows.workingDirectory.toStdString(), "C:\\Windows");

    try {
        launcher.launch(orv::environment::tarnelGameId);
        ADD_FAILURE() << "launched a game without an offer id";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "The ORV Game ID 'tarnel' does not have a mapping to an Origin App ID.");
    }
    seedOpener((base / "no-such-opener").string());
    try {
        launcher.launch(orv::environment::morlithGameId);
        ADD_FAILURE() << "a launch without an opener succeeded";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to launch the Origin game 'morlith' via protocol.");
    }
}

TEST(OriginTables, OfferIdsMapToGamesAndUnknownIdsAreLogicErrors)
{
    EXPECT_EQ(orv::origin_handling::toOrvGameId(offerId), orv::environment::morlithGameId);
    try {
        orv::origin_handling::toOrvGameId("Origin.OFR.1");
        ADD_FAILURE();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "The Origin App ID 'Origin.OFR.1' does not have a mapping to a ORV Game ID.");
    }
}

} // namespace
