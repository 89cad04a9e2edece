// The embed page's sign-in bridge under a page that calls it without end: only a few codes reach
// the sign-in in any span of time, a code is handed over once, and refusals cost one line a burst.

#include "launcher/frontend/AuthenticationContext.h"
#include "launcher/frontend/SignInBridge.h"
#include "testing/LogCapture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using orv::launcher_frontend::AuthenticationContext;
using orv::launcher_frontend::SignInBridge;

TEST(SignInBridge, AFloodOfCallsHandsOverAFewCodesOnceEachAndLogsOneLineABurst)
{
    testing_support::LogCapture log;
    AuthenticationContext context(nullptr);
    auto now = std::chrono::steady_clock::now();
    SignInBridge bridge(context, nullptr, [&now] { return now; });
    QSignalSpy handedOver(&context, &AuthenticationContext::signInWithAuthorizationCodeRequested);

    // The same code again and again: one exchange, whose outcome no failed second one replaces.
    for (int call = 0; call < 2000; ++call) {
        bridge.signInWithAuthorizationCode(QStringLiteral("code-1"));
    }
    ASSERT_EQ(handedOver.count(), 1);
    EXPECT_EQ(handedOver.at(0).at(0).toString(), QStringLiteral("code-1"));

    // A new code each time: two more within the span make three.
    for (int call = 0; call < 2000; ++call) {
        bridge.signInWithAuthorizationCode(QStringLiteral("code-x%1").arg(call));
    }
    ASSERT_EQ(handedOver.count(), 3);
    EXPECT_EQ(handedOver.at(1).at(0).toString(), QStringLiteral("code-x0"));
    EXPECT_EQ(handedOver.at(2).at(0).toString(), QStringLiteral("code-x1"));

    // Once the span has passed, three more; each burst of refusals was one line.
    now += SignInBridge::signInSpan;
    for (int call = 0; call < 2000; ++call) {
        bridge.signInWithAuthorizationCode(QStringLiteral("code-y%1").arg(call));
    }
    EXPECT_EQ(handedOver.count(), 6);
    EXPECT_EQ(testing_support::levelTaggedLines(log),
              std::vector<std::string>({"W: Refused an authorization code from the embed page that was already handed "
                                        "over.",
                                        "W: Refused more than 3 sign-ins from the embed page within 10 seconds.",
                                        "W: Refused more than 3 sign-ins from the embed page within 10 seconds."}));
}

} // namespace
