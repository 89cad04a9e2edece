// The Steam utilities against the host's Steam layer: start and shutdown of the API, the on-screen
// keyboard requests, the entered text as it comes back, and the Steam Deck query.

#include "foundation/TracedError.h"
#include "launcher/frontend/SteamApiUtils.h"
#include "steamlayer/SteamApi.h"
#include "steamlayer/SteamTestControls.h"
#include "testing/LogCapture.h"
#include "testing/ScopedVariable.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace controls = steamlayer::test_controls;
using holvex::error_handling::TracedError;
using holvex::fundamentals::Optional;
using orv::steam_sdk::SteamApiUtils;
using testing_support::levelTaggedLines;
using testing_support::LogCapture;
using testing_support::ScopedVariable;
using Lines = std::vector<std::string>;

constexpr int dismissedId = steamlayer::GamepadTextInputDismissed_t::callbackId;

/// The texts one SteamApiUtils emitted, in order.
std::shared_ptr<std::vector<Optional<std::string>>> collect(SteamApiUtils& utils)
{
    auto texts = std::make_shared<std::vector<Optional<std::string>>>();
    QObject::connect(&utils, &SteamApiUtils::enteredGamepadText,
                     [texts](const Optional<std::string>& value) { texts->push_back(value); });
    return texts;
}

class SteamApiUtilsTest : public ::testing::Test {
protected:
    SteamApiUtilsTest() { controls::reset(); }
    ~SteamApiUtilsTest() override { controls::reset(); }

    const ScopedVariable client{"SteamEnv", "1"};
};

TEST(SteamApiStartTest, AFailedStartLogsShutsDownOnceAndGivesNothing)
{
    controls::reset();
    const ScopedVariable absent("SteamEnv", nullptr);
    const LogCapture capture;
    const auto api = orv::steam_sdk::initialiseSteamApi();
    EXPECT_FALSE(api.hasValue());
    EXPECT_EQ(levelTaggedLines(capture), (Lines{"D: Executing 'Steam API shutdown'.", "E: Steam API init failure."}));
    EXPECT_EQ(controls::initCalls(), 1);
    EXPECT_EQ(controls::shutdownCalls(), 1);
}

TEST(SteamApiStartTest, ARunningApiIsShutDownOnceWhenItsOwnerLetsGo)
{
    controls::reset();
    const ScopedVariable present("SteamEnv", "1");
    const LogCapture capture;
    {
        auto api = orv::steam_sdk::initialiseSteamApi();
        ASSERT_TRUE(api.hasValue());
        EXPECT_EQ(api->name(), "Steam API shutdown");
        EXPECT_EQ(controls::shutdownCalls(), 0);
        EXPECT_NE(steamlayer::SteamUtils(), nullptr);
        // Handing it to the owner that keeps it for the run does not shut the API down.
        auto kept = std::move(api);
        EXPECT_EQ(controls::shutdownCalls(), 0);
    }
    EXPECT_EQ(controls::shutdownCalls(), 1);
    EXPECT_EQ(steamlayer::SteamUtils(), nullptr);
    EXPECT_EQ(levelTaggedLines(capture),
              (Lines{"D: Steam API init successful.", "D: Executing 'Steam API shutdown'."}));
    controls::reset();
}

TEST_F(SteamApiUtilsTest, MissingUtilitiesThrowAndLeaveNoCallbackRegistered)
{
    // Once with the interface refused while the API runs, once with the API not started at all.
    for (const bool started : {true, false}) {
        SCOPED_TRACE(started);
        controls::reset();
        if (started) {
            ASSERT_TRUE(steamlayer::SteamAPI_Init());
            controls::withholdUtilities(true);
        }
        QObject parent;
        try {
            SteamApiUtils utils(&parent);
            FAIL() << "constructed without the utilities";
        } catch (const TracedError& error) {
            EXPECT_EQ(error.message(), "SteamUtils() returned null.");
        }
        EXPECT_EQ(controls::registeredCallbacks(dismissedId), 0);
        EXPECT_TRUE(parent.children().isEmpty());
        // A dismissal now reaches no half-built object.
        controls::queueGamepadTextDismissal(false);
        steamlayer::SteamAPI_RunCallbacks();
    }
}

