// The persisted refresh token in the emulated registry: where it lies, its round trip, the
// failures the desktop client's store can show, and that the token never reaches the log.

#include "online/RefreshTokenProvider.h"

#include "online/tests/ConnectivityTestSupport.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/registry/RegistryKey.h"
#include "oslayer/registry/RegistryStore.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using holvex::authentication::RefreshTokenProvider;

const std::string tokenUserSid = "S-1-5-21-7-8-9-1001";
const std::string tokenClientKey = "HKEY_USERS\\" + tokenUserSid + "\\SOFTWARE\\QuvCorp\\Holvex";
const std::string token = "rt-0123456789abcdefghijklmnopqrstuvwxyz";

struct RefreshTokenProviderTest : ::testing::Test {
    void SetUp() override { connectivity_test::seedInteractiveUser(tokenUserSid); }

    std::vector<std::string> logged() const { return testing_support::levelTaggedLines(capture); }

    testing_support::TemporaryMachineRoot machine;
    testing_support::LogCapture capture;
    RefreshTokenProvider provider;
};

TEST_F(RefreshTokenProviderTest, TheTokenRoundTripsThroughTheClientsValueInTheUsersOwnHive)
{
    EXPECT_TRUE(provider.saveRefreshToken(token));
    EXPECT_EQ(oslayer::RegistryKey(tokenClientKey, true).getString("refreshToken"), token);
    const auto mode = std::filesystem::status(oslayer::hiveFile(oslayer::RegistryHive::Users)).permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The desktop client replaces it: the next read sees the new one.
    oslayer::RegistryKey(tokenClientKey).setString("refreshToken", "rt-from-client");
    EXPECT_TRUE(provider.hasRefreshToken());
    EXPECT_EQ(provider.getRefreshToken().value(), "rt-from-client");

    EXPECT_TRUE(provider.removeRefreshToken());
    EXPECT_FALSE(oslayer::RegistryKey(tokenClientKey, true).exists("refreshToken"));
    EXPECT_FALSE(provider.getRefreshToken().hasValue());
    EXPECT_EQ(logged(), std::vector<std::string>{"W: Failed to get user refresh token: registry key '" + tokenClientKey +
                                                 "' doesn't have value 'refreshToken'."});
    EXPECT_FALSE(capture.contains(token));
}

TEST_F(RefreshTokenProviderTest, MissingKeyWrongTypeAndNoUserAreLoggedAndAnsweredAsNoToken)
{
    EXPECT_FALSE(provider.hasRefreshToken());
    EXPECT_EQ(logged(), std::vector<std::string>{"W: Failed to get user refresh token: registry key '" + tokenClientKey +
                                                 "' doesn't exist."});
    capture.clear();

    oslayer::RegistryKey(tokenClientKey).setInt("refreshToken", 7);
    EXPECT_FALSE(provider.getRefreshToken().hasValue());
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].rfind("E: Could not get refresh token from Windows Registry. Error: 13. Exception: ", 0), 0u)
        << logged()[0];
    capture.clear();

    // Removing a value that is not there fails as the system's call does.
    oslayer::RegistryKey(tokenClientKey).deleteValue("refreshToken");
    EXPECT_FALSE(provider.removeRefreshToken());
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].rfind("E: Could not remove refresh token from Windows registry. Error: 2. Exception: ", 0), 0u)
        << logged()[0];
    capture.clear();

    ASSERT_TRUE(oslayer::unseedProcess(500));
    EXPECT_FALSE(provider.getRefreshToken().hasValue());
    EXPECT_FALSE(provider.saveRefreshToken(token));
    EXPECT_FALSE(provider.removeRefreshToken());
    const auto lines = logged();
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("W: Failed to get user refresh token: could not get the registry key.")) << capture.dump();
    EXPECT_TRUE(has("E: Failed getting registry key appropriate for current user.")) << capture.dump();
    EXPECT_TRUE(has("W: Failed to remove user refresh token.")) << capture.dump();
    EXPECT_FALSE(capture.contains(token));
}

} // namespace
