// foundation/json/JsonSerializer.h: indented ASCII-only JSON files and their write failures.

#include "foundation/json/JsonSerializer.h"
#include "logging/LoggingState.h"
#include "oslayer/files/FileAttributes.h"
#include "testing/FileContents.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryDirectory.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace fs = std::filesystem;
using holvex::json::Serializer;
using Poco::JSON::Object;

namespace {

// Fixture that gives each test its own temporary folder and a fresh logging state, with helpers to
// write and read files, collect log messages and build JSON objects from text.
class JsonSerializerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logging state is reached through a shared reference, so it is overwritten before
        // each test. Otherwise what one test left there could change the lines the next one
        // captures.
        holvex::logging::loggingState() = holvex::logging::LoggingState{};
    }

    std::string path(const std::string& name) const { return (root / name).string(); }

    // Returns the full path, so that a call can stand directly as the argument of the method under
    // test.
    std::string write(const std::string& name, const std::string& content) const
    {
        testing_support::writeFile(path(name), content);
        return path(name);
    }

    static std::string read(const std::string& file) { return testing_support::readFile(file); }

    /// The logged lines without their "[TID n][logger]: " prefix.
    static std::vector<std::string> messages(const testing_support::LogCapture& capture)
    {
        std::vector<std::string> result;
        for (const auto& line : capture.lines("Default")) {
            // The first "]: " ends the logger name, because the bracket after the thread number is
            // followed by "[". For "[TID 5][Default]: text" the three characters are skipped and
            // "text" is left; a line without the mark is kept whole.
            const auto end = line.find("]: ");
            result.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
        return result;
    }

    static Object::Ptr object(const std::string& text)
    {
        Poco::JSON::Parser parser;
        // extract throws when the parsed value is not an object, so this helper suits only texts
        // with braces at the top level.
        return parser.parse(text).extract<Object::Ptr>();
    }

    // Must stay declared before root: members are initialised in declaration order, and root takes
    // its path from this folder.
    testing_support::TemporaryDirectory folder{"orv-json"};
    fs::path root = folder.path();
};

} // namespace

TEST_F(JsonSerializerTest, WritesIndentedAsciiOnlyJson)
{
    const std::string file = path("config.json");
    // UTF-8 for {"city":"Kraków","e":"😀","nested":{"t":"a\tb"}}
    const auto written = object("{\"city\":\"Krak\xC3\xB3w\",\"e\":\"\xF0\x9F\x98\x80\",\"nested\":{\"t\":\"a\\tb\"}}");
    ASSERT_TRUE(Serializer::Serialize(file, written, false));

    const std::string content = read(file);
    // Each level is indented by five spaces. U+00F3 fits one escape, but U+1F600 needs a surrogate
    // pair: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give D83D and whose lower
    // ten bits 0x200 give DE00.
    EXPECT_EQ(content, "{\n"
                       "     \"city\": \"Krak\\u00F3w\",\n"
                       "     \"e\": \"\\uD83D\\uDE00\",\n"
                       "     \"nested\": {\n"
                       "          \"t\": \"a\\tb\"\n"
                       "     }\n"
                       "}");
    for (const char c : content) {
        // Without the cast a signed char of 0x80 or more would be negative, and the comparison
        // would pass for exactly the bytes it has to catch.
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }

    // Reading it back gives the original characters.
    Object::Ptr readBack;
    // The pointer starts null, so success here also shows that Deserialize supplies the object
    // itself.
    ASSERT_TRUE(Serializer::Deserialize(readBack, file));
    EXPECT_EQ(readBack->getValue<std::string>("city"), "Krak\xC3\xB3w");
    EXPECT_EQ(readBack->getValue<std::string>("e"), "\xF0\x9F\x98\x80");
}

TEST_F(JsonSerializerTest, WritingReplacesLongerContent)
{
    // The old content is 500 bytes and the new one 15. A write that did not cut the file first
    // would leave a tail of "x" behind the closing brace.
    const std::string file = write("config.json", std::string(500, 'x'));
    ASSERT_TRUE(Serializer::Serialize(file, object(R"({"a":1})"), false));
    EXPECT_EQ(read(file), "{\n     \"a\": 1\n}");
}

