// foundation/json/Json.h: field access, conversions and masking of JSON values.

#include "foundation/json/Json.h"
#include "testing/LogCapture.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <typeinfo>

using holvex::error_handling::TracedError;
using holvex::fundamentals::BadOptionalAccess;
using holvex::json::JsonError;
using Poco::JSON::Object;

namespace {

// Returns a copy of the parsed object, so the result does not depend on the parser, which ends
// with this call. It throws when the text is not an object.
Object parsed(const std::string& text)
{
    Poco::JSON::Parser parser;
    return *parser.parse(text).extract<Object::Ptr>();
}

// A name that the object does not hold gives an empty value here, not an exception, so a misspelt
// name shows up later as a failed conversion.
Poco::Dynamic::Var member(const std::string& text, const std::string& name)
{
    return parsed(text).get(name);
}

} // namespace

TEST(JsonFields, StringifyIsCompactInKeyOrder)
{
    // The input has spaces and the order b, a, c, while the output is compact and sorted. This
    // makes the error texts below predictable, as they quote whole objects.
    EXPECT_EQ(holvex::json::stringify(parsed(R"({ "b" : 1, "a" : [1, "x"], "c": {"z": null} })")),
              R"({"a":[1,"x"],"b":1,"c":{"z":null}})");
    EXPECT_EQ(holvex::fundamentals::stringify(Object()), "{}");
}

TEST(JsonFields, RequireFieldNamesFieldContextAndObject)
{
    const Object object = parsed(R"({"id": 7})");
    EXPECT_TRUE(holvex::json::requireField("User response", object, "id"));
    try {
        holvex::json::requireField("User response", object, "name");
        // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
        FAIL() << "no error";
    } catch (const JsonError& error) {
        // The message names the field, then the caller's context, then quotes the whole object in
        // compact form.
        EXPECT_EQ(error.message(), R"(Failed to locate JSON field 'name'. User response: {"id":7})");
    }
    // The object-first order reads the same field.
    EXPECT_THROW(holvex::json::requireField(object, "name", "User response"), TracedError);
}

TEST(JsonFields, GetValueConvertsOrNamesTheRequestedType)
{
    // 70000 is above 65535, the largest 16-bit value, so "big" is present and numeric but does not
    // fit the type requested below.
    const Object object = parsed(R"({"name": "Ann", "count": 42, "big": 70000, "list": [1]})");
    // Without a template argument the value comes back as text, so the number 42 below reads as
    // "42".
    EXPECT_EQ(holvex::json::getValue("ctx", object, "name"), "Ann");
    EXPECT_EQ(holvex::json::getValue("ctx", object, "count"), "42");
    EXPECT_EQ(holvex::json::getValue<std::uint16_t>(object, "count", "ctx"), 42);

    try {
        holvex::json::getValue<std::uint16_t>("Status response", object, "big");
        // Handlers are tried in order, so the narrower type has to come first. A missing field
        // gives JsonError, as the last check shows, and a present field with an unsuitable value
        // does not.
        FAIL() << "no error";
    } catch (const JsonError&) {
        FAIL() << "a conversion failure is a plain TracedError";
    } catch (const TracedError& error) {
        // The type's name is taken from typeid because its spelling differs between compilers. The
        // object is quoted in key order, with "big" first.
        EXPECT_EQ(error.message(),
                  std::string("The value of the field 'big' cannot be converted to requested type ")
                      + typeid(std::uint16_t).name() + ". Status response: " + R"({"big":70000,"count":42,"list":[1],"name":"Ann"})");
        // The error that stopped the conversion is kept beside the message, so the cause is not
        // lost.
        EXPECT_FALSE(error.rootException().empty());
    }
    EXPECT_THROW(holvex::json::getValue("ctx", object, "missing"), JsonError);
}

