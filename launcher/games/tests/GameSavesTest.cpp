// launcher/games/GameSaves.h: the newest save and its character.

#include "launcher/games/GameSaves.h"

#include "foundation/json/Json.h"
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orv::game_handling::GameData;
using orv::game_handling::NewestGameSave;
using Gender = GameData::Gender;
namespace fs = std::filesystem;

// The values are put in unescaped, which lets a test pass bytes that are not UTF-8; a quotation
// mark in them would break the JSON. The raw strings include the quotation marks around each
// value.
std::string metadata(const std::string& bodyGender, const std::string& brainGender)
{
    return R"({"RootType": "saveMetadataContainer", "Data": {"metadata": {"bodyGender": ")" + bodyGender
           + R"(", "brainGender": ")" + brainGender + R"(", "level": 12}}, "Version": 9})";
}

/// A saves root with the first game's saves directory; folders get their times after their content.
class SaveTree {
public:
    SaveTree() { fs::create_directories(savesDirectory()); }

    // The folder above the game's own: the code under test adds "Nexvale Prime" itself, so passing
    // savesDirectory() would look one level too deep.
    QString root() const { return QString::fromStdString(temporary.path()); }
    fs::path savesDirectory() const { return fs::path(temporary.path()) / "Nexvale Prime"; }

    /// A save folder (with a metadata file when the text is given) modified `age` ago.
    void save(const std::string& name, std::chrono::milliseconds age, const std::string* content)
    {
        const fs::path folder = savesDirectory() / name;
        fs::create_directories(folder);
        if (content != nullptr) {
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before the folder's time is set. Binary mode keeps the bytes exactly as
            // given.
            std::ofstream(folder / "metadata.9.json", std::ios::binary) << *content;
        }
        // Has to come last, because creating a file in a folder sets the folder's modification
        // time to the present.
        fs::last_write_time(folder, now - age);
    }
    // For the usual case of a save with content. A call with nullptr picks the overload above,
    // which then leaves the metadata file out.
    void save(const std::string& name, std::chrono::milliseconds age, const std::string& content)
    {
        save(name, age, &content);
    }

    std::string metadataPath(const std::string& name) const
    {
        return (savesDirectory() / name / "metadata.9.json").string();
    }

private:
    testing_support::TemporaryDirectory temporary;
    // Taken once for each tree, so saves of the same age get exactly the same time. Asking the
    // clock at every save would make the cases of equal times differ by a little.
    const fs::file_time_type now = fs::file_time_type::clock::now();
};

using namespace std::chrono_literals;

TEST(NewestGameSave, ReadsTheCharacterOfTheSaveFolderModifiedLast)
{
    SaveTree tree;
    // Each save has a different pair of values, so the pair read back tells which of the three it
    // came from. The newest is neither the first nor the last by name or by creation.
    tree.save("AutoSave-0", 60s, metadata("Male", "Male"));
    tree.save("QuickSave-3", 5s, metadata("Female", "Male"));
    tree.save("ManualSave-1", 30s, metadata("Male", "Female"));
    // Newer content inside an older folder does not make that save newer.
    std::ofstream(tree.savesDirectory() / "AutoSave-0" / "screenshot.png") << "png";
    // Adding the screenshot has just made this folder the newest, so its time is put back to 60
    // seconds ago.
    fs::last_write_time(tree.savesDirectory() / "AutoSave-0", fs::file_time_type::clock::now() - 60s);

    const NewestGameSave save(tree.root(), orv::environment::nexvalePrimeGameId);

    EXPECT_EQ(save.gameId, orv::environment::nexvalePrimeGameId);
    EXPECT_EQ(save.savesRoot, tree.root());
    ASSERT_NE(save.loader, nullptr);
    EXPECT_EQ(save.loader->savesDirectory(), QString::fromStdString(tree.savesDirectory().string()));
    // The path is relative to the game's saves directory, not to the saves root.
    EXPECT_EQ(save.newestSave, holvex::fundamentals::Optional<QString>(QString("QuickSave-3/metadata.9.json")));
    ASSERT_TRUE(save.gameData.hasValue());
    EXPECT_EQ(save.gameData.value().bodyGender, holvex::fundamentals::Optional<Gender>(Gender::Female));
    EXPECT_EQ(save.gameData.value().brainGender, holvex::fundamentals::Optional<Gender>(Gender::Male));
}

