// Platforms, release keys, versions, abort reasons and return codes of foundation/.

#include "foundation/AbortSignal.h"
#include "foundation/GameReleaseKey.h"
#include "foundation/ReturnCode.h"
#include "foundation/SupportedPlatform.h"
#include "foundation/TracedError.h"
#include "foundation/Version.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace holvex::fundamentals;
using holvex::error_handling::TracedError;

TEST(SupportedPlatform, KnownPlatformsAndTheirText)
{
    const struct {
        const SupportedPlatform& platform;
        const char* text;
    } cases[] = {{UnknownPlatform, "unknown"}, {GenericPlatform, "generic"}, {TestPlatform, "test"},
                 {QuvPlatform, "quv"},         {XboxOnePlatform, "xboxone"}, {EpicPlatform, "epic"},
                 {SteamPlatform, "steam"},     {OriginPlatform, "origin"}};
    for (const auto& sample : cases) {
        EXPECT_EQ(sample.platform.toString(), sample.text);
        EXPECT_EQ(fmt::format("{}", sample.platform), sample.text);
        EXPECT_EQ(SupportedPlatform(sample.text), sample.platform);
    }
    EXPECT_EQ(fmt::format("[{:>7}]", SteamPlatform), "[  steam]");
    std::ostringstream stream;
    stream << EpicPlatform;
    EXPECT_EQ(stream.str(), "epic");
    EXPECT_TRUE(EpicPlatform < SteamPlatform);
    EXPECT_FALSE(SteamPlatform < EpicPlatform);
    EXPECT_NE(EpicPlatform, SteamPlatform);
}

TEST(SupportedPlatform, EmptyTextIsRefused)
{
    try {
        SupportedPlatform platform{std::string()};
        FAIL() << "accepted " << platform;
    } catch (const TracedError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Error Message: Supported platform value cannot be empty\n", 0), 0u);
    }
}

TEST(GameReleaseKey, TextAndPlatformByHowItIsBuilt)
{
    const GameReleaseKey own("635");
    EXPECT_EQ(own.platform(), QuvPlatform);
    EXPECT_EQ(own.productId(), "635");
    EXPECT_EQ(own.toString(), "quv_635");

    const GameReleaseKey empty{std::string()};
    EXPECT_EQ(empty.platform(), UnknownPlatform);
    EXPECT_EQ(empty.toString(), "unknown_");
    EXPECT_EQ(GameReleaseKey().toString(), "unknown_");

    const GameReleaseKey steam(SteamPlatform, "4000");
    EXPECT_EQ(fmt::format("{}", steam), "steam_4000");

    GameReleaseKey source("7");
    GameReleaseKey moved(std::move(source));
    EXPECT_EQ(moved.toString(), "quv_7");
}

TEST(GameReleaseKey, EqualityAndOrderUsePlatformThenProductId)
{
    EXPECT_EQ(GameReleaseKey("1"), GameReleaseKey(QuvPlatform, "1"));
    EXPECT_NE(GameReleaseKey(SteamPlatform, "1"), GameReleaseKey(EpicPlatform, "1"));
    EXPECT_NE(GameReleaseKey("1"), GameReleaseKey("2"));

    // The platform decides before the product id; ids compare as bytes ("10" before "9").
    const std::set<GameReleaseKey> keys = {GameReleaseKey(SteamPlatform, "1"), GameReleaseKey(EpicPlatform, "9"),
                                           GameReleaseKey(EpicPlatform, "10"), GameReleaseKey(QuvPlatform, "0")};
    std::vector<std::string> order;
    for (const GameReleaseKey& key : keys) {
        order.push_back(key.toString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"epic_10", "epic_9", "quv_0", "steam_1"}));
    EXPECT_FALSE(GameReleaseKey("5") < GameReleaseKey("5"));
}

TEST(Version, ParsesAndWritesFourParts)
{
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"1.2", "1.2.0.0"},       {"1..2", "1.2.0.0"},        {"1.2.3", "1.2.3.0"},   {"1.2.3.4", "1.2.3.4"},
        {"1.2a", "1.2.0.0"},      {" 3.+4", "3.4.0.0"},       {".1.2.", "1.2.0.0"},   {"70000.1", "4464.1.0.0"},
        {"-1.0", "65535.0.0.0"},  {"65535.65536", "65535.0.0.0"},
    };
    for (const auto& sample : cases) {
        EXPECT_EQ(Version(sample.text).toString(), sample.written) << sample.text;
    }
    EXPECT_EQ(fmt::format("{}", Version(1, 2)), "1.2.0.0");
}

TEST(Version, RefusesTextsOfTheWrongShape)
{
    for (const char* text : {"1", "1.2.3.4.5", "", "...", "1."}) {
        try {
            Version version{std::string(text)};
            ADD_FAILURE() << text << " read as " << version;
        } catch (const TracedError& error) {
            EXPECT_EQ(error.message(), std::string("The version '") + text
                                           + "' does not conform to the format Major.Minor.[Patch.Build].");
            EXPECT_EQ(error.rootException(), "");
        }
    }
}

