// The application, window, authentication and user contexts: language changes, window requests,
// the sign-in state machine and the user's values.

#include "launcher/frontend/tests/ContextTestSupport.h"

#include "testing/LogCapture.h"
#include "testing/Polling.h"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace {

using namespace context_test;
using namespace orv::launcher_frontend;
using holvex::authentication::AuthenticationMethod;
using holvex::fundamentals::language::QuvLanguage;
using testing_support::linesAt;

// Each case starts from en-US. languageChanged repeats the text as the page gave it, while the
// request carries the resolved language, so "de" is announced as "de" and requested as "de-DE". An
// unknown or empty code, or the language already selected, emits nothing and leaves the property
// alone.
TEST(ApplicationContext, SetLanguageTakesAnyCaseAndIgnoresUnknownCodes)
{
    struct Case {
        const char* code;
        const char* language;               // what the property reads afterwards
        std::vector<std::string> emissions; // languageChanged text, then the requested language's code
        std::vector<std::string> lines;     // the level-tagged log lines
    };
    const std::vector<Case> cases = {
        {"EN-us", "en-US", {}, {"D: Frontend requested to change the language to 'en-US' but it's already selected."}},
        {"de-de", "de-DE", {"de-de", "de-DE"}, {"I: Changing language from 'en-US' to 'de-DE'."}},
        {"de", "de-DE", {"de", "de-DE"}, {"I: Changing language from 'en-US' to 'de-DE'."}},
        {"xx-YY",
         "en-US",
         {},
         {"E: Failed to set language by frontend: The language code 'xx-YY' is not known."}},
        {"", "en-US", {}, {"E: Failed to set language by frontend: The language code '' is not known."}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.code);
        // Built anew for each case, because the expected log lines all name en-US as the language
        // changed from.
        Contexts contexts;
        testing_support::LogCapture capture(Poco::Message::PRIO_INFORMATION);
        std::vector<std::string> emitted;
        // Both handlers append to one list, so the order of the two signals is checked along with
        // their contents.
        QObject::connect(contexts.application, &ApplicationContext::languageChanged,
                         [&](const QString& text) { emitted.push_back(text.toStdString()); });
        QObject::connect(contexts.application, &ApplicationContext::languageChangeRequested, [&](QuvLanguage language) {
            emitted.push_back(holvex::fundamentals::language::toCode(language));
        });
        // With no settle time, the single processEvents call below is enough to bring out the log
        // line.
        contexts.application->setLanguageSettleTime(std::chrono::milliseconds(0));
        {
            testing_support::LogCapture debug;
            contexts.application->setLanguage(QString::fromUtf8(test.code));
            // A change is logged once it has settled.
            QCoreApplication::processEvents();
            std::vector<std::string> lines;
            for (const std::string& line : testing_support::levelTaggedLines(debug)) {
                // rfind with position 0 is a prefix test: only lines that begin with this text are
                // left out.
                if (line.rfind("D: Could not find language code", 0) != 0) { // the table's own lookup line
                    lines.push_back(line);
                }
            }
            // An error line carries the error's message, not its stack.
            EXPECT_EQ(lines, test.lines) << debug.dump();
        }
        EXPECT_EQ(emitted, test.emissions);
        EXPECT_EQ(contexts.application->language(), test.language);
    }
}

