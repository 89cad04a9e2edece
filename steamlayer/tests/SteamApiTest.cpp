// The host's Steam client: it runs only when the environment says so, hands out the utilities only
// while it runs, and delivers each dismissal of the text input to every registered object.

#include "steamlayer/SteamApi.h"
#include "steamlayer/SteamTestControls.h"
#include "steamlayer/SteamUtils.h"
#include "testing/ScopedVariable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace steamlayer;
using testing_support::ScopedVariable;

/// Records what it was called with.
struct Receiver {
    // Each delivery adds one pair of submitted flag and byte length, so a single comparison with
    // an expected vector checks the content, the number and the order of the calls.
    std::vector<std::pair<bool, std::uint32_t>> calls;
    void onDismissed(GamepadTextInputDismissed_t* payload)
    {
        calls.emplace_back(payload->submitted, payload->submittedTextLength);
    }
};

// The client's state is reached through free functions and outlives a test, so it is reset on both
// sides of every case. A reset leaves registered callback objects in place; the tests therefore
// keep those objects local, and leaving the scope unregisters them.
class SteamApiTest : public ::testing::Test {
protected:
    void SetUp() override { test_controls::reset(); }
    void TearDown() override { test_controls::reset(); }
};

TEST_F(SteamApiTest, RunsOnlyWhenTheEnvironmentSaysAClientIsPresent)
{
    {
        const ScopedVariable absent("SteamEnv", nullptr);
        EXPECT_FALSE(SteamAPI_Init());
        EXPECT_EQ(SteamUtils(), nullptr);
        EXPECT_EQ(SteamAPI_GetHSteamUser(), 0);
    }
    {
        // The variable being present is not enough: with the value 0 the start is refused as well.
        const ScopedVariable other("SteamEnv", "0");
        EXPECT_FALSE(SteamAPI_Init());
    }
    const ScopedVariable present("SteamEnv", "1");
    ASSERT_TRUE(SteamAPI_Init());
    ASSERT_NE(SteamUtils(), nullptr);
    // The lookup needs both the right user and the right version name. This line spoils the
    // version, the next one spoils the user, and either alone gives null.
    EXPECT_EQ(SteamInternal_FindOrCreateUserInterface(SteamAPI_GetHSteamUser(), "SteamUtils009"), nullptr);
    EXPECT_EQ(SteamInternal_FindOrCreateUserInterface(SteamAPI_GetHSteamUser() + 1, steamUtilsVersion), nullptr);

    SteamAPI_Shutdown();
    // The pointer obtained before the shutdown must not be answered again from the cached context.
    EXPECT_EQ(SteamUtils(), nullptr);
    // Attempts are counted, not successes: two refused starts and one that worked make 3.
    EXPECT_EQ(test_controls::initCalls(), 3);
    EXPECT_EQ(test_controls::shutdownCalls(), 1);
}

TEST_F(SteamApiTest, UtilitiesCanBeWithheldAndAnswerTheDeckQueryFromTheEnvironment)
{
    const ScopedVariable present("SteamEnv", "1");
    ASSERT_TRUE(SteamAPI_Init());
    test_controls::withholdUtilities(true);
    EXPECT_EQ(SteamUtils(), nullptr);
    // No restart happens between the two lookups, so the null answered while withheld must not
    // stick in the cached context.
    test_controls::withholdUtilities(false);
    ISteamUtils* utils = SteamUtils();
    ASSERT_NE(utils, nullptr);
    {
        const ScopedVariable deck("SteamDeck", "1");
        EXPECT_TRUE(utils->IsSteamRunningOnSteamDeck());
    }
    // The same interface pointer answered true a moment ago, so the variable has to be read at the
    // time of the query and not at the start.
    const ScopedVariable desktop("SteamDeck", nullptr);
    EXPECT_FALSE(utils->IsSteamRunningOnSteamDeck());
}

