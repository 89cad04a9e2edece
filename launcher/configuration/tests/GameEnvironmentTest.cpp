// launcher/configuration/GameEnvironment.h: reading the game directory's two files, revision by revision.

#include "launcher/configuration/GameEnvironment.h"
#include "launcher/configuration/GameEnvironmentInternal.h"

#include "foundation/json/Json.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"


#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using orv::configuration::ConfigurationParsingError;
using orv::configuration::EditionName;
using orv::configuration::Editions;
using orv::configuration::GameEnvironment;
namespace language = holvex::fundamentals::language;

EditionName edition(const char* name)
{
    return EditionName(QString::fromUtf8(name));
}

/// A game directory whose two files each case writes.
class GameEnvironmentTest : public ::testing::Test {
protected:
    void writeFile(const char* name, const std::string& content)
    {
        testing_support::writeFile(directory + "/" + name, content);
    }
    void writeGameFile(const std::string& content) { writeFile("launcher-configuration.json", content); }
    void writeLanguageFile(const std::string& content) { writeFile("launcher-language.json", content); }

    /// The message of the error that reading the directory throws; empty when it throws none.
    template <typename Error>
    std::string failure()
    {
        try {
            GameEnvironment environment(directory);
        } catch (const Error& error) {
            return error.message();
        }
        return {};
    }

    std::vector<std::string> lines() const { return testing_support::levelTaggedLines(capture); }

    testing_support::TemporaryDirectory temporary;
    std::string directory = temporary.path();
    testing_support::LogCapture capture;
};

TEST_F(GameEnvironmentTest, RevisionOneHasTheSingleDefaultEditionAsItsFallbackAndLogsEachStep)
{
    writeGameFile(R"({"gameId": "nexvalePrime", "platform": "steam", "executablePath": "bin/Nexvale Prime.exe",
                      "unknown": [1, 2]})");
    writeLanguageFile(R"({"languageCode": "pl-PL"})");

    const GameEnvironment environment(directory);

    EXPECT_EQ(environment.revision, 1);
    EXPECT_EQ(environment.editions, (Editions{{edition("default"), "bin/Nexvale Prime.exe"}}));
    EXPECT_EQ(environment.initialGameId, orv::environment::nexvalePrimeGameId);
    EXPECT_EQ(environment.initialPlatform, holvex::fundamentals::SteamPlatform);
    EXPECT_EQ(environment.fallbackEdition, edition("default"));
    ASSERT_TRUE(environment.language.hasValue());
    EXPECT_EQ(*environment.language, language::QuvLanguage::Polish);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "I: Reading the launcher game configuration file '" + directory
                               + "/launcher-configuration.json'.",
                           "I: Reading the launcher language configuration file '" + directory
                               + "/launcher-language.json'.",
                           "T: Read the initial game ID 'nexvalePrime' from the game configuration file.",
                           "T: Read the initial game platform 'steam' from the game configuration file.",
                           "T: Read the language code 'pl-PL' from the language configuration file.",
                       }));
}

TEST_F(GameEnvironmentTest, RevisionTwoReadsEveryEditionTheFallbackUncheckedAndScalarsAsText)
{
    // The revision as a numeric text, the game id as a number, a fallback that names no edition.
    writeGameFile(R"({"revision": "2", "gameId": 5, "platform": "epic", "fallback": "missing",
                      "editions": [{"edition": "vulkan", "executablePath": "vk/game.exe"},
                                   {"edition": "default", "executablePath": "game.exe", "extra": null}]})");
    writeLanguageFile(R"({"languageCode": "zh-Hans"})");

    const GameEnvironment environment(directory);

    EXPECT_EQ(environment.revision, 2);
    EXPECT_EQ(environment.editions,
              (Editions{{edition("default"), "game.exe"}, {edition("vulkan"), "vk/game.exe"}}));
    EXPECT_EQ(environment.initialGameId.toStdString(), "5");
    EXPECT_EQ(environment.initialPlatform, holvex::fundamentals::EpicPlatform);
    EXPECT_EQ(environment.fallbackEdition, edition("missing"));
    ASSERT_TRUE(environment.language.hasValue());
    EXPECT_EQ(*environment.language, language::QuvLanguage::ChineseSimplified);
    const std::vector<std::string> all = lines();
    const std::vector<std::string> parsing(all.begin() + 2, all.end());
    EXPECT_EQ(parsing, (std::vector<std::string>{
                           "T: Read the revision '2' from the game configuration file.",
                           "T: Read 2 editions from the game configuration file.",
                           "T: Read 'vulkan' edition that executes 'vk/game.exe' from the game configuration file.",
                           "T: Read 'default' edition that executes 'game.exe' from the game configuration file.",
                           "T: Read the initial game ID '5' from the game configuration file.",
                           "T: Read the initial game platform 'epic' from the game configuration file.",
                           "T: Read the fallback edition 'missing' from the game configuration file.",
                           "T: Read the language code 'zh-Hans' from the language configuration file.",
                       }));
}

