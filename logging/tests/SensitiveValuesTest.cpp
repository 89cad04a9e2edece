// logging/SensitiveValues.h: which keys name sensitive values.

#include "logging/SensitiveValues.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <string>

using holvex::logging::isSensitiveKey;

TEST(SensitiveValues, MatchesWholeKeysInAnyLetterCase)
{
    const struct {
        std::string key;
        bool sensitive;
    } cases[] = {
        {"authorization", true}, {"Authorization", true}, {"AUTHORIZATION", true}, {"refresh_token", true},
        {"access_token", true},  {"AccessToken", true},   {"token", true},         {"_token", true},
        {"hw_token", true},      {"email", true},         {"client_secret", true}, {"Client_Id", true},
        {"password", true},      {"login", true},         {"loginUser", true},     {"user_id_token", true},
        {"CODE", true},          {"login_token", true},   {"authorization_code", true}, {"Authorization_Code", true},
        // Near misses: no prefix or suffix matching, no other spelling.
        {"authorisation", false}, {"my_token", false}, {"x-token", false}, {"access_token_expires", false},
        {"codes", false},         {" code", false},    {"", false},        {"language", false},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(isSensitiveKey(entry.key), entry.sensitive) << entry.key;
    }
}

TEST(SensitiveValues, CaseFoldingIgnoresTheUsersLocale)
{
    // Turkish lower-cases I to a dotless i, which would hide "AUTHORIZATION" and "CLIENT_ID".
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    ASSERT_NE(QLocale().toLower(QStringLiteral("I")), QStringLiteral("i"));
    EXPECT_TRUE(isSensitiveKey("AUTHORIZATION"));
    EXPECT_TRUE(isSensitiveKey("CLIENT_ID"));
    EXPECT_TRUE(isSensitiveKey("LOGIN"));
    QLocale::setDefault(previous);
}

TEST(SensitiveValues, OverlongOrInvalidTextIsNoKey)
{
    EXPECT_FALSE(isSensitiveKey(std::string(1 << 20, 'a')));
    EXPECT_FALSE(isSensitiveKey(std::string("tok\xff" "en", 6)));
    // A view into a longer buffer is read only within its bounds.
    const std::string text = "codeword";
    EXPECT_TRUE(isSensitiveKey(std::string_view(text).substr(0, 4)));
}
