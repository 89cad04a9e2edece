// updater/protocol/MessageAuthentication.h: HMAC codes of message bodies.

#include "updater/protocol/MessageAuthentication.h"

#include "testing/LogCapture.h"
#include "testing/ToolRunner.h"
#include "updater/protocol/proto/holvex_client_service.pb.h"
#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using holvex::service_message_interchange::messageAuthenticationCode;
using holvex::service_message_interchange::signHeader;
using holvex::service_message_interchange::verifyMessageAuthentication;
using protocol_test_support::bytes;
using protocol_test_support::sharedTestKey;
using quv::protocols::pb::Header;

// What the openssl program computes for the content with the key text.
std::string opensslHmac(const std::string& keyText, const std::string& content)
{
    const auto result = testing_support::runProgram("/usr/bin/openssl", {"dgst", "-sha512", "-hmac", keyText}, content);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto separator = result.out.find("= ");
    if (separator == std::string::npos) {
        ADD_FAILURE() << "unexpected openssl output: " << result.out;
        return {};
    }
    std::string digest = result.out.substr(separator + 2);
    digest.erase(digest.find_last_not_of("\r\n") + 1);
    return digest;
}

Header signedHeader(const std::string& body)
{
    Header header;
    header.set_sort(4);
    header.set_type(2);
    signHeader(body, sharedTestKey(), header);
    return header;
}

TEST(MessageAuthentication, TheCodeIsTheHmacSha512OfTheBodyKeyedWithTheWholeKeyText)
{
    const auto key = sharedTestKey();
    const std::vector<std::string> contents = {
        "",
        bytes("08 2A"),
        std::string("\0\x01\xff binary\r\n", 12),
        std::string(70000, 'x'),
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.size());
        const std::string code = messageAuthenticationCode(content, key);
        EXPECT_EQ(code.size(), 128u);
        EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
        })) << code;
        EXPECT_EQ(code, opensslHmac(key.text(), content));
    }
}

TEST(MessageAuthentication, SigningReplacesAnEarlierCode)
{
    Header header;
    header.set_sort(4);
    header.set_type(1);
    header.mutable_authentication_code()->set_hmac("old");
    signHeader("body", sharedTestKey(), header);
    EXPECT_EQ(header.authentication_code().hmac(), messageAuthenticationCode("body", sharedTestKey()));
}

TEST(MessageAuthentication, VerificationAcceptsOnlyTheExactLowerCaseCode)
{
    testing_support::LogCapture capture;
    const auto key = sharedTestKey();
    const std::string body = bytes("08 B2 24");
    EXPECT_TRUE(verifyMessageAuthentication(signedHeader(body), body, key, "WaitForExitResponse"));

    Header upper = signedHeader(body);
    std::string text = upper.authentication_code().hmac();
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    upper.mutable_authentication_code()->set_hmac(text);

    Header shortened = signedHeader(body);
    shortened.mutable_authentication_code()->mutable_hmac()->pop_back();

    Header missingHmac = signedHeader(body);
    missingHmac.mutable_authentication_code()->clear_hmac();

    Header missingCode = signedHeader(body);
    missingCode.clear_authentication_code();

    const holvex::security::RsaKey otherKey(std::string(protocol_test_support::testRsaKeys().privatePem) + "\n",
                                            holvex::security::RsaKeyType::Private);
    capture.clear();
    EXPECT_FALSE(verifyMessageAuthentication(upper, body, key, "upper"));
    EXPECT_FALSE(verifyMessageAuthentication(shortened, body, key, "shortened"));
    EXPECT_FALSE(verifyMessageAuthentication(signedHeader(body), bytes("08 B3 24"), key, "changed"));
    EXPECT_FALSE(verifyMessageAuthentication(signedHeader(body), body, otherKey, "other key"));
    EXPECT_FALSE(verifyMessageAuthentication(missingHmac, body, key, "no hmac"));
    EXPECT_FALSE(verifyMessageAuthentication(missingCode, body, key, "no code"));
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{
                  "E: Failed verification in message 'upper'.",
                  "E: Failed verification in message 'shortened'.",
                  "E: Failed verification in message 'changed'.",
                  "E: Failed verification in message 'other key'.",
                  "E: Failed missing 'hmac' value in 'no hmac'.",
                  "E: Failed missing 'authentication_code' in 'no code'.",
              }));
}

TEST(MessageAuthentication, AParsedBodyVerifiesOverTheBytesSentOrItsCanonicalForm)
{
    const auto key = sharedTestKey();
    // Process ids sent packed: the canonical form writes one tag per id.
    const std::string packed = bytes("0A 02 05 07");
    holvex::protocols::client_service::QueryProcessesInfoRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(packed));
    ASSERT_NE(parsed.SerializeAsString(), packed);

    EXPECT_TRUE(verifyMessageAuthentication(signedHeader(packed), packed, parsed, key, "over the bytes sent"));
    EXPECT_TRUE(verifyMessageAuthentication(signedHeader(parsed.SerializeAsString()), packed, parsed, key,
                                            "over the canonical form"));
    testing_support::LogCapture capture;
    EXPECT_FALSE(verifyMessageAuthentication(signedHeader(bytes("08 05")), packed, parsed, key, "QueryProcessesInfo"));
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              std::vector<std::string>{"E: Failed verification in message 'QueryProcessesInfo'."});
}

} // namespace