// The codes repeat every four calls, so each call differs from the one before and counts as a
// change. The last index is 999, and 999 % 4 is 3, which makes it-IT the final language. The log
// line spans the whole run, from the language before the first change to the one after the last.
TEST(ApplicationContext, AFloodOfLanguageChangesIsEmittedAtOnceAndLoggedOnceItSettles)
{
    const char* const codes[] = {"de-DE", "fr-FR", "pl-PL", "it-IT"};
    Contexts contexts;
    contexts.application->setLanguageSettleTime(std::chrono::milliseconds(20));
    testing_support::LogCapture capture(Poco::Message::PRIO_INFORMATION);
    QSignalSpy requested(contexts.application, &ApplicationContext::languageChangeRequested);
    QSignalSpy changed(contexts.application, &ApplicationContext::languageChanged);
    // The loop never returns to the event loop, so the settle timer cannot fire in it, however
    // long the thousand calls take.
    for (int change = 0; change < 1000; ++change) {
        contexts.application->setLanguage(QString::fromLatin1(codes[change % 4]));
    }
    // The page and the settings hear of every change at once; the log waits.
    EXPECT_EQ(requested.count(), 1000);
    EXPECT_EQ(changed.count(), 1000);
    EXPECT_EQ(contexts.application->language(), "it-IT");
    EXPECT_TRUE(testing_support::levelTaggedLines(capture).empty()) << capture.dump();
    // The wait step has to run the event loop, as qWait does; a plain sleep would keep the timer
    // from firing.
    ASSERT_TRUE(testing_support::pollUntil([&] { return !testing_support::levelTaggedLines(capture).empty(); },
                                           [] { QTest::qWait(5); }));
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              std::vector<std::string>{"I: Changing language from 'en-US' to 'it-IT'."});

    // A run that comes back where it started is no change; one that has not settled when the
    // context goes is logged then.
    contexts.application->setLanguage(QStringLiteral("de"));
    contexts.application->setLanguage(QStringLiteral("IT-it"));
    contexts.application->setLanguage(QStringLiteral("pl-PL"));
    contexts.application->setLanguage(QStringLiteral("it-IT"));
    // The spy finds the settle timer as a child of the context. Waiting for its timeout proves
    // that the round trip has settled without a line, rather than merely not been logged yet.
    QSignalSpy settled(contexts.application->findChild<QTimer*>(), &QTimer::timeout);
    ASSERT_TRUE(settled.wait(10000));
    contexts.application->setLanguage(QStringLiteral("ja-JP"));
    // Destroys the contexts while the change to ja-JP is still unsettled, which must bring out its
    // line. The pointers in contexts must not be used after this.
    contexts.owner.reset();
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              std::vector<std::string>({"I: Changing language from 'en-US' to 'it-IT'.",
                                        "I: Changing language from 'it-IT' to 'ja-JP'."}));
}

// Zero and negative lengths ask for 255; positive ones pass unchanged, even above 255. The
// smallest int is included because a bare conversion to unsigned would turn it into 2147483648.
TEST(ApplicationWindowContext, VirtualKeyboardMaximumLengths)
{
    Contexts contexts;
    QSignalSpy requests(contexts.applicationWindow, &ApplicationWindowContext::virtualKeyboardRequested);
    const std::vector<std::pair<int, unsigned>> cases
        = {{0, 255}, {-5, 255},  {std::numeric_limits<int>::min(), 255},
           {1, 1},   {300, 300}, {std::numeric_limits<int>::max(), 2147483647U}};
    for (const auto& [given, asked] : cases) {
        contexts.applicationWindow->showVirtualKeyboard(QStringLiteral("password"), given, true);
        // Fatal on a mismatch, since takeFirst needs an entry. Taking the entry also empties the
        // spy, so the count is 1 again in the next round.
        ASSERT_EQ(requests.count(), 1) << given;
        const QList<QVariant> arguments = requests.takeFirst();
        EXPECT_EQ(arguments.at(0).toString(), "password");
        EXPECT_EQ(arguments.at(1).toUInt(), asked) << given;
        EXPECT_EQ(arguments.at(2).toBool(), true);
    }
}