TEST(JsonFields, ConvertValueFollowsDynamicValueConversions)
{
    const std::string document = R"({"s": "abc", "n": 42, "ns": "65535", "neg": -1, "t": true, "o": {"k": 1}, "a": [1]})";
    EXPECT_EQ(holvex::json::convertValue<std::string>(member(document, "s"), "doc", "s"), "abc");
    EXPECT_EQ(holvex::json::convertValue<std::string>(member(document, "n"), "doc", "n"), "42");
    // The text "65535" converts like a number and is the largest value that still fits 16 bits.
    EXPECT_EQ(holvex::json::convertValue<std::uint16_t>(member(document, "ns"), "doc", "ns"), 65535);
    EXPECT_EQ(holvex::json::convertValue<std::uint32_t>(member(document, "n"), "doc", "n"), 42u);
    EXPECT_TRUE(holvex::json::convertValue<bool>(member(document, "t"), "doc", "t"));
    EXPECT_EQ(holvex::json::stringify(holvex::json::convertValue<Object>(member(document, "o"), "doc", "o")),
              R"({"k":1})");

    // The target type is a template argument and cannot be stored as data, so each row carries a
    // lambda with its own call. The messages come in two forms: scalars say which type was wanted,
    // while objects and arrays say what the value is not. The value is quoted as JSON, so text
    // keeps its quotes and -1 has none.
    const struct {
        std::string field;
        std::string expected;
        std::function<void(const Poco::Dynamic::Var&)> convert;
    } failures[] = {
        {"neg", std::string("Cannot convert the value 'neg' in 'doc' to ") + typeid(std::uint16_t).name() + ": -1",
         [](const Poco::Dynamic::Var& v) { holvex::json::convertValue<std::uint16_t>(v, "doc", "neg"); }},
        {"s", std::string("Cannot convert the value 's' in 'doc' to ") + typeid(std::uint32_t).name() + ": \"abc\"",
         [](const Poco::Dynamic::Var& v) { holvex::json::convertValue<std::uint32_t>(v, "doc", "s"); }},
        {"a", R"(The value 'a' in 'doc' is not an object: [1])",
         [](const Poco::Dynamic::Var& v) { holvex::json::convertValue<Object>(v, "doc", "a"); }},
        {"o", R"(The value 'o' in 'doc' is not an array: {"k":1})",
         [](const Poco::Dynamic::Var& v) { holvex::json::convertToVector<int>(v, "doc", "o"); }},
    };
    for (const auto& failure : failures) {
        try {
            failure.convert(member(document, failure.field));
            // ADD_FAILURE records the failure and goes on, so the remaining rows still run; FAIL
            // would leave the test at the first one.
            ADD_FAILURE() << failure.field << ": no error";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.message(), failure.expected);
            EXPECT_FALSE(error.rootException().empty()) << failure.field;
        }
    }
    // An empty value converts to nothing.
    EXPECT_THROW(holvex::json::convertValue<std::string>(Poco::Dynamic::Var(), "doc", "x"), JsonError);
    // A null object pointer is an absent value, not a wrong type.
    EXPECT_THROW(holvex::json::convertValue<Object>(Poco::Dynamic::Var(Object::Ptr()), "doc", "x"),
                 BadOptionalAccess);
}

TEST(JsonFields, MapsAndVectorsConvertEachElement)
{
    const std::string document = R"({"ports": {"b": 2, "a": "1"}, "ids": [3, "4", 5], "bad": [1, -2]})";
    // Each member is converted on its own, so the text "1" and the number 2 both become numbers in
    // the same map.
    const auto ports = holvex::json::convertToMap<std::uint16_t>(member(document, "ports"), "doc", "ports");
    EXPECT_EQ(ports, (std::map<std::string, std::uint16_t>{{"a", 1}, {"b", 2}}));
    const auto ids = holvex::json::convertToVector<std::uint32_t>(member(document, "ids"), "doc", "ids");
    // The vector keeps the order of the array, here with a number given as text between two plain
    // ones.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 4, 5}));
    try {
        holvex::json::convertToVector<std::uint32_t>(member(document, "bad"), "doc", "bad");
        FAIL() << "no error";
    } catch (const JsonError& error) {
        // The element's index is added to the field name. In [1, -2] the first element converts,
        // and -2 fails as an unsigned number, so the error names "bad[1]" and not the whole array.
        EXPECT_EQ(error.message(),
                  std::string("Cannot convert the value 'bad[1]' in 'doc' to ") + typeid(std::uint32_t).name() + ": -2");
    }
    EXPECT_THROW(holvex::json::convertToMap<std::string>(member(document, "ids"), "doc", "ids"), JsonError);
}

