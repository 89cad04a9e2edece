// foundation/json/JsonMessageBuilder.h: compact JSON members in byte order, escaped.

#include "foundation/json/JsonMessageBuilder.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

using Builder = holvex::fundamentals::JsonMessageBuilder;

TEST(JsonMessageBuilder, WritesCompactMembersInByteOrder)
{
    // An empty builder already renders as a complete JSON object, so a caller need not add a
    // member to get valid text.
    Builder::JsonObject root;
    EXPECT_EQ(root.toString(), "{}");

    root.addString("b", "first");
    root.addBoolean("a", true);
    root.addBoolean("C", false);
    root.addString("b", "second"); // replaces the first
    // addObject hands back the nested object before it has members. It stays linked to the root:
    // "k" is added afterwards and still shows up in the root's text.
    auto nested = root.addObject("n");
    nested->addString("k", "v");
    // Byte order puts "C" (0x43) before "a" (0x61), so the calls for b, a, C, b, n come out as C,
    // a, b, n, with "b" once.
    EXPECT_EQ(root.toString(), R"({"C":false,"a":true,"b":"second","n":{"k":"v"}})");
}

TEST(JsonMessageBuilder, EscapesBackslashQuoteAndControlCharacters)
{
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\\\"", R"("\\\"")"},
        {"C:\\Program Files\\", R"("C:\\Program Files\\")"},
        {"line\nnext\ttab\r\b\f", R"("line\nnext\ttab\r\b\f")"},
        {std::string("\0\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
        {"Krak\xC3\xB3w \x7F", "\"Krak\xC3\xB3w \x7F\""},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(Builder::JsonString(entry.text).toString(), entry.expected);
    }
}

TEST(JsonMessageBuilder, ProblemReportParsesWithPoco)
{
    Builder::JsonObject root;
    // The report name goes into the root at once, and the returned object is the "Arguments"
    // member that the caller fills.
    auto arguments = Builder::startProblemReport(root, "DatabaseError");
    arguments->addString("message", "no such table\n\tat \"ETags\" \\ here");
    arguments->addBoolean("isRunningOnWine", false);
    const std::string text = root.toString();
    EXPECT_EQ(text, R"({"Arguments":{"isRunningOnWine":false,"message":"no such table\n\tat \"ETags\" \\ here"},)"
                    R"("ProblemReport":"DatabaseError"})");

    // A separate parser reads the text back, so escapes that look right but decode wrongly would
    // still fail.
    Poco::JSON::Parser parser;
    const auto parsed = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(parsed->getValue<std::string>("ProblemReport"), "DatabaseError");
    EXPECT_EQ(parsed->getObject("Arguments")->getValue<std::string>("message"),
              "no such table\n\tat \"ETags\" \\ here");
}
