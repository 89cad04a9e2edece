// updater/protocol/RsaKey.h: RSA key texts, their kind and their wiping.

#include "updater/protocol/RsaKey.h"

#include "foundation/TracedError.h"
#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using holvex::error_handling::TracedError;
using holvex::security::RsaKey;
using holvex::security::RsaKeyType;
using protocol_test_support::testRsaKeys;

// The message of the error the call throws, or "" when it throws none.
template <typename Call>
std::string failureOf(Call&& call)
{
    try {
        call();
    } catch (const TracedError& error) {
        return error.message();
    }
    return "";
}

TEST(RsaKey, KeepsTheTextOfAKeyOfItsType)
{
    const std::string privateText = testRsaKeys().privatePem;
    const std::string publicText = testRsaKeys().publicPem;
    ASSERT_EQ(privateText.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(RsaKey(std::string(privateText), RsaKeyType::Private).text(), privateText);
    EXPECT_EQ(RsaKey(std::string(publicText), RsaKeyType::Public).text(), publicText);
    EXPECT_NE(holvex::security::readRsaPrivateKey(privateText), nullptr);
    EXPECT_NE(holvex::security::readRsaPublicKey(publicText), nullptr);
}

TEST(RsaKey, RefusesATextThatIsNoKeyOfItsType)
{
    const std::string readFailure = "Failed to read the key BIO into the RSA object.";
    const struct {
        const char* what;
        std::string text;
        RsaKeyType type;
    } cases[] = {
        {"a public key read as private", testRsaKeys().publicPem, RsaKeyType::Private},
        {"a private key read as public", testRsaKeys().privatePem, RsaKeyType::Public},
        {"a private key of another algorithm", protocol_test_support::testEcPrivateKeyPem(), RsaKeyType::Private},
        {"a cut private key", testRsaKeys().privatePem.substr(0, 300), RsaKeyType::Private},
        {"an empty text", "", RsaKeyType::Private},
        {"no PEM at all", std::string(5000, 'A'), RsaKeyType::Public},
        {"not UTF-8", std::string("\xff\xfe\x00\x80", 4), RsaKeyType::Private},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        EXPECT_EQ(failureOf([&] { RsaKey key(std::string(testCase.text), testCase.type); }), readFailure);
        EXPECT_EQ(failureOf([&] { holvex::security::readRsaKey(testCase.text, testCase.type); }), readFailure);
    }
}

TEST(RsaKey, WipeOverwritesEveryCharacterAndKeepsTheLength)
{
    RsaKey key(std::string(testRsaKeys().privatePem), RsaKeyType::Private);
    const std::string before = key.text();
    key.wipe();
    ASSERT_EQ(key.text().size(), before.size());
    std::size_t unchanged = 0;
    for (std::size_t index = 0; index < before.size(); ++index) {
        const int code = static_cast<unsigned char>(key.text()[index]);
        EXPECT_GE(code, 1);
        EXPECT_LE(code, 127);
        unchanged += key.text()[index] == before[index] ? 1 : 0;
    }
    // One character in 127 keeps its value by chance; a wipe that skipped the text keeps them all.
    EXPECT_LT(unchanged, before.size() / 20);

    RsaKey second(std::string(testRsaKeys().privatePem), RsaKeyType::Private);
    second.wipe();
    EXPECT_NE(second.text(), key.text()) << "each wipe draws from a freshly seeded generator";
}

TEST(RsaKey, MovingHandsTheTextOver)
{
    RsaKey first(std::string(testRsaKeys().privatePem), RsaKeyType::Private);
    RsaKey second(std::move(first));
    EXPECT_EQ(second.text(), testRsaKeys().privatePem);
    EXPECT_TRUE(first.text().empty());
}

} // namespace