TEST(NewestGameSave, OnlyFoldersNamedLikeSavesCountAndEqualTimesGoToTheFirstName)
{
    struct Folder {
        std::string name;
        std::chrono::milliseconds age;
    };
    struct Case {
        const char* what;
        std::vector<Folder> folders;
        std::vector<std::string> files;
        std::string newest;
    };
    // The smaller age is the newer save: "AutoSave-" at 1 s beats "ManualSave-2" at 9 s, so
    // nothing needs to follow the dash, and 3999 ms beats 4000 ms by a single millisecond. Names
    // with equal times compare by character code, where 'B' (66) comes before 'b' (98).
    const std::vector<Case> cases = {
        {"nothing after the dash", {{"AutoSave-", 1s}, {"ManualSave-2", 9s}}, {}, "AutoSave-"},
        {"other names", {{"OtherSave-1", 1s}, {"Save-2", 1s}, {"ManualSave-2", 9s}}, {}, "ManualSave-2"},
        {"a file is no save", {{"ManualSave-2", 9s}}, {"QuickSave-9"}, "ManualSave-2"},
        {"names match in any case", {{"quicksave-7", 1s}, {"AutoSave-1", 9s}}, {}, "quicksave-7"},
        {"equal times: the first name", {{"ManualSave-1", 4s}, {"QuickSave-1", 4s}, {"AutoSave-1", 4s}}, {}, "AutoSave-1"},
        {"equal times: names compare by case", {{"QuickSave-b", 4s}, {"QuickSave-B", 4s}}, {}, "QuickSave-B"},
        {"to the millisecond", {{"AutoSave-1", 4000ms}, {"QuickSave-1", 3999ms}}, {}, "QuickSave-1"},
    };
    for (const Case& test : cases) {
        SaveTree tree;
        for (const Folder& folder : test.folders) {
            tree.save(folder.name, folder.age, metadata("Male", "Female"));
        }
        for (const std::string& file : test.files) {
            // Written just now and thus newer than every folder of its case, so it would win if
            // files counted.
            std::ofstream(tree.savesDirectory() / file) << metadata("Female", "Female");
        }
        // The loader is asked directly, as only the choice of the save matters here and not what
        // its metadata holds.
        const orv::game_handling::internals::NexvalePrimeSaveLoader loader(tree.root());
        EXPECT_EQ(loader.findNewestSave(), holvex::fundamentals::Optional<QString>(
                                               QString::fromStdString(test.newest + "/metadata.9.json")))
            << test.what;
    }
}

TEST(NewestGameSave, NoSaveIsNoFailure)
{
    SaveTree tree;
    // The directory is not empty, but its one folder is not named like a save. That has to give
    // the same empty result as having no folders, without an exception.
    fs::create_directories(tree.savesDirectory() / "Screenshots");
    const NewestGameSave save(tree.root(), orv::environment::nexvalePrimeGameId);
    EXPECT_FALSE(save.newestSave.hasValue());
    EXPECT_FALSE(save.gameData.hasValue());

    // Not even a saves directory.
    const NewestGameSave elsewhere(tree.root() + "/nowhere", orv::environment::nexvalePrimeGameId);
    EXPECT_FALSE(elsewhere.newestSave.hasValue());
    EXPECT_FALSE(elsewhere.gameData.hasValue());
}

TEST(NewestGameSave, TheNewestSaveWithoutItsMetadataFailsWithoutFallingBackToAnOlderOne)
{
    SaveTree tree;
    tree.save("AutoSave-1", 60s, metadata("Male", "Male"));
    // The newer folder counts as a save by its name alone. Falling back to AutoSave-1 would
    // quietly show the character of an older save.
    tree.save("QuickSave-2", 5s, nullptr);
    try {
        const NewestGameSave save(tree.root(), orv::environment::nexvalePrimeGameId);
        FAIL() << "an older save was read";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to locate the save file '" + tree.metadataPath("QuickSave-2")
                                       + "' for the game 'nexvalePrime'.");
    }

    // A folder in the metadata file's place is no metadata file either.
    fs::create_directories(tree.savesDirectory() / "QuickSave-2" / "metadata.9.json");
    // Creating the inner folder has touched this one already; setting the time states outright
    // that it stays newer than the save of 60 seconds ago.
    fs::last_write_time(tree.savesDirectory() / "QuickSave-2", fs::file_time_type::clock::now());
    EXPECT_THROW(NewestGameSave(tree.root(), orv::environment::nexvalePrimeGameId),
                 holvex::error_handling::TracedError);
}

