// launcher/games/QuvHandling.h: the desktop client's store: detection from its database and launches.

#include "launcher/games/QuvHandling.h"

#include "testing/launcher/GamesTestSupport.h"
#include "testing/launcher/StoreTestSupport.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace store_test_support;

/// The probe's output lines for the steps, run on the current machine root.
std::vector<std::string> probe(const std::vector<std::string>& steps)
{
    const auto result = testing_support::runProgram(ORV_QUV_STORE_PROBE, steps);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// The probe's lines that start with one of the prefixes.
std::vector<std::string> selected(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        for (const std::string& prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0) {
                kept.push_back(line);
                break;
            }
        }
    }
    return kept;
}

/// A machine of its own for probe runs: the desktop client's database with the given products
/// installed (none when empty), and the recorder as the client when asked.
class FreshMachine {
public:
    FreshMachine(const std::vector<std::string>& productIds, bool withDatabase, bool withClient)
    {
        if (withDatabase) {
            const std::string line = probe({"database"}).at(0);
            createClientDatabase(line.substr(std::string("database ").size()), productIds);
        }
        if (withClient) {
            clientProgram = installClient(machine.path() / "Program Files" / "Quv Client", testing_support::recorderPath());
        }
    }

    testing_support::TemporaryMachineRoot machine;
    std::filesystem::path record = machine.path() / "record";
    testing_support::ScopedVariable output{"ORV_RECORDER_OUTPUT", record.c_str()};
    std::filesystem::path clientProgram;
};

TEST(QuvStore, ALaunchBeforeAnyDetectionHasNoProductIdAndAfterItThePreferredIdIsUsed)
{
    FreshMachine fresh({nexvalePrimeProductId, morlithProductId, morlithPreferredProductId}, true, true);

    const auto lines = probe({"morlith", "detect", "morlith"});

    EXPECT_EQ(selected(lines, {"error", "detected", "launched"}),
              (std::vector<std::string>{"error The ORV Game ID 'morlith' does not have a mapping to a QUV Product ID.",
                                        "detected morlith nexvalePrime", "launched"}));
    const auto recording = testing_support::waitForRecording(fresh.record);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->arguments, (std::vector<std::string>{fresh.clientProgram.string(), "/command=runGame",
                                                              "/gameId=" + morlithPreferredProductId}));
    EXPECT_EQ(recording->workingDirectory, fresh.clientProgram.parent_path().string());
    EXPECT_EQ(selected(lines, {"log D: Detected", "log I: Requested", "log I: The QUV game"}),
              (std::vector<std::string>{
                  "log I: Requested to launch QUV game 'morlith'.",
                  "log D: Detected QUV game 'nexvalePrime' with productId '" + nexvalePrimeProductId + "'.",
                  "log D: Detected QUV game 'morlith' with productId '" + morlithProductId + "'.",
                  "log D: Detected QUV game 'morlith' with productId '" + morlithPreferredProductId + "'.",
                  "log I: Requested to launch QUV game 'morlith'.",
                  "log I: The QUV game 'morlith' was launched with PID " + std::to_string(recording->pid) + "."}));
}

TEST(QuvStore, OnlyDetectedProductIdsAreLaunched)
{
    FreshMachine fresh({tarnelProductId, morlithProductId}, true, true);

    const auto lines = probe({"detect", "nexvalePrime", "morlith"});

    EXPECT_EQ(selected(lines, {"error", "detected", "launched"}),
              (std::vector<std::string>{
                  "detected morlith tarnel",
                  "error The ORV Game ID 'nexvalePrime' does not have a mapping to a QUV Product ID.", "launched"}));
    const auto recording = testing_support::waitForRecording(fresh.record);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->arguments, (std::vector<std::string>{fresh.clientProgram.string(), "/command=runGame",
                                                              "/gameId=" + morlithProductId}));
}