TEST(Version, RefusesPiecesThatAreNoNumbersWithTheConversionErrorAsRoot)
{
    const struct {
        const char* text;
        const std::type_info& cause;
    } cases[] = {{"1.x", typeid(std::invalid_argument)}, {"1.2.3.99999999999", typeid(std::out_of_range)}};
    for (const auto& sample : cases) {
        try {
            Version version{std::string(sample.text)};
            ADD_FAILURE() << sample.text << " read as " << version;
        } catch (const TracedError& error) {
            EXPECT_EQ(error.message(), std::string("Failed to convert the version '") + sample.text + "' to integers.");
            EXPECT_EQ(error.rootException(), "stoi");
            ASSERT_FALSE(error.exceptionTypes().empty());
            EXPECT_EQ(*error.exceptionTypes().front(), sample.cause) << sample.text;
        }
    }
}

TEST(Version, OrdersPartByPart)
{
    const struct {
        const char* left;
        const char* right;
        bool less;
    } cases[] = {
        {"1.2.3.4", "1.2.3.5", true},  {"1.2.3.4", "1.3.0.0", true},  {"1.3.0.0", "1.2.9.9", false},
        {"1.2.3.4", "1.2.3.4", false}, {"2.0", "10.0", true},          {"1.9.9.9", "2.0", true},
        {"1.2.10", "1.2.9", false},    {"0.0.0.1", "0.0.1.0", true},
    };
    for (const auto& sample : cases) {
        EXPECT_EQ(Version(sample.left) < Version(sample.right), sample.less) << sample.left << " < " << sample.right;
    }
    EXPECT_EQ(Version("1.2"), Version("1.2.0.0"));
    EXPECT_NE(Version("1.2"), Version("1.2.0.1"));
}

TEST(AbortReason, FormatsItsName)
{
    const struct {
        AbortReason reason;
        const char* name;
    } cases[] = {{AbortReason::None, "None"},
                 {AbortReason::ClientShutdown, "ClientShutdown"},
                 {AbortReason::UserRequestedSuspend, "UserRequestedSuspend"},
                 {AbortReason::UserRequestedDelete, "UserRequestedDelete"},
                 {AbortReason::AuthLost, "AuthLost"},
                 {AbortReason::ProductUninstalled, "ProductUninstalled"}};
    for (const auto& sample : cases) {
        EXPECT_EQ(fmt::format("{}", sample.reason), sample.name);
    }
    try {
        (void)fmt::format("{}", static_cast<AbortReason>(6));
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type AbortReason(6) to its weak type mapping.");
    }
}

TEST(AbortSignal, AnOperationThreadSeesTheAbortAndItsReason)
{
    AbortSignal signal;
    EXPECT_FALSE(signal.isAborted());
    EXPECT_EQ(signal.reason(), AbortReason::None);

    AbortReason seen = AbortReason::None;
    std::thread poller([&signal, &seen] {
        const AbortSignal& polled = signal;
        while (!polled.isAborted()) {
            std::this_thread::yield();
        }
        seen = polled.reason();
    });
    signal.abort(AbortReason::AuthLost);
    poller.join();
    EXPECT_TRUE(signal.isAborted());
    EXPECT_EQ(seen, AbortReason::AuthLost);
}

TEST(ReturnCode, AcceptsExactlyTheKnownValues)
{
    std::set<int> expected = {3, 2, 1, 0, -27};
    for (const auto& [from, to] : {std::pair{-1, -14}, std::pair{-16, -25}, std::pair{-30, -37}, std::pair{-39, -54}}) {
        for (int value = from; value >= to; --value) {
            expected.insert(value);
        }
    }
    ASSERT_EQ(expected.size(), 53u);

    std::set<int> accepted;
    for (int value = -128; value <= 127; ++value) {
        const auto code = static_cast<std::int8_t>(value);
        try {
            EXPECT_EQ(toInt(toReturnCode(code)), value);
            accepted.insert(value);
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), "Unrecognized ReturnCode value: " + std::to_string(value));
        }
    }
    EXPECT_EQ(accepted, expected);
}

TEST(ReturnCode, TextFormIsTheSignedNumber)
{
    EXPECT_EQ(fmt::format("{}", toReturnCode(-27)), "-27");
    EXPECT_EQ(fmt::format("[{:>4}]", toReturnCode(3)), "[   3]");
    // An exit code read back as its low 8 bits.
    EXPECT_EQ(fmt::format("{}", toReturnCode(static_cast<std::int8_t>(229))), "-27");
    std::ostringstream stream;
    stream << toReturnCode(-54);
    EXPECT_EQ(stream.str(), "-54");
}