TEST_F(SteamApiUtilsTest, KeyboardRequestsUseTheFieldAsDescriptionSingleLineAndNoExistingText)
{
    ASSERT_TRUE(steamlayer::SteamAPI_Init());
    const LogCapture capture;
    SteamApiUtils utils(nullptr);
    utils.onVirtualKeyboardRequested(QStringLiteral("Passwort für Konto"), 64, true);
    controls::setShowGamepadTextInputResult(false);
    utils.onVirtualKeyboardRequested(QStringLiteral("E-Mail"), 255, false);

    const auto requests = controls::gamepadTextRequests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(static_cast<int>(requests[0].inputMode), 1);
    EXPECT_EQ(static_cast<int>(requests[0].lineMode), 0);
    EXPECT_EQ(requests[0].description, "Passwort f\xC3\xBCr Konto");
    EXPECT_EQ(requests[0].maxCharacters, 64U);
    EXPECT_EQ(requests[0].existingText, "");
    EXPECT_EQ(static_cast<int>(requests[1].inputMode), 0);
    EXPECT_EQ(static_cast<int>(requests[1].lineMode), 0);
    EXPECT_EQ(requests[1].description, "E-Mail");
    EXPECT_EQ(requests[1].maxCharacters, 255U);
    EXPECT_EQ(requests[1].existingText, "");
    EXPECT_EQ(levelTaggedLines(capture),
              (Lines{"D: SteamUtils() call successful.", "D: Steam API: ShowGamepadTextInput returned 'true'",
                     "D: Steam API: ShowGamepadTextInput returned 'false'"}));
}

TEST_F(SteamApiUtilsTest, TheEnteredTextArrivesWithoutTrailingZeroBytesAndIsNeverLogged)
{
    struct Case {
        const char* name;
        bool submitted;
        std::string text;
        bool readFails;
        Optional<std::string> expected;
        Lines log;
    };
    const Lines submitted{"D: Steam API: input finished.",
                          "D: Steam API: successfully retrieved user input from the virtual keyboard."};
    const std::vector<Case> cases{
        {"trailing zeros", true, std::string("abc\0\0", 5), false, std::string("abc"), submitted},
        {"inner zero kept", true, std::string("a\0b\0", 4), false, std::string("a\0b", 3), submitted},
        {"only zeros", true, std::string("\0\0", 2), false, std::string(), submitted},
        {"empty", true, std::string(), false, std::string(), submitted},
        {"multi-byte", true, std::string("gr\xC3\xBC\xC3\x9F\0", 7), false, std::string("gr\xC3\xBC\xC3\x9F"),
         submitted},
        {"dismissed", false, {}, false, {},
         {"D: Steam API: input finished.", "D: Steam API: user dismissed text input."}},
        {"unreadable", true, std::string("secret"), true, {},
         {"D: Steam API: input finished.", "E: Failed to get user input from Steam API."}},
    };
    ASSERT_TRUE(steamlayer::SteamAPI_Init());
    SteamApiUtils utils(nullptr);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto texts = collect(utils);
        controls::failEnteredTextReads(testCase.readFails);
        controls::queueGamepadTextDismissal(testCase.submitted, testCase.text);
        const LogCapture capture;
        steamlayer::SteamAPI_RunCallbacks();
        ASSERT_EQ(texts->size(), 1U);
        EXPECT_EQ(texts->front().hasValue(), testCase.expected.hasValue());
        if (testCase.expected.hasValue()) {
            EXPECT_EQ(texts->front().value(), testCase.expected.value());
        }
        EXPECT_EQ(levelTaggedLines(capture), testCase.log);
        QObject::disconnect(&utils, &SteamApiUtils::enteredGamepadText, nullptr, nullptr);
    }
}

TEST_F(SteamApiUtilsTest, EveryLiveInstanceGetsEveryDismissalOnce)
{
    ASSERT_TRUE(steamlayer::SteamAPI_Init());
    SteamApiUtils window(nullptr);
    auto application = std::make_unique<SteamApiUtils>(nullptr);
    const auto windowTexts = collect(window);
    const auto applicationTexts = collect(*application);
    EXPECT_EQ(controls::registeredCallbacks(dismissedId), 2);

    controls::queueGamepadTextDismissal(true, "first");
    controls::queueGamepadTextDismissal(false);
    // Nothing is delivered before the next pump.
    EXPECT_TRUE(windowTexts->empty());
    steamlayer::SteamAPI_RunCallbacks();
    const std::vector<Optional<std::string>> both{std::string("first"), {}};
    EXPECT_EQ(*windowTexts, both);
    EXPECT_EQ(*applicationTexts, both);

    application.reset();
    EXPECT_EQ(controls::registeredCallbacks(dismissedId), 1);
    controls::queueGamepadTextDismissal(true, "second");
    steamlayer::SteamAPI_RunCallbacks();
    steamlayer::SteamAPI_RunCallbacks();
    ASSERT_EQ(windowTexts->size(), 3U);
    EXPECT_EQ((*windowTexts)[2], Optional<std::string>(std::string("second")));
}

TEST_F(SteamApiUtilsTest, TheDeckQueryAnswersWhatTheClientSays)
{
    ASSERT_TRUE(steamlayer::SteamAPI_Init());
    const SteamApiUtils utils(nullptr);
    {
        const ScopedVariable deck("SteamDeck", "1");
        EXPECT_TRUE(utils.isRunningOnSteamDeck());
    }
    const ScopedVariable desktop("SteamDeck", nullptr);
    EXPECT_FALSE(utils.isRunningOnSteamDeck());
}

} // namespace