TEST(QuvStore, NothingInstalledNoClientAndNoDatabase)
{
    {
        FreshMachine fresh({}, true, false);
        const auto lines = probe({"detect", "tarnel"});
        EXPECT_EQ(selected(lines, {"error", "detected", "launched", "log D: No games", "log E:"}),
                  (std::vector<std::string>{"detected",
                                            "error Path to QUV Holvex is unknown, can't launch QUV game 'tarnel'.",
                                            "log D: No games detected for platform 'quv'.",
                                            "log E: Failed to get QUV Holvex executable name."}))
            << testing::PrintToString(lines);
        EXPECT_FALSE(std::filesystem::exists(fresh.record));
    }
    {
        // Without the database, every detection tries to read it again and fails.
        FreshMachine fresh({}, false, false);
        const auto lines = probe({"detect", "detect"});
        const auto errors = selected(lines, {"error", "detected"});
        ASSERT_EQ(errors.size(), 2U) << testing::PrintToString(lines);
        EXPECT_EQ(errors[0].rfind("error Failed to connect to database '", 0), 0U) << errors[0];
        EXPECT_EQ(errors[1], errors[0]);
    }
}

TEST(QuvStore, AClientDatabaseOfHundredsOfThousandsOfProductsIsDetectedInBoundedMemory)
{
    // One of the maker's products among the first rows, two after 400,000 others: past the
    // products the cache keeps whole, they must still be detected.
    FreshMachine fresh({morlithProductId}, true, false);
    const std::string database = probe({"database"}).at(0).substr(std::string("database ").size());
    std::string rows = "BEGIN;\n"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
                       "INSERT INTO Products (id, name, parentId) SELECT 1400000000 + i, 'Game', NULL FROM n;\n";
    for (const std::string& id : {nexvalePrimeProductId, tarnelProductId}) {
        rows += "INSERT INTO Products (id, name, parentId) VALUES (" + id + ", 'Game', NULL);\n";
    }
    rows += "INSERT INTO AvailableLanguages (productId, buildId, languageId) SELECT id, 7001, 1 FROM Products "
            "WHERE id NOT IN (SELECT productId FROM InstalledProducts);\n"
            "INSERT INTO InstalledBaseProducts (productId, generation, languageId, installationPath, installationId, "
            "buildId) SELECT id, 1, 1, '/games/' || id, id, 7001 FROM Products "
            "WHERE id NOT IN (SELECT productId FROM InstalledProducts);\n"
            "INSERT INTO InstalledProducts (productId) SELECT productId FROM InstalledBaseProducts "
            "WHERE productId NOT IN (SELECT productId FROM InstalledProducts);\n"
            "COMMIT;\n";
    const auto filled = testing_support::runProgram(ORV_SQLITE3_PROGRAM, {database}, rows);
    ASSERT_EQ(filled.exitCode, 0) << filled.err;

    // Measured by time(1): the probe's own peak, not the test's pages that a spawn starts from.
    const std::filesystem::path peak = fresh.machine.path() / "peak-kilobytes";
    const auto result =
        testing_support::runProgram("/usr/bin/time", {"-f", "%M", "-o", peak.string(), ORV_QUV_STORE_PROBE, "detect"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::vector<std::string> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(selected(lines, {"error", "detected", "log W:", "log E:"}),
              (std::vector<std::string>{
                  "detected morlith nexvalePrime tarnel",
                  "log W: The desktop client's database lists 400004 installed products, more than the 10000 kept "
                  "whole: the other 390004 are known by their ids only."}));
    // Every product read whole took about 650 MB; the bound keeps it to some tens.
    EXPECT_LT(std::stol(testing_support::readFile(peak)), 160L * 1024) << "kilobytes";
}

TEST(QuvTables, ProductIdsMapToGamesAndUnknownIdsAreErrors)
{
    const auto& table = orv::quv_handling::productIdGames();
    ASSERT_EQ(table.size(), 5U);
    EXPECT_EQ(orv::quv_handling::toOrvGameId(morlithPreferredProductId), orv::environment::morlithGameId);
    EXPECT_EQ(orv::quv_handling::preferredProductIds().at(orv::environment::morlithGameId), morlithPreferredProductId);
    try {
        orv::quv_handling::toOrvGameId("1234567890");
        ADD_FAILURE();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "The QUV Product ID '1234567890' does not have a mapping to a ORV Game ID.");
    }
    try {
        orv::quv_handling::DetectedProducts::instance().isDetected("1234567890");
        ADD_FAILURE();
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
}

} // namespace