TEST(JsonAscii, EscapesEverythingOutsidePrintableAscii)
{
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain text {} 0-9 ~", "plain text {} 0-9 ~"},
        {"line\nand\ttab", "line\nand\ttab"},
        {std::string("nul\0!", 5), "nul\\u0000!"},
        {"\r\x1F\x7F", "\\u000D\\u001F\\u007F"},
        {"\xC2\x80\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", "\\u0080\\u00E9\\u20AC\\uFFFF"},
        {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
        // Invalid UTF-8: stray continuation, cut-off sequence, overlong form, encoded surrogate.
        {"a\x80z", "a\\uFFFDz"},
        {"\xE2\x82", "\\uFFFD\\uFFFD"},
        {"\xC0\xAF", "\\uFFFD\\uFFFD"},
        {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},
        {"\xF8\x88\x80\x80\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD\\uFFFD"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(Serializer::toAsciiJson(entry.text), entry.expected) << entry.expected;
    }
}

TEST_F(JsonSerializerTest, HiddenFileIsWrittenOnlyWithTheRetry)
{
    const std::string file = write("hidden.json", "{}");
    // The hidden attribute alone is enough for a write to be refused, which sets up both blocks
    // below.
    ASSERT_TRUE(oslayer::setFileAttributes(file, oslayer::FILE_ATTRIBUTE_HIDDEN));
    const std::string refused = "Failed to write JSON to file '" + file + "'. Exception: Access to file denied ("
                                + file + "), code=0";
    {
        testing_support::LogCapture capture;
        // The last argument false means no retry: the call logs one line, answers false and leaves
        // the old content in place.
        EXPECT_FALSE(Serializer::Serialize(file, object(R"({"a":1})"), false));
        EXPECT_EQ(messages(capture), std::vector<std::string>{refused});
        EXPECT_EQ(read(file), "{}");
    }
    {
        testing_support::LogCapture capture;
        // With the retry allowed, the first attempt still fails and logs the same refusal. Then
        // the file is unhidden and written again, so the call answers true although an error line
        // was logged.
        EXPECT_TRUE(Serializer::Serialize(file, object(R"({"a":1})"), true));
        EXPECT_EQ(messages(capture),
                  (std::vector<std::string>{
                      refused,
                      "The JSON file '" + file + "' is hidden, will attempt to unhide it and retry writing."}));
        EXPECT_EQ(read(file), "{\n     \"a\": 1\n}");
        // The hidden attribute is not put back after the successful retry; the file stays visible.
        EXPECT_EQ(oslayer::getFileAttributes(file) & oslayer::FILE_ATTRIBUTE_HIDDEN, 0u);
    }
}

TEST_F(JsonSerializerTest, OtherWriteFailuresAnswerFalseWithoutRetry)
{
    // A read-only file is refused too, but unhiding would not help.
    const std::string readOnly = write("read-only.json", "{}");
    ASSERT_TRUE(oslayer::setFileAttributes(readOnly, oslayer::FILE_ATTRIBUTE_READONLY));
    {
        testing_support::LogCapture capture;
        // The retry is allowed here, yet a single line is logged: the retry depends on the file
        // being hidden, not on the write having failed.
        EXPECT_FALSE(Serializer::Serialize(readOnly, object("{}"), true));
        EXPECT_EQ(messages(capture).size(), 1u) << capture.dump();
        EXPECT_EQ(read(readOnly), "{}");
    }
    // A null object never truncates the file.
    const std::string kept = write("kept.json", R"({"k":1})");
    {
        testing_support::LogCapture capture;
        // The null pointer is reported like any other write failure, through the log and a false
        // result, and no exception reaches the caller.
        EXPECT_FALSE(Serializer::Serialize(kept, Object::Ptr(), true));
        ASSERT_EQ(messages(capture).size(), 1u);
        // rfind with position 0 can match only at the start, so the result 0 means "begins with".
        // The rest of the line is left open here.
        EXPECT_EQ(messages(capture)[0].rfind("Failed to write JSON to file '" + kept + "'. Exception: Null pointer", 0),
                  0u);
        EXPECT_EQ(read(kept), R"({"k":1})");
    }
    {
        testing_support::LogCapture capture;
        // Missing parent folders are not created; the write fails and is logged once.
        EXPECT_FALSE(Serializer::Serialize(path("missing/folder/x.json"), object("{}"), true));
        EXPECT_EQ(messages(capture).size(), 1u);
    }
}

TEST_F(JsonSerializerTest, DeserializeHandlesMissingDirectoryAndEmptyFiles)
{
    testing_support::LogCapture capture;
    // The output starts with a recognisable member, so the check after the three failures can tell
    // that none of them replaced or cleared the object.
    Object::Ptr output = object(R"({"untouched":true})");
    // A directory, a missing file and an empty path share one message and differ only in the
    // quoted path.
    EXPECT_FALSE(Serializer::Deserialize(output, root.string()));
    EXPECT_FALSE(Serializer::Deserialize(output, path("missing.json")));
    EXPECT_FALSE(Serializer::Deserialize(output, ""));
    EXPECT_EQ(messages(capture),
              (std::vector<std::string>{
                  "File does not exist or directory path was passed to Serializer::Deserialize ('" + root.string() + "')",
                  "File does not exist or directory path was passed to Serializer::Deserialize ('" + path("missing.json")
                      + "')",
                  "File does not exist or directory path was passed to Serializer::Deserialize ('')"}));
    EXPECT_TRUE(output->has("untouched"));

    // An empty file counts as success and yields an object with no members. A caller therefore
    // gets a usable pointer, not null, and the earlier "untouched" object is replaced.
    ASSERT_TRUE(Serializer::Deserialize(output, write("empty.json", "")));
    ASSERT_FALSE(output.isNull());
    EXPECT_EQ(output->size(), 0u);

    // Larger than one read block.
    const std::string big = R"({"text":")" + std::string(20000, 'y') + "\"}";
    ASSERT_TRUE(Serializer::parseFile(output, write("big.json", big)));
    EXPECT_EQ(output->getValue<std::string>("text").size(), 20000u);
}