// Positions are held to 0 through 16384, region extents to the same range, and window sizes to 1
// through 16384, so a requested window never has an empty side.
TEST(ApplicationWindowContext, PageNumbersAreHeldInsideTheLargestPage)
{
    ApplicationWindowContext window(nullptr);
    testing_support::LogCapture log;
    QSignalSpy draggable(&window, &ApplicationWindowContext::addingDraggableRegionRequested);
    QSignalSpy resized(&window, &ApplicationWindowContext::resizeWindow);
    constexpr int largest = ApplicationWindowContext::largestPageExtent;
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int
    // literal. In that case each of the four numbers is out of range, and each is held on its own.
    const std::vector<std::pair<std::array<int, 4>, QRect>> regions{
        {{10, 20, 30, 40}, QRect(10, 20, 30, 40)},
        {{2147483647, 0, 10, 10}, QRect(largest, 0, 10, 10)},
        {{-2147483647 - 1, -5, 2147483647, 2147483647}, QRect(0, 0, largest, largest)},
        {{0, 0, -10, 5}, QRect(0, 0, 0, 5)},
    };
    for (const auto& [given, expected] : regions) {
        window.addDraggableRegion(given[0], given[1], given[2], given[3]);
    }
    ASSERT_EQ(draggable.count(), 4);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const QRect region = draggable.at(static_cast<int>(i)).at(0).toRect();
        EXPECT_EQ(region, regions[i].second) << i;
        // QRect computes right as left + width - 1, so an empty region has right equal to left -
        // 1. Anything smaller would mean a negative width or a sum that wrapped.
        EXPECT_GE(region.right(), region.left() - 1) << i;
    }
    const std::vector<std::pair<std::pair<int, int>, QSize>> sizes{
        {{1280, 720}, QSize(1280, 720)},
        {{-727379968, 5}, QSize(1, 5)},
        {{2147483647, 0}, QSize(largest, 1)},
    };
    for (const auto& [given, expected] : sizes) {
        window.resize(given.first, given.second);
    }
    ASSERT_EQ(resized.count(), 3);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(resized.at(static_cast<int>(i)).at(0).toSize(), sizes[i].second) << i;
    }
    // One line for each request that was changed, not for each number: the last three regions and
    // the last two sizes make five.
    EXPECT_EQ(log.count("was held to"), 5U) << log.dump();
    EXPECT_TRUE(log.contains("The page's region at (2147483647, 0) of size (10 x 10) was held to (16384, 0) of size "
                             "(10 x 10).")) << log.dump();
}

TEST(ApplicationWindowContext, RegionsSizesAndKeyboardInput)
{
    Contexts contexts;
    ApplicationWindowContext& window = *contexts.applicationWindow;
    QSignalSpy draggable(&window, &ApplicationWindowContext::addingDraggableRegionRequested);
    QSignalSpy nonDraggable(&window, &ApplicationWindowContext::addingNonDraggableRegionRequested);
    QSignalSpy resized(&window, &ApplicationWindowContext::resizeWindow);
    QSignalSpy input(&window, &ApplicationWindowContext::virtualKeyboardInputFinished);

    window.addDraggableRegion(10, 20, 30, 40);
    // The left edge moves from -1 to 0 but the width stays 5: the region is shifted, not trimmed.
    window.addNonDraggableRegion(-1, 0, 5, 6);
    window.resize(1280, 720);
    // The literal is split because a hex escape takes every hex digit that follows: joined, \x9F
    // and e would be read as one escape too large for a char. The bytes are UTF-8, as the
    // comparison with fromUtf8 below requires.
    window.onVirtualKeyboardInputFinished(std::string("Gr\xC3\xBC\xC3\x9F"
                                                      "e"));
    // The empty argument must be announced as a null QVariant, which a listener can tell from
    // entered text.
    window.onVirtualKeyboardInputFinished({});

    ASSERT_EQ(draggable.count(), 1);
    EXPECT_EQ(draggable.at(0).at(0).toRect(), QRect(QPoint(10, 20), QSize(30, 40)));
    ASSERT_EQ(nonDraggable.count(), 1);
    EXPECT_EQ(nonDraggable.at(0).at(0).toRect(), QRect(0, 0, 5, 6));
    ASSERT_EQ(resized.count(), 1);
    EXPECT_EQ(resized.at(0).at(0).toSize(), QSize(1280, 720));
    ASSERT_EQ(input.count(), 2);
    EXPECT_EQ(input.at(0).at(0), QVariant(QString::fromUtf8("Grüße")));
    EXPECT_TRUE(input.at(1).at(0).isNull());
}

// Writes token and state changes into one list, so the tests can check the order between the two
// signals as well as their values. A null token is recorded as "token null". auth is initialized
// from contexts and therefore has to be declared after it.
class AuthenticationContextTest : public ::testing::Test {
protected:
    AuthenticationContextTest()
    {
        QObject::connect(auth, &AuthenticationContext::accessTokenChanged, [this](const QVariant& token) {
            events.push_back("token " + (token.isNull() ? std::string("null") : token.toString().toStdString()));
        });
        QObject::connect(auth, &AuthenticationContext::signInStateChanged,
                         [this](const QString& state) { events.push_back("state " + state.toStdString()); });
    }

    // Status 0 marks success; the tests make a failure by setting another status on such a result.
    static holvex::http::SignInResult success(const std::string& token)
    {
        holvex::http::SignInResult result;
        result.status = 0;
        result.accessToken = token;
        return result;
    }

    Contexts contexts;
    AuthenticationContext* auth = contexts.authentication;
    std::vector<std::string> events;
};