TEST(JsonFields, ParseObjectAndOptionalCopies)
{
    testing_support::LogCapture capture;
    const auto object = holvex::json::parseObject(R"({"a": 1})");
    ASSERT_TRUE(object.hasValue());
    EXPECT_EQ(object->getValue<int>("a"), 1);
    // An array, plain words and empty text all give an empty optional, so callers test hasValue
    // instead of catching an exception.
    EXPECT_FALSE(holvex::json::parseObject("[1, 2]").hasValue());
    EXPECT_FALSE(holvex::json::parseObject("no json").hasValue());
    EXPECT_FALSE(holvex::json::parseObject("").hasValue());

    EXPECT_FALSE(holvex::json::toOptionalObject(Object::Ptr()).hasValue());
    Object::Ptr source = new Object;
    source->set("k", "v");
    auto copy = holvex::json::toOptionalObject(source);
    // The source is changed after the copy was made. If the optional shared the object, the check
    // below would read "changed".
    source->set("k", "changed");
    EXPECT_EQ(copy->getValue<std::string>("k"), "v");
}

TEST(JsonMasking, ShortensValuesOfSensitiveKeysOnly)
{
    const std::string token40 = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9abcd";
    // The kept ends grow with the value: in these rows 8 to 13 characters keep two at each end, 19
    // to 21 keep four and 40 keep eight. Keys match in either case, as "Email" and "CODE" show. A
    // sensitive word counts only as a key: "code" as the value of "state" and "token" inside an
    // array stay as they are.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        // Valid documents: strings, numbers and nested values; other members untouched.
        {R"({"access_token":")" + token40 + R"(","expires_in":3600})",
         R"({"access_token":"eyJhbGci...VCJ9abcd","expires_in":3600})"},
        {R"({"user": {"Email": "someone@example.com", "name": "Ann"}})",
         R"({"user": {"Email": "some....com", "name": "Ann"}})"},
        {R"({"code" : 12345678, "state": "code"})", R"({"code" : 12...78, "state": "code"})"},
        {R"({"password": {"a": "b", "c": "d"}, "x": 1})", R"({"password": {"a"..."d"}, "x": 1})"},
        // The merchandise store's sign-in body.
        {R"({"authorization_code": "0123456789abcdef0123"})", R"({"authorization_code": "0123...0123"})"},
        {R"(["token", "value"])", R"(["token", "value"])"},
        // An escaped key is still recognised.
        {R"({"\u0063lient_secret": "s3cr3t-s3cr3t"})", R"({"\u0063lient_secret": "s3...3t"})"},
        // Broken text: a truncated value, a missing quote, bare words.
        {R"({"refresh_token":")" + token40.substr(0, 20), R"({"refresh_token":"eyJh...NiIs)"},
        {R"({token: abcdefghij, "a")", R"({token: ab...ij, "a")"},
        {R"({"login":)", R"({"login":)"},
        // A service's answer written as a form, quoted because it is no JSON: each pair's value up
        // to the next "&".
        {"access_token=" + token40 + "&refresh_token=" + token40 + "&expires_in=3600",
         "access_token=eyJhbGci...VCJ9abcd&refresh_token=eyJhbGci...VCJ9abcd&expires_in=3600"},
        {"note=a=b&CODE=12345678&state=code", "note=a=b&CODE=12...78&state=code"},
        {"x&token=", "x&token=..."},
        {"", ""},
    };
    for (const auto& entry : cases) {
        // Masking edits the text and does not parse it into a document. So it also works on broken
        // input, and its result need not be valid JSON: the number 12345678 becomes 12...78. With
        // nothing after the key, the JSON row stays unchanged, while the form row gains "...".
        EXPECT_EQ(holvex::json::maskSensitiveValues(entry.text), entry.expected) << entry.text;
    }
}