TEST_F(GameEnvironmentTest, RevisionsOtherThanOneAndTwoFail)
{
    writeGameFile(R"({"revision": 3, "gameId": "g", "platform": "steam", "executablePath": "a.exe"})");
    EXPECT_EQ(failure<ConfigurationParsingError>(),
              "Failed to determine the launcher configuration parser for the revision 3.");

    // Out of the 8-bit range, negative or no number: the conversion error of the JSON layer.
    const struct {
        const char* revision;
        const char* shown;
    } unconvertible[] = {{"300", "300"}, {"-1", "-1"}, {"\"two\"", "\"two\""}, {"[2]", "[2]"}};
    for (const auto& c : unconvertible) {
        writeGameFile(std::string(R"({"revision": )") + c.revision + "}");
        std::string message;
        try {
            GameEnvironment environment(directory);
        } catch (const ConfigurationParsingError& error) {
            ADD_FAILURE() << c.revision << " gave the parsing error " << error.message();
        } catch (const holvex::json::JsonError& error) {
            message = error.message();
        }
        EXPECT_EQ(message, std::string("Cannot convert the value 'revision' in 'Object' to std::uint8_t: ") + c.shown);
    }
}

TEST_F(GameEnvironmentTest, MalformedGameFilesFailWithTheTextThatNamesTheProblem)
{
    const std::string tail = R"(, "gameId": "g", "platform": "steam", "fallback": "a")";
    const struct {
        std::string game;
        std::string message;
    } cases[] = {
        {R"({"revision": 2, "editions": [])" + tail + "}", "The launcher game configuration contains no editions."},
        {R"({"revision": 2, "editions": [{"edition": "a", "executablePath": "1.exe"},
                                        {"edition": "a", "executablePath": "2.exe"}])" + tail + "}",
         "The Launcher game configuration contains a duplicate edition 'a'."},
        {R"({"revision": 2, "editions": [{"edition": "a", "executablePath": "1.exe"}, 7])" + tail + "}",
         "The value '1' in 'Launcher game configuration editions' is not an object: 7"},
        {R"({"revision": 2, "editions": {"edition": "a"})" + tail + "}",
         R"(The value 'editions' in 'Launcher game configuration editions' is not an array: {"edition":"a"})"},
        {R"({"revision": 2, "editions": null)" + tail + "}",
         "The value 'editions' in 'Launcher game configuration editions' is not an array: null"},
        {R"({"revision": 2)" + tail + "}",
         R"(Failed to locate JSON field 'editions'. Launcher game configuration editions: )"
         R"({"fallback":"a","gameId":"g","platform":"steam","revision":2})"},
        {R"({"revision": 2, "editions": [{"edition": "a"}])" + tail + "}",
         R"(Failed to locate JSON field 'executablePath'. Launcher game configuration edition executable path: )"
         R"({"edition":"a"})"},
        {R"({"revision": 2, "editions": [{"edition": null, "executablePath": "a.exe"}])" + tail + "}",
         "Cannot convert the value 'edition' in 'Launcher game configuration edition name' to std::string: null"},
        {R"({"revision": 2, "editions": [{"edition": "a", "executablePath": "a.exe"}], "gameId": "g",
             "platform": "steam"})",
         R"(Failed to locate JSON field 'fallback'. Launcher game configuration fallback edition: )"
         R"({"editions":[{"edition":"a","executablePath":"a.exe"}],"gameId":"g","platform":"steam","revision":2})"},
        {R"({"gameId": "g", "platform": "steam"})",
         R"(Failed to locate JSON field 'executablePath'. Launcher Configuration Executable Path: )"
         R"({"gameId":"g","platform":"steam"})"},
        {R"({"executablePath": "a.exe", "platform": "steam", "gameId": null})",
         "Cannot convert the value 'gameId' in 'Launcher game configuration initial game ID' to std::string: null"},
        {R"({"executablePath": "a.exe", "gameId": "g"})",
         R"(Failed to locate JSON field 'platform'. Launcher game configuration initial game platform: )"
         R"({"executablePath":"a.exe","gameId":"g"})"},
        // An object or an array where a text belongs is no text, however it would print.
        {R"({"executablePath": "a.exe", "platform": "steam", "gameId": {"id": "g"}})",
         R"(Cannot convert the value 'gameId' in 'Launcher game configuration initial game ID' to std::string: )"
         R"({"id":"g"})"},
        {R"({"executablePath": ["a.exe", "b.exe"], "platform": "steam", "gameId": "g"})",
         R"(Cannot convert the value 'executablePath' in 'Launcher Configuration Executable Path' to std::string: )"
         R"(["a.exe","b.exe"])"},
        {R"({"executablePath": "a.exe", "platform": ["steam"], "gameId": "g"})",
         R"(Cannot convert the value 'platform' in 'Launcher game configuration initial game platform' to )"
         R"(std::string: ["steam"])"},
        {R"({"revision": 2, "editions": [{"edition": {}, "executablePath": "a.exe"}])" + tail + "}",
         "Cannot convert the value 'edition' in 'Launcher game configuration edition name' to std::string: {}"},
        {R"({"revision": 2, "editions": [{"edition": "a", "executablePath": []}], "gameId": "g",
             "platform": "steam", "fallback": "a"})",
         "Cannot convert the value 'executablePath' in 'Launcher game configuration edition executable path' to "
         "std::string: []"},
        {R"({"revision": 2, "editions": [{"edition": "a", "executablePath": "a.exe"}], "gameId": "g",
             "platform": "steam", "fallback": {"edition": "a"}})",
         R"(Cannot convert the value 'fallback' in 'Launcher game configuration fallback edition' to std::string: )"
         R"({"edition":"a"})"},
    };
    for (const auto& c : cases) {
        writeGameFile(c.game);
        EXPECT_EQ(failure<ConfigurationParsingError>(), c.message) << c.game;
    }

    writeGameFile(R"({"executablePath": "a.exe", "gameId": "g", "platform": ""})");
    EXPECT_EQ(failure<holvex::error_handling::TracedError>(), "Supported platform value cannot be empty");
}