// On sign-in the token is announced before "succeeded", so a listener waiting for that state has
// already been given the token. On sign-out "signedOut" comes before the null token. The second
// start emits nothing because the state is already inProgress.
TEST_F(AuthenticationContextTest, SuccessfulSignInEmitsTheTokenFirstAndSignOutTheStateFirst)
{
    testing_support::LogCapture capture;
    auth->onSignInStarted();
    auth->onSignInStarted();
    auth->onSignInFinished(AuthenticationMethod::AuthorizationCode, success("token-1"));
    auth->onSignOutFinished();

    EXPECT_EQ(events,
              (std::vector<std::string>{"state inProgress", "token token-1", "state succeeded", "state signedOut",
                                        "token null"}));
    EXPECT_EQ(auth->signInState(), "signedOut");
    EXPECT_TRUE(auth->accessToken().isNull());
    // The token's value must stay out of the log at each level captured.
    EXPECT_FALSE(capture.contains("token-1")) << capture.dump();
}

// Refresh token and current user share one failure state; the authorization code has its own.
TEST_F(AuthenticationContextTest, FailedSignInSetsTheFailureByMethodAndKeepsTheToken)
{
    const std::vector<std::pair<AuthenticationMethod, std::string>> cases = {
        {AuthenticationMethod::RefreshToken, "refreshTokenFailed"},
        {AuthenticationMethod::AuthorizationCode, "authorizationCodeFailed"},
        {AuthenticationMethod::CurrentUser, "refreshTokenFailed"},
    };
    // Needs no preceding start: a finished sign-in is accepted from the initial state too. It
    // gives the context a token for the failures below to leave alone.
    auth->onSignInFinished(AuthenticationMethod::RefreshToken, success("kept"));
    for (const auto& [method, state] : cases) {
        auth->onSignInStarted();
        // Drops the inProgress event of the start, leaving only what the failure emits.
        events.clear();
        // The failed result carries a token of its own, which shows that the status decides and
        // not the presence of a token.
        holvex::http::SignInResult failure = success("other");
        failure.status = 1;
        auth->onSignInFinished(method, failure);
        EXPECT_EQ(events, std::vector<std::string>{"state " + state});
        EXPECT_EQ(auth->accessToken(), QVariant(QStringLiteral("kept")));
    }
}

// Neither a method outside the known values nor a refresh with a nonzero status may emit anything,
// move the state out of inProgress or set a token, though the failed refresh carries one.
TEST_F(AuthenticationContextTest, UnknownMethodAndFailedRefreshChangeNothing)
{
    auth->onSignInStarted();
    events.clear();
    holvex::http::SignInResult failure;
    auth->onSignInFinished(static_cast<AuthenticationMethod>(7), failure);
    holvex::http::RefreshAccessTokenResult refresh;
    refresh.status = 4;
    refresh.accessToken = "ignored";
    auth->onAccessTokenRefreshed(refresh);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(auth->signInState(), "inProgress");
    EXPECT_TRUE(auth->accessToken().isNull());

    refresh.status = 0;
    refresh.accessToken = "fresh";
    auth->onAccessTokenRefreshed(refresh);
    // The same token a second time is no change, so the list below holds one event. It holds no
    // state event either: a refresh leaves the sign-in state alone.
    auth->onAccessTokenRefreshed(refresh);
    EXPECT_EQ(events, std::vector<std::string>{"token fresh"});
}

// The space, & and = in the code would reveal encoding or trimming on the way. A request alone
// does not move the state, which stays notAttempted until the sign-in is reported as started.
TEST_F(AuthenticationContextTest, PageRequestsPassTheCodeUnchangedAndLogNothing)
{
    testing_support::LogCapture capture;
    QSignalSpy signIn(auth, &AuthenticationContext::signInWithAuthorizationCodeRequested);
    QSignalSpy signOut(auth, &AuthenticationContext::signOutRequested);
    auth->signInWithAuthorizationCode(QStringLiteral("code-with spaces&="));
    auth->signOut();
    ASSERT_EQ(signIn.count(), 1);
    EXPECT_EQ(signIn.at(0).at(0).toString(), "code-with spaces&=");
    EXPECT_EQ(signOut.count(), 1);
    EXPECT_EQ(auth->signInState(), "notAttempted");
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();

    // A page write of the state is taken as it is, and only a change is announced.
    EXPECT_TRUE(auth->setProperty("signInState", QStringLiteral("anything")));
    EXPECT_TRUE(auth->setProperty("signInState", QStringLiteral("anything")));
    EXPECT_EQ(events, std::vector<std::string>{"state anything"});
}