TEST_F(JsonSerializerTest, UnparsableFileIsLoggedWithSecretsShortened)
{
    // The text ends after a comma with no closing brace, so parsing fails while the password
    // itself is complete and readable.
    const std::string file = write("broken.json", R"({"password": "correct-horse-battery", "name": "x",)");
    testing_support::LogCapture capture;
    Object::Ptr output = object(R"({"untouched":true})");
    EXPECT_FALSE(Serializer::parseFile(output, file));
    EXPECT_TRUE(output->has("untouched"));
    const auto lines = messages(capture);
    ASSERT_EQ(lines.size(), 1u);
    // The 21 characters of the password are cut to four at each end, giving "corr...tery", and
    // "name" is left readable. Only the beginning of the line is compared, because the text after
    // "Exception: " comes from the parser.
    EXPECT_EQ(lines[0].rfind("Failed to parse following JSON from file '" + file
                                 + R"(': {"password": "corr...tery", "name": "x",. Exception: )",
                             0),
              0u)
        << lines[0];
    // The whole dump is searched, not just the one message, so the middle of the password may not
    // appear in any captured line.
    EXPECT_EQ(capture.dump().find("horse"), std::string::npos);

    // "[1]" is valid JSON but not an object, and is refused as well.
    EXPECT_FALSE(Serializer::parseFile(output, write("array.json", "[1]")));
    EXPECT_FALSE(Serializer::parseFile(output, path("missing.json")));
    // The missing file was tried last, so its line is the last one. Failing to read has its own
    // message, apart from failing to parse.
    EXPECT_EQ(messages(capture).back().rfind(
                  "Failed to read the content of file '" + path("missing.json") + "'. It was expected to contain JSON.", 0),
              0u);
}

TEST_F(JsonSerializerTest, TruncatedTokenResponseIsRefusedWithoutShowingTheToken)
{
    const std::string token = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig";
    // The response breaks off inside the token, with no closing quote or brace. Masking has to
    // work on such text, since a failed parse is exactly when the buffer gets logged.
    const std::string response = R"({"token_type":"Bearer","access_token":")" + token;
    testing_support::LogCapture capture;
    Object::Ptr output;
    EXPECT_FALSE(Serializer::parseBuffer(output, response));
    EXPECT_TRUE(output.isNull());
    const auto lines = messages(capture);
    ASSERT_EQ(lines.size(), 1u);
    // The token has 68 characters, of which the first 16 and the last 16 are shown. The harmless
    // "token_type" stays whole.
    EXPECT_EQ(lines[0], R"(Reading generic JSON buffer failed. Buffer: {"token_type":"Bearer","access_token":"eyJhbGciOiJSUzI1...0NTY3ODkwIn0.sig)"
                        " Exception: JSON Exception (unterminated string literal), code=0");
    // The 36 characters from position 16 to 51 are dropped. The 34 searched for here lie within
    // them, so a match would mean that masking had let the middle through.
    EXPECT_EQ(capture.dump().find(token.substr(16, 34)), std::string::npos);

    // The second parameter order, text first, follows the same rules: an array is refused and the
    // output stays null, even though the array holds an object.
    EXPECT_FALSE(Serializer::parseBuffer(R"([{"a":1}])", output));
    EXPECT_TRUE(output.isNull());
    EXPECT_TRUE(Serializer::parseBuffer(R"({"a":1})", output));
    EXPECT_EQ(output->getValue<int>("a"), 1);
}

// A buffer from a peer can hold line breaks and be of any size: its error line stays one line, cut.
TEST_F(JsonSerializerTest, AHostileBufferIsLoggedOnOneCutLine)
{
    testing_support::LogCapture capture;
    Object::Ptr output;
    // The buffer is 2 + 3 + 200000 = 200005 bytes, the total that the cut mark below has to name.
    EXPECT_FALSE(Serializer::parseBuffer(output, std::string("{\n") + "x\r\n" + std::string(200000, '[')));
    const auto lines = messages(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    // Line breaks appear as the two characters backslash and "n" or "r", which keeps the entry on
    // one line and still shows where they were.
    EXPECT_EQ(lines[0].rfind("Reading generic JSON buffer failed. Buffer: {\\nx\\r\\n[[[", 0), 0u) << lines[0].substr(0, 80);
    EXPECT_NE(lines[0].find("[cut: 200005 bytes in all]"), std::string::npos);
    // The bound leaves 400 bytes beside the 4096 for the fixed wording, the cut mark and the
    // exception text.
    EXPECT_LT(lines[0].size(), 4096u + 400u);
}