TEST_F(GameEnvironmentTest, EveryTextOfTheGameFileIsLoggedOnALineOfItsOwn)
{
    writeGameFile(R"({"revision": 2, "gameId": "g\n[Fatal] forged id", "platform": "steam\r\n[Fatal] forged platform",
                      "fallback": "f\n[Fatal] forged fallback",
                      "editions": [{"edition": "e\n[Fatal] forged edition", "executablePath": "x\n[Fatal] forged.exe"}]})");
    writeLanguageFile("{}");

    const GameEnvironment environment(directory);

    EXPECT_EQ(environment.initialGameId.toStdString(), "g\n[Fatal] forged id");
    const std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), 8u) << capture.dump();
    for (const std::string& line : all) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    EXPECT_EQ(all[4], "T: Read 'e\\n[Fatal] forged edition' edition that executes 'x\\n[Fatal] forged.exe' from the "
                      "game configuration file.");
}

TEST_F(GameEnvironmentTest, AGameFileThatIsMissingNotAFileOrNoJsonObjectFails)
{
    const std::string path = directory + "/launcher-configuration.json";
    EXPECT_EQ(failure<ConfigurationParsingError>(), "The launcher game configuration file '" + path + "' doesn't exist.");

    // A folder or a pipe in the file's place is no file (and reading never blocks on the pipe).
    std::filesystem::create_directory(path);
    EXPECT_EQ(failure<ConfigurationParsingError>(), "The launcher game configuration file '" + path + "' doesn't exist.");
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(failure<ConfigurationParsingError>(), "The launcher game configuration file '" + path + "' doesn't exist.");
    std::filesystem::remove(path);

    const std::string valid = R"("gameId": "g", "platform": "steam", "executablePath": "a.exe")";
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    for (const std::string& content : {std::string(""), std::string("[1, 2]"), std::string("null"),
                                       "{" + valid, // cut off
                                       "{" + valid + ", \"x\": \"\xff\xfe\"}", // not UTF-8
                                       "{" + valid + ", \"x\": " + deep + "}"}) {
        writeGameFile(content);
        EXPECT_EQ(failure<ConfigurationParsingError>(),
                  "Failed to parse the launcher game configuration file '" + path + "'.")
            << content.substr(0, 80);
    }
}