// Each code the frontend hands over costs a request to the token service, and each sign-out the
// removal of the stored credentials (a line when there are none), and a script can call without
// end: a few of each go through in any span of time, and a burst of refusals is one line.
TEST(AuthenticationContext, AFloodOfSignInsOrSignOutsHasAFewGoThroughAndLogsOneLineABurst)
{
    struct Case {
        // Also part of the expected log text below, so it has to match the context's wording.
        const char* name;
        std::function<void(AuthenticationContext&, int)> call;
        bool handsOverCodes;
        std::size_t limit;
        std::chrono::milliseconds span;
    };
    using Context = AuthenticationContext;
    const std::vector<Case> cases{
        {"sign-ins",
         [](Context& context, int call) { context.signInWithAuthorizationCode(QStringLiteral("code-%1").arg(call)); },
         true, Context::signInLimit, Context::signInSpan},
        {"sign-outs", [](Context& context, int) { context.signOut(); }, false, Context::signOutLimit,
         Context::signOutSpan},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        testing_support::LogCapture log;
        // The context reads this variable as its clock. It stands still during each loop, so all
        // 2000 calls fall into one instant however slowly the test runs.
        auto now = std::chrono::steady_clock::now();
        AuthenticationContext context(nullptr, [&now] { return now; });
        QSignalSpy codes(&context, &AuthenticationContext::signInWithAuthorizationCodeRequested);
        QSignalSpy signOuts(&context, &AuthenticationContext::signOutRequested);
        QSignalSpy& requested = entry.handsOverCodes ? codes : signOuts;
        for (int call = 0; call < 2000; ++call) {
            entry.call(context, call);
        }
        ASSERT_EQ(requested.count(), static_cast<int>(entry.limit));
        // Advancing by exactly one span must free every slot, so a second full batch goes through.
        now += entry.span;
        for (int call = 2000; call < 4000; ++call) {
            entry.call(context, call);
        }
        ASSERT_EQ(requested.count(), 2 * static_cast<int>(entry.limit));
        // Holds only if the other signal was never emitted, since requested is one of the two
        // spies.
        EXPECT_EQ(codes.count() + signOuts.count(), requested.count());
        if (entry.handsOverCodes) {
            // Calls 0, 1 and 2 use up the limit of three. Calls 3 to 1999 are refused and not
            // queued, so the fourth code handed over is that of call 2000, the first after the
            // clock moved.
            EXPECT_EQ(codes.at(2).at(0).toString(), QStringLiteral("code-2"));
            EXPECT_EQ(codes.at(3).at(0).toString(), QStringLiteral("code-2000"));
        }
        const std::string refused =
            "W: Refused to open more than 3 " + std::string(entry.name) + " within 10 seconds.";
        // One line for each of the two bursts, although 1997 calls were refused in each.
        EXPECT_EQ(testing_support::levelTaggedLines(log), std::vector<std::string>({refused, refused}));
    }
}

// A successful result with fixed values, where only the avatar text varies. The id is the largest
// its type holds, so a signed or floating-point step on its way would show, and the token is a
// recognisable text that a test can look for in the log.
holvex::http::SignInResult userSignIn(const std::string& avatar)
{
    holvex::http::SignInResult result;
    result.status = 0;
    result.accessToken = "secret-token";
    result.username = "Ren\xC3\xA9";
    result.userId = std::numeric_limits<holvex::fundamentals::UserIdType>::max();
    result.avatar = avatar;
    result.email = "rene@example.test";
    return result;
}

