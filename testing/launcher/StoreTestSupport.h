#pragma once
// Fake store machines for the store-platform tests: registry values and the shell's opener seeded
// with orv-oslayer, Steam folders with their VDF files, and the desktop client's database built with
// the sqlite3 tool from the schema script.

#include "foundation/windows/InteractiveUser.h"
#include "oslayer/files/FileHandles.h"
#include "testing/FileContents.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ToolRunner.h"


#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace store_test_support {

inline const std::string steamKey = "HKEY_CURRENT_USER\\SOFTWARE\\Valve\\Steam";
inline const std::string clientKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient";

// The stores' ids of the maker's games, as the tables hold them.
inline const std::string nexvalePrimeAppId = "2718040";
inline const std::string tarnelAppId = "2718310";
inline const std::string bonusDepotId = "2718043";
inline const std::string nexvalePrimeProductId = "1314059470";
inline const std::string tarnelProductId = "1314059481";
inline const std::string morlithProductId = "1370155201";
inline const std::string morlithPreferredProductId = "1370155218";

/// Runs orv-oslayer; a failure fails the test.
inline void oslayerTool(const std::vector<std::string>& arguments, const std::string& input = {})
{
    const auto result = testing_support::runTool(arguments, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

inline void setRegistryString(const std::string& key, const std::string& name, const std::string& value)
{
    oslayerTool({"registry", "set", key, name, "sz", value});
}

/// Removes the key with everything below it (a missing key included).
inline void deleteRegistryKey(const std::string& key)
{
    testing_support::runTool({"registry", "delete", key});
}

/// The program that shows folders and documents; "host" for the host's own.
inline void seedOpener(const std::string& program)
{
    oslayerTool({"desktop", "opener", program});
}

using testing_support::writeFile;

/// The file opened as a store's program opens it while it rewrites it: for writing, sharing nothing,
/// so that every read meets a sharing violation while the handle lives.
inline holvex::operating_system::UniqueHandle holdAsItsWriter(const std::filesystem::path& file)
{
    holvex::operating_system::UniqueHandle held(
        oslayer::createFile(file.string(), oslayer::GENERIC_WRITE, 0, oslayer::OPEN_EXISTING, 0));
    EXPECT_TRUE(held.isValid()) << file;
    return held;
}

/// A library list whose numbered entries name the folders.
inline std::string libraryList(const std::vector<std::string>& libraries, const std::string& rootName = "libraryfolders")
{
    std::string text = "\"" + rootName + "\"\n{\n";
    for (std::size_t index = 0; index < libraries.size(); ++index) {
        text += "\t\"" + std::to_string(index) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[index]
            + "\"\n\t\t\"label\"\t\t\"\"\n\t}\n";
    }
    return text + "}\n";
}

/// An app manifest; with depots, its "InstalledDepots" lists them.
inline std::string appManifest(const std::string& appId, const std::vector<std::string>& depots, bool withDepots = true)
{
    std::string text = "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appId + "\"\n\t\"StateFlags\"\t\t\"4\"\n";
    if (withDepots) {
        text += "\t\"InstalledDepots\"\n\t{\n";
        for (const std::string& depot : depots) {
            text += "\t\t\"" + depot + "\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"1234\"\n\t\t}\n";
        }
        text += "\t}\n";
    }
    return text + "}\n";
}

/// Creates the desktop client's database at the path with the products installed (each a base
/// product with an English build), and one product of another maker.
inline void createClientDatabase(const std::filesystem::path& database, const std::vector<std::string>& productIds)
{
    std::filesystem::create_directories(database.parent_path());
    std::ifstream schemaFile(std::string(ORV_TEST_SQL_FOLDER) + "/holvex-2.0-schema.sql");
    std::string sql((std::istreambuf_iterator<char>(schemaFile)), std::istreambuf_iterator<char>());
    sql += "INSERT INTO Languages (id, name, code) VALUES (1, 'English', 'en-US');\n";
    std::vector<std::string> installed = productIds;
    installed.push_back("1207000001");
    int row = 1;
    for (const std::string& productId : installed) {
        const std::string number = std::to_string(row++);
        sql += "INSERT INTO Products (id, name, parentId) VALUES (" + productId + ", 'Game', NULL);\n"
            "INSERT INTO AvailableLanguages (id, productId, buildId, languageId) VALUES (" + number + ", " + productId
            + ", 7001, 1);\n"
            "INSERT INTO InstalledProducts (productId) VALUES (" + productId + ");\n"
            "INSERT INTO InstalledBaseProducts (productId, generation, languageId, installationPath, installationId, "
            "buildId, branch, installationDate) VALUES (" + productId + ", 1, 1, '/games/" + productId + "', " + number
            + ", 7001, NULL, NULL);\n";
    }
    const auto result = testing_support::runProgram(ORV_SQLITE3_PROGRAM, {database.string()}, sql);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(result.err, "");
}

/// The desktop client installed at the folder: the recorder as its program, named in the registry.
inline std::filesystem::path installClient(const std::filesystem::path& folder, const std::string& recorder)
{
    std::filesystem::create_directories(folder);
    const auto program = folder / "HolvexClient.exe";
    std::filesystem::copy_file(recorder, program, std::filesystem::copy_options::overwrite_existing);
    setRegistryString(clientKey + "\\paths", "client", folder.string());
    setRegistryString(clientKey, "clientExecutable", "HolvexClient.exe");
    return program;
}

/// The next recording in the file, which is then removed for the one after.
inline testing_support::Recording takeRecording(const std::filesystem::path& record)
{
    auto recording = testing_support::waitForRecording(record);
    std::filesystem::remove(record);
    if (!recording) {
        ADD_FAILURE() << "nothing was started";
        return {};
    }
    return *recording;
}

/// A fake machine with a program-data folder: <scratch>/ProgramData on XDG_DATA_DIRS after a folder
/// of the user's, and the recorder as the shell's opener.
class ProgramDataMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(programData);
        seedOpener(testing_support::recorderPath());
    }
    void TearDown() override { seedOpener("host"); }

    /// Takes the program-data folder off the data locations while the test runs.
    void withoutProgramData() { dataDirs.emplace("XDG_DATA_DIRS", (base / "Local" / "AppData").c_str()); }

    testing_support::Recording nextRecording() { return takeRecording(record); }

    testing_support::TemporaryDirectory scratch;
    std::filesystem::path base{scratch.path()};
    std::filesystem::path programData = base / "ProgramData";
    std::filesystem::path record = base / "record";
    testing_support::ScopedVariable output{"ORV_RECORDER_OUTPUT", record.c_str()};
    std::optional<testing_support::ScopedVariable> dataDirs{
        std::in_place, "XDG_DATA_DIRS", ((base / "Local" / "AppData").string() + ":" + programData.string()).c_str()};
};

} // namespace store_test_support