TEST_F(SteamApiTest, DeliversEachDismissalToEveryRegisteredObjectOnlyWhileRunning)
{
    // The receivers are declared before the callback objects that point to them, so they are
    // destroyed after them.
    Receiver first;
    Receiver second;
    MemberCallback<Receiver, GamepadTextInputDismissed_t> firstCallback(&first, &Receiver::onDismissed);
    {
        // The inner block ends this object's life while the API is still running, which is what
        // the count of 1 after the block relies on.
        MemberCallback<Receiver, GamepadTextInputDismissed_t> secondCallback(&second, &Receiver::onDismissed);
        SteamAPI_RegisterCallback(&firstCallback, GamepadTextInputDismissed_t::callbackId);
        SteamAPI_RegisterCallback(&secondCallback, GamepadTextInputDismissed_t::callbackId);
        EXPECT_EQ(test_controls::registeredCallbacks(GamepadTextInputDismissed_t::callbackId), 2);

        // The explicit length keeps the zero byte. Built from the literal alone, the string would
        // end after "ab" and the length delivered would be 2 instead of 3.
        test_controls::queueGamepadTextDismissal(true, std::string("ab\0", 3));
        SteamAPI_RunCallbacks(); // not running: the dismissal waits
        EXPECT_TRUE(first.calls.empty());

        const ScopedVariable present("SteamEnv", "1");
        ASSERT_TRUE(SteamAPI_Init());
        test_controls::queueGamepadTextDismissal(false);
        SteamAPI_RunCallbacks();
        // The dismissal queued before the start comes first, then the one queued after it, both in
        // one run of the callbacks.
        const std::vector<std::pair<bool, std::uint32_t>> expected{{true, 3}, {false, 0}};
        EXPECT_EQ(first.calls, expected);
        EXPECT_EQ(second.calls, expected);

        ISteamUtils* utils = SteamUtils();
        // The later dismissal without a submission does not clear the text: the three bytes
        // submitted before it are still there.
        ASSERT_EQ(utils->GetEnteredGamepadTextLength(), 3U);
        // The filler is not zero, so the final comparison proves that the zero byte was really
        // copied. Three bytes are enough for a text of three bytes: no room for a terminator is
        // asked for, while a size of 2 is refused.
        char buffer[3] = {'x', 'x', 'x'};
        EXPECT_FALSE(utils->GetEnteredGamepadTextInput(buffer, 2));
        ASSERT_TRUE(utils->GetEnteredGamepadTextInput(buffer, 3));
        EXPECT_EQ(std::string(buffer, 3), std::string("ab\0", 3));
        test_controls::failEnteredTextReads(true);
        EXPECT_FALSE(utils->GetEnteredGamepadTextInput(buffer, 3));
    }
    // The second object went away and unregistered itself.
    EXPECT_EQ(test_controls::registeredCallbacks(GamepadTextInputDismissed_t::callbackId), 1);
    // The scoped SteamEnv ended with the block, yet the API was not shut down and still delivers.
    // This is the third call for the first receiver, after the two above.
    test_controls::queueGamepadTextDismissal(false);
    SteamAPI_RunCallbacks();
    EXPECT_EQ(first.calls.size(), 3U);
    SteamAPI_UnregisterCallback(&firstCallback);
    EXPECT_FALSE(firstCallback.isRegistered());
}

TEST_F(SteamApiTest, AnObjectUnregisteredByAnEarlierReceiverIsNotCalled)
{
    const ScopedVariable present("SteamEnv", "1");
    ASSERT_TRUE(SteamAPI_Init());
    // Takes another object out of the registry from inside its own callback, that is, while the
    // delivery is under way.
    struct Unregistering {
        CallbackBase* other = nullptr;
        int calls = 0;
        void onDismissed(GamepadTextInputDismissed_t*)
        {
            ++calls;
            SteamAPI_UnregisterCallback(other);
        }
    };
    Unregistering first;
    Receiver second;
    MemberCallback<Unregistering, GamepadTextInputDismissed_t> firstCallback(&first, &Unregistering::onDismissed);
    MemberCallback<Receiver, GamepadTextInputDismissed_t> secondCallback(&second, &Receiver::onDismissed);
    // Set only now because the second callback object did not exist when the first receiver was
    // created.
    first.other = &secondCallback;
    // The order of registration matters: the first object has to be served before the second. The
    // other way round, the second would have received the dismissal before it was unregistered.
    SteamAPI_RegisterCallback(&firstCallback, GamepadTextInputDismissed_t::callbackId);
    SteamAPI_RegisterCallback(&secondCallback, GamepadTextInputDismissed_t::callbackId);

    test_controls::queueGamepadTextDismissal(false);
    SteamAPI_RunCallbacks();
    EXPECT_EQ(first.calls, 1);
    EXPECT_TRUE(second.calls.empty());
}

TEST_F(SteamApiTest, RecordsTextInputRequestsAndAnswersAsControlled)
{
    const ScopedVariable present("SteamEnv", "1");
    ASSERT_TRUE(SteamAPI_Init());
    ISteamUtils* utils = SteamUtils();
    ASSERT_NE(utils, nullptr);
    EXPECT_TRUE(utils->ShowGamepadTextInput(GamepadTextInputMode::Password, GamepadTextInputLineMode::SingleLine,
                                            "Name", 16, ""));
    test_controls::setShowGamepadTextInputResult(false);
    // A refused request is still recorded, which is why two are expected below. The null
    // description is recorded as an empty string.
    EXPECT_FALSE(utils->ShowGamepadTextInput(GamepadTextInputMode::Normal, GamepadTextInputLineMode::MultipleLines,
                                             nullptr, 0, "old"));
    const auto requests = test_controls::gamepadTextRequests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].inputMode, GamepadTextInputMode::Password);
    EXPECT_EQ(requests[0].description, "Name");
    EXPECT_EQ(requests[0].maxCharacters, 16U);
    EXPECT_EQ(requests[1].lineMode, GamepadTextInputLineMode::MultipleLines);
    EXPECT_EQ(requests[1].description, "");
    EXPECT_EQ(requests[1].existingText, "old");
    // Showing the input enters no text, not even the existing text passed along; that takes a
    // delivered dismissal with a submission.
    EXPECT_EQ(utils->GetEnteredGamepadTextLength(), 0U);
}

} // namespace
