// What the page or a service could send to hurt the contexts: deeply nested, oversized texts.

#include "launcher/frontend/tests/ContextTestSupport.h"

#include "testing/LogCapture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace context_test;
using namespace orv::launcher_frontend;

TEST(HostileInput, DeeplyNestedTextsAreRefusedWithAClearLogLine)
{
    Contexts contexts;
    testing_support::LogCapture capture;
    QSignalSpy fetched(contexts.game, &GameContext::gameRewardStatusFetched);
    QSignalSpy avatar(contexts.user, &UserContext::avatarChanged);
    const std::string nested(200000, '[');

    contexts.game->onGameRewardStatusFetched(orv::environment::tarnelGameId, QString::fromStdString(nested));
    holvex::http::SignInResult signIn;
    signIn.status = 0;
    signIn.avatar = "{\"medium\": " + nested;
    contexts.user->onSignInFinished(holvex::authentication::AuthenticationMethod::AuthorizationCode, signIn);

    EXPECT_EQ(fetched.count(), 0);
    EXPECT_EQ(avatar.count(), 0);
    std::vector<std::string> errors;
    for (const std::string& line : testing_support::linesAt(capture, Poco::Message::PRIO_ERROR)) {
        // The shared JSON parser's own line about the text is its business, not the context's.
        if (line.rfind("Reading generic JSON buffer failed.", 0) != 0) {
            errors.push_back(line);
        }
    }
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0].rfind("The game reward for 'tarnel' reply parsing failed with '", 0), 0U);
    EXPECT_EQ(errors[1].rfind("Failed to parse user avatar info: '{\"medium\": [[[", 0), 0U);
    for (const std::string& line : errors) {
        EXPECT_LT(line.size(), 4300U);
    }
}

TEST(HostileInput, OversizedPageLogTextIsCut)
{
    Contexts contexts;
    testing_support::LogCapture capture;
    contexts.log->info(QString(1 << 20, QChar('a')));
    const std::vector<std::string> lines = testing_support::linesAt(capture, Poco::Message::PRIO_INFORMATION);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "[JS] " + std::string(4096, 'a') + "... [cut: 1048576 bytes in all]");
}

} // namespace
