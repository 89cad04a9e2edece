// The eleven contexts as the page sees them over a real web channel: the registrations, the init
// message with every initial value, and the page's calls and writes.

#include "launcher/frontend/tests/ContextTestSupport.h"

#include "testing/LogCapture.h"
#include "testing/launcher/EndpointOverrides.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace context_test;

// In place before anything reads the endpoints.
[[maybe_unused]] ::testing::Environment* const endpointOverrides =
    ::testing::AddGlobalTestEnvironment(new launcher_test_support::EndpointOverridesEnvironment);

QJsonValue json(const char* text)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    return document.array().at(0);
}

TEST(ContextChannel, RegistrationsNameElevenChannelsAndOnlyTheApplicationHasAnInitMethod)
{
    Contexts contexts;
    // Other children of the main window are no contexts.
    QObject other(contexts.owner.get());
    other.setObjectName(QStringLiteral("notAContext"));
    const auto registrations = orv::frontend_contexts::collectContextRegistrations(*contexts.owner);
    QStringList names;
    for (const auto& [name, registration] : registrations) {
        names.append(name);
        EXPECT_EQ(registration.channelName, name);
        if (name == "application") {
            ASSERT_TRUE(registration.initMethod.hasValue());
            EXPECT_EQ(*registration.initMethod, "finalizeSetup");
        } else {
            EXPECT_FALSE(registration.initMethod.hasValue()) << name.toStdString();
        }
    }
    EXPECT_EQ(names, (QStringList{"application", "applicationWindow", "authentication", "configuration", "game",
                                  "gamepad", "log", "metrics", "store", "system", "user"}));
    EXPECT_EQ(registrations.at("game").contextObject, contexts.game);
    EXPECT_EQ(registrations.at("user").contextObject, contexts.user);
}