TEST(NewestGameSave, OnlyTheFirstGameAndANonEmptySavesRootAreAccepted)
{
    try {
        // The empty root would fail too: the game is checked first.
        NewestGameSave(QString(), orv::environment::tarnelGameId);
        FAIL() << "another game's saves were accepted";
    } catch (const holvex::error_handling::TracedError&) {
        FAIL() << "the saves root was looked at before the game";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "The game 'tarnel' saved game files is not supported.");
    }
    try {
        NewestGameSave(QString(), orv::environment::nexvalePrimeGameId);
        FAIL() << "an empty saves root was accepted";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The path to the game save for 'nexvalePrime' cannot be empty.");
    }
}

/// The message of what reading the metadata throws, or "" when it does not.
std::string metadataError(const std::string& content)
{
    SaveTree tree;
    tree.save("AutoSave-1", 1s, content);
    try {
        const NewestGameSave save(tree.root(), orv::environment::nexvalePrimeGameId);
    } catch (const holvex::error_handling::TracedError& error) {
        std::string message = error.message();
        const std::string path = tree.metadataPath("AutoSave-1");
        // The temporary path changes from run to run, so it is replaced with a fixed mark that the
        // expected texts can contain. Messages that do not name the file stay as they are.
        if (const auto at = message.find(path); at != std::string::npos) {
            message.replace(at, path.size(), "<file>");
        }
        return message;
    } catch (const std::logic_error& error) {
        // The prefix lets the caller tell this kind of exception from a TracedError by the text
        // alone.
        return std::string("logic_error: ") + error.what();
    }
    // No case expects an empty text, so content that is accepted by mistake fails the comparison.
    return "";
}

TEST(NewestGameSave, ABrokenMetadataFileGivesAnErrorNamingWhatIsWrong)
{
    struct Case {
        std::string content;
        std::string error;
    };
    // The type and the gender values must match exactly: a blank at the end or a small first
    // letter is refused, and the quotation marks in the messages make the blank visible. The
    // 100000 open brackets check that very deep nesting ends in an ordinary error instead of using
    // up the stack.
    const std::vector<Case> cases = {
        {"", "Failed to deserialize Nexvale Prime game save file '<file>'."},
        {"not json", "Failed to deserialize Nexvale Prime game save file '<file>'."},
        {R"([{"RootType": "saveMetadataContainer"}])", "Failed to deserialize Nexvale Prime game save file '<file>'."},
        {std::string(100000, '['), "Failed to deserialize Nexvale Prime game save file '<file>'."},
        {R"({"RootType": "saveMetadataContainer ", "Data": {}})",
         "The contents Nexvale Prime game save file '<file>' is an unexpected type 'saveMetadataContainer '."},
        {R"({"Data": {}})", R"(Failed to locate JSON field 'RootType'. Nexvale Prime save: {"Data":{}})"},
        {R"({"RootType": "saveMetadataContainer", "Data": "text"})",
         R"(The value 'Data' in 'Nexvale Prime save' is not an object: "text")"},
        {R"({"RootType": "saveMetadataContainer", "Data": {"other": 1}})",
         R"(Failed to locate JSON field 'metadata'. Data object: {"other":1})"},
        {R"({"RootType": "saveMetadataContainer", "Data": {"metadata": {"bodyGender": "Male"}}})",
         R"(Failed to locate JSON field 'brainGender'. Metadata object: {"bodyGender":"Male"})"},
        {metadata("male", "Male"), "logic_error: Unrecognized GameData::Gender value: male"},
        {metadata("Male", "Female "), "logic_error: Unrecognized GameData::Gender value: Female "},
        // Text that is not UTF-8 is no JSON.
        {metadata("Male", "\xFF\xFE"), "Failed to deserialize Nexvale Prime game save file '<file>'."},
    };
    for (const Case& test : cases) {
        // The content shown on failure is cut to 80 characters, since one of the cases is 100000
        // long.
        EXPECT_EQ(metadataError(test.content), test.error) << test.content.substr(0, 80);
    }
}

} // namespace