// The avatar text must be a JSON object with both "medium" and "medium_2x"; further fields are
// ignored. An array is valid JSON but is reported like text that does not parse, while an object
// lacking a field gets a message naming the first one missing. In the messages an object is
// written back without spaces and a line break appears as \n.
TEST(UserContext, AvatarTextsAndTheOtherValues)
{
    struct Case {
        const char* avatar;
        QVariant expected;
        const char* error; // the error line, or empty
    };
    const QVariant both = QJsonObject{{"avatar1x", "https://a.test/m.png"}, {"avatar2x", "https://a.test/m2.png"}};
    const std::vector<Case> cases = {
        {R"({"medium": "https://a.test/m.png", "medium_2x": "https://a.test/m2.png", "small": "x"})", both, ""},
        {"{}", QVariant(),
         "E: Failed to extract user avatar: Failed to locate JSON field 'medium'. User avatar: {}"},
        {R"({"medium": "https://a.test/m.png"})", QVariant(),
         "E: Failed to extract user avatar: Failed to locate JSON field 'medium_2x'. User avatar: "
         "{\"medium\":\"https://a.test/m.png\"}"},
        {"not json\n", QVariant(), "E: Failed to parse user avatar info: 'not json\\n'."},
        {"[1, 2]", QVariant(), "E: Failed to parse user avatar info: '[1, 2]'."},
        {"", QVariant(), "E: Failed to parse user avatar info: ''."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.avatar);
        Contexts contexts;
        testing_support::LogCapture capture;
        QSignalSpy avatar(contexts.user, &UserContext::avatarChanged);
        QSignalSpy id(contexts.user, &UserContext::idChanged);
        contexts.user->onSignInFinished(AuthenticationMethod::CurrentUser, userSignIn(test.avatar));

        EXPECT_EQ(contexts.user->avatar(), test.expected);
        // A failed avatar leaves the value null as it was, and no change is announced.
        EXPECT_EQ(avatar.count(), test.expected.isNull() ? 0 : 1);
        // The shared JSON parser writes a line of its own about text that is not JSON.
        std::vector<std::string> lines;
        for (const std::string& line : testing_support::levelTaggedLines(capture)) {
            if (line.rfind("E: Failed", 0) == 0) {
                lines.push_back(line);
            }
        }
        if (*test.error == '\0') {
            EXPECT_TRUE(lines.empty()) << capture.dump();
        } else {
            ASSERT_EQ(lines.size(), 1U) << capture.dump();
            EXPECT_EQ(lines[0], test.error);
        }
        // Checked for each case: an unusable avatar must not keep the name, id and email from
        // being set.
        EXPECT_EQ(contexts.user->name(), QVariant(QString::fromUtf8("René")));
        // The id is exposed as text, which keeps all twenty digits; a JavaScript number is exact
        // only up to 2^53.
        EXPECT_EQ(contexts.user->id(), QVariant(QStringLiteral("18446744073709551615")));
        EXPECT_EQ(id.count(), 1);
        EXPECT_EQ(contexts.user->email(), QVariant(QStringLiteral("rene@example.test")));
        EXPECT_FALSE(capture.contains("secret-token"));
    }
}

TEST(UserContext, FailedSignInKeepsTheUserAndSignOutClearsInOrder)
{
    Contexts contexts;
    UserContext& user = *contexts.user;
    // Signed in before the handlers are connected, so the list below starts empty.
    user.onSignInFinished(AuthenticationMethod::RefreshToken, userSignIn(R"({"medium": "m", "medium_2x": "m2"})"));
    std::vector<std::string> events;
    // The four signals share one signature and so one pointer type, which lets a single loop
    // connect them and the handler tell them apart by comparing pointers.
    for (auto signal : {&UserContext::avatarChanged, &UserContext::nameChanged, &UserContext::idChanged,
                        &UserContext::emailChanged}) {
        QObject::connect(&user, signal, [&events, signal](const QVariant& value) {
            const char* name = signal == &UserContext::avatarChanged ? "avatar"
                : signal == &UserContext::nameChanged                ? "name"
                : signal == &UserContext::idChanged                  ? "id"
                                                                     : "email";
            events.push_back(std::string(name) + (value.isNull() ? " null" : " set"));
        });
    }
    // Differs from the signed-in user in avatar and name, so taking over either value would show
    // up as an event.
    holvex::http::SignInResult failure = userSignIn("{}");
    failure.status = 1;
    failure.username = "someone else";
    user.onSignInFinished(AuthenticationMethod::AuthorizationCode, failure);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(user.name(), QVariant(QString::fromUtf8("René")));

    user.onSignOutFinished();
    // The values are already null, so a second sign-out adds nothing to the four events.
    user.onSignOutFinished();
    EXPECT_EQ(events, (std::vector<std::string>{"avatar null", "name null", "id null", "email null"}));
}

} // namespace