TEST(ContextChannel, InitMessageCarriesEveryInitialValue)
{
    Contexts contexts;
    PageChannel page(contexts);
    ASSERT_EQ(page.initData.keys().size(), 11);

    const std::vector<std::tuple<const char*, const char*, const char*>> expected = {
        {"authentication", "accessToken", "null"},
        {"authentication", "signInState", R"("notAttempted")"},
        {"application", "version", R"("2.7.2.46")"},
        {"application", "language", R"("en-US")"},
        {"application", "isInModsMode", "false"},
        {"configuration", "remoteConfigurationHost", R"("https://config.page.test")"},
        {"configuration", "authenticationHost", R"("https://auth.page.test:8443")"},
        {"configuration", "logInHost", R"("https://login.page.test")"},
        {"configuration", "embedHost", R"("https://embed.page.test")"},
        {"configuration", "usersHost", R"("https://users.page.test")"},
        {"game", "gameId", R"("nexvalePrime")"},
        {"game", "platform", R"("steam")"},
        {"game", "characterBodyGender", R"("Male")"},
        {"game", "gameVersion", R"("1.4.2")"},
        {"game", "detectedGames", "{}"},
        {"game", "gamesWithGoodies", "[]"},
        {"game", "editions", R"(["deluxe", "standard"])"},
        {"game", "lastPlayedEditions", "{}"},
        {"game", "isOrvModsEnabled", "null"},
        {"gamepad", "connectedControllers", "[3, 5]"},
        {"system", "os", R"("windows")"},
        {"system", "osVersion", R"("win10")"},
        {"system", "nvidiaDriverVersion", "null"},
        {"system", "amdDriverVersion", "null"},
        {"system", "onlineState", R"("Unknown")"},
        {"system", "country", R"("POL")"},
        {"system", "storeRegion", R"("PL")"},
        {"user", "avatar", "null"},
        {"user", "name", "null"},
        {"user", "id", "null"},
        {"user", "email", "null"},
    };
    for (const auto& [object, property, value] : expected) {
        EXPECT_EQ(page.property(object, property), json(value)) << object << "." << property;
    }
    const QString clientId = page.property("application", "clientId").toString();
    EXPECT_TRUE(QRegExp("[0-9]{17}").exactMatch(clientId)) << clientId.toStdString();
}

TEST(ContextChannel, PageCallsReachTheContexts)
{
    Contexts contexts;
    PageChannel page(contexts);
    testing_support::LogCapture capture;
    QSignalSpy setUp(contexts.application, &orv::launcher_frontend::ApplicationContext::setUpFinished);
    QSignalSpy metrics(contexts.metrics, &orv::launcher_frontend::MetricsContext::frontendMetricsDataReceived);

    page.invoke("log", "error", {"x"});
    page.invoke("application", "finalizeSetup", {});
    page.invoke("metrics", "send", {"page_view", "2026-12-14", QJsonValue::Null});

    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_ERROR), std::vector<std::string>{"[JS] x"});
    EXPECT_EQ(capture.lines().size(), 1U) << capture.dump();
    EXPECT_EQ(setUp.count(), 1);
    ASSERT_EQ(metrics.count(), 1);
    EXPECT_EQ(metrics.at(0).at(0).toString(), "page_view");
    EXPECT_EQ(metrics.at(0).at(1).toString(), "2026-12-14");
    EXPECT_TRUE(metrics.at(0).at(2).isNull());
}

TEST(ContextChannel, PageLogTextIsKeptOnOneLine)
{
    Contexts contexts;
    PageChannel page(contexts);
    testing_support::LogCapture capture;
    page.invoke("log", "warning", {"first\nforged line"});
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"[JS] first\\nforged line"});
}

TEST(ContextChannel, PageWritesOfGameProperties)
{
    Contexts contexts;
    PageChannel page(contexts);
    QSignalSpy detected(contexts.game, &orv::launcher_frontend::GameContext::detectedGamesChanged);
    QSignalSpy goodies(contexts.game, &orv::launcher_frontend::GameContext::detectedGoodiesChanged);
    QSignalSpy mods(contexts.game, &orv::launcher_frontend::GameContext::isOrvModsEnabledChanged);

    page.write("game", "detectedGames", json(R"({"steam": ["tarnel"]})"));
    page.write("game", "gamesWithGoodies", json(R"(["morlith"])"));
    page.write("game", "gamesWithGoodies", json(R"(["morlith"])"));
    page.write("game", "isOrvModsEnabled", json("false"));

    // The page's own write of the detected games is stored but not echoed.
    EXPECT_EQ(detected.count(), 0);
    EXPECT_EQ(contexts.game->detectedGames(), (QVariantMap{{"steam", QVariantList{QStringLiteral("tarnel")}}}));
    ASSERT_EQ(goodies.count(), 1);
    EXPECT_EQ(goodies.at(0).at(0).toStringList(), QStringList{"morlith"});
    ASSERT_EQ(mods.count(), 1);
    EXPECT_EQ(mods.at(0).at(0), QVariant(false));
}

TEST(ContextChannel, SignalsReachThePageWithTheirValues)
{
    Contexts contexts;
    PageChannel page(contexts);
    const auto signalIndex = [&](const QString& object, const QString& name) {
        for (const QJsonValue& entry : page.object(object).value("signals").toArray()) {
            if (entry.toArray().at(0).toString() == name) {
                return entry.toArray().at(1).toInt();
            }
        }
        ADD_FAILURE() << name.toStdString();
        return -1;
    };
    const int finished = signalIndex("store", "openStoreFinished");
    page.transport.deliver(QJsonObject{{"type", 7}, {"object", "store"}, {"signal", finished}});
    page.transport.sent.clear();

    contexts.store->onOpenStoreFinished(false);

    ASSERT_EQ(page.transport.sent.size(), 1U);
    EXPECT_EQ(page.transport.sent[0],
              (QJsonObject{{"type", 1}, {"object", "store"}, {"signal", finished}, {"args", QJsonArray{false}}}));
}

} // namespace