TEST_F(GameEnvironmentTest, LanguageFileProblemsAreLoggedAndLeaveTheLanguageEmpty)
{
    writeGameFile(R"({"gameId": "g", "platform": "steam", "executablePath": "a.exe"})");
    const std::string reading =
        "I: Reading the launcher language configuration file '" + directory + "/launcher-language.json'.";
    const struct {
        const char* name;
        const char* content; // nullptr: no file
        std::vector<std::string> lines;
    } cases[] = {
        {"no file",
         nullptr,
         {reading, "I: The launcher language configuration file doesn't exist.",
          "E: The launcher language configuration file did not have any contents."}},
        {"empty file", "", {reading, "E: The launcher language configuration file could not be parsed."}},
        {"no object", "\"en-US\"", {reading, "E: The launcher language configuration file could not be parsed."}},
        {"no code", "{}", {reading}},
        {"null code", R"({"languageCode": null})", {reading}},
        {"unknown code", R"({"languageCode": "xx-XX"})",
         {reading, "D: Could not find language code 'xx-XX' in standard codes. Falling back to legacy.",
          "E: Failed to match the read language code 'xx-XX' to a known language."}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(directory + "/launcher-language.json");
        if (c.content != nullptr) {
            writeLanguageFile(c.content);
        }
        capture.clear();
        const GameEnvironment environment(directory);
        EXPECT_FALSE(environment.language.hasValue()) << c.name;
        std::vector<std::string> languageLines;
        for (const std::string& line : lines()) {
            if (line.find("language") != std::string::npos) {
                languageLines.push_back(line);
            }
        }
        EXPECT_EQ(languageLines, c.lines) << c.name;
    }
}

TEST(ConfigurationParsers, RevisionTwoRequiresItsRevisionAndOnlyOneAndTwoHaveParsers)
{
    Poco::JSON::Object game;
    game.set("gameId", "g");
    const Poco::JSON::Object noLanguage;
    try {
        orv::configuration::internals::createParser(2)->parse(game, noLanguage);
        ADD_FAILURE() << "no error";
    } catch (const ConfigurationParsingError& error) {
        EXPECT_EQ(error.message(),
                  R"(Failed to locate JSON field 'revision'. Launcher game configuration revision: {"gameId":"g"})");
    }
    EXPECT_NE(dynamic_cast<orv::configuration::internals::ConfigurationParserR02*>(
                  orv::configuration::internals::createParser(2).get()),
              nullptr);
    const auto first = orv::configuration::internals::createParser(1);
    EXPECT_EQ(dynamic_cast<orv::configuration::internals::ConfigurationParserR02*>(first.get()), nullptr);
    EXPECT_THROW(orv::configuration::internals::createParser(0), ConfigurationParsingError);
}

} // namespace
