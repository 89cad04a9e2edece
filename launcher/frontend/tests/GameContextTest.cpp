// The game context: its fixed values, the native updates with their emitting rules, the page's
// requests and the reward replies.

#include "launcher/frontend/tests/ContextTestSupport.h"

#include "testing/LogCapture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace context_test;
using namespace orv::launcher_frontend;
using orv::configuration::EditionName;
using orv::environment::OrvGameId;
using orv::game_handling::GameData;

// Each case builds its own contexts from the default values with only the save, version and
// editions replaced. The body gender has three outcomes: an invalid QVariant without a save, the
// text "<NULL>" when the save lacks that field, and the gender's name otherwise.
TEST(GameContext, FixedValuesAsThePageReadsThem)
{
    struct Case {
        const char* name;
        holvex::fundamentals::Optional<GameData> save;
        QVariant gender;
    };
    // Only the brain gender is set here, so a getter that read the wrong field would answer
    // "Female" instead of "<NULL>".
    GameData noBody;
    noBody.brainGender = GameData::Gender::Female;
    GameData female;
    female.bodyGender = GameData::Gender::Female;
    const std::vector<Case> cases = {
        {"no save", {}, QVariant()},
        {"save without body gender", noBody, QVariant(QStringLiteral("<NULL>"))},
        {"female body", female, QVariant(QStringLiteral("Female"))},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        InitialGameValues values = defaultGameValues();
        values.gameData = test.save;
        values.gameVersion = {};
        // The editions go in as b, Z, a and must come out as Z, a, b. That is plain character
        // order, where capitals precede small letters; an order that ignored case would give a, b,
        // Z.
        values.editions
            = {EditionName(QStringLiteral("b")), EditionName(QStringLiteral("Z")), EditionName(QStringLiteral("a"))};
        Contexts contexts(std::move(values));
        EXPECT_EQ(contexts.game->characterBodyGender(), test.gender);
        EXPECT_TRUE(contexts.game->gameVersion().isNull());
        EXPECT_EQ(contexts.game->editions(), (QStringList{"Z", "a", "b"}));
    }
}

// Detections are announced even when nothing changed, unlike the last played editions further
// down, so repeated identical updates must each give a signal.
TEST(GameContext, DetectionsAndGoodiesEmitOnEveryUpdate)
{
    Contexts contexts;
    GameContext& game = *contexts.game;
    // Created after the contexts, so lines logged while they are built do not count towards the
    // exact list below.
    testing_support::LogCapture capture;
    QSignalSpy detected(&game, &GameContext::detectedGamesChanged);
    QSignalSpy goodies(&game, &GameContext::detectedGoodiesChanged);
    // The Steam games are handed in as tarnel, morlith and expected sorted. Epic has no games, yet
    // its key must survive with an empty list rather than disappear.
    const DetectedGamesByPlatform games
        = {{holvex::fundamentals::SteamPlatform, {orv::environment::tarnelGameId, orv::environment::morlithGameId}},
           {holvex::fundamentals::EpicPlatform, {}}};

    game.onGamesDetected(games);
    game.onGamesDetected(games);
    game.onGoodiesDetected({orv::environment::tarnelGameId});
    game.onGoodiesDetected({});
    game.onGoodiesDetected({});

    const QVariantMap expected = {{"epic", QStringList{}}, {"steam", QStringList{"morlith", "tarnel"}}};
    ASSERT_EQ(detected.count(), 2);
    EXPECT_EQ(detected.at(1).at(0).toMap(), expected);
    EXPECT_EQ(game.detectedGames(), expected);
    // The whole debug list is compared, so it also shows that the three goodies updates log
    // nothing at this level. An empty platform still gets its line, with [''] for the list, and
    // epic precedes steam in both rounds.
    EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_DEBUG),
              (std::vector<std::string>{"Games detected for platform 'epic': [''].",
                                        "Games detected for platform 'steam': ['morlith', 'tarnel'].",
                                        "Games detected for platform 'epic': [''].",
                                        "Games detected for platform 'steam': ['morlith', 'tarnel']."}));
    // Three calls give three signals, although the last two carry the same empty list.
    ASSERT_EQ(goodies.count(), 3);
    EXPECT_EQ(goodies.at(0).at(0).toStringList(), QStringList{"tarnel"});
    EXPECT_EQ(goodies.at(2).at(0).toStringList(), QStringList{});
    EXPECT_EQ(game.gamesWithGoodies(), QStringList{});
}

// The second, equal map must stay silent. The empty map at the end differs from the stored one, so
// it counts as a change and brings the total to two.
TEST(GameContext, LastPlayedEditionsEmitOnlyOnChange)
{
    Contexts contexts;
    QSignalSpy changed(contexts.game, &GameContext::lastPlayedEditionsChanged);
    const LastPlayedEditionsByGame editions = {{orv::environment::tarnelGameId, EditionName(QStringLiteral("deluxe"))}};
    contexts.game->onLastPlayedEditionsChanged(editions);
    contexts.game->onLastPlayedEditionsChanged(editions);
    ASSERT_EQ(changed.count(), 1);
    using EditionsByGameText = QMap<QString, QString>;
    // The alias is needed because the comma in QMap<QString, QString> would split the macro's
    // arguments. The braced expected map is in parentheses for the same reason.
    EXPECT_EQ(changed.at(0).at(0).value<EditionsByGameText>(), (EditionsByGameText{{"tarnel", "deluxe"}}));
    contexts.game->onLastPlayedEditionsChanged({});
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(contexts.game->lastPlayedEditions().isEmpty());
}

// The page's setter and the application's update change the same property, but only the setter
// also sends a request. The test pins down which calls emit what, and in which order.
TEST(GameContext, ModsSwitchFromThePageAndFromTheApplication)
{
    Contexts contexts;
    GameContext& game = *contexts.game;
    // Both signals write into one list because their relative order matters; two separate spies
    // could not show it.
    std::vector<std::string> events;
    QObject::connect(&game, &GameContext::isOrvModsEnabledChanged, [&](const QVariant& value) {
        // A null value would turn into an empty string, so it is spelled out to keep the unknown
        // state visible in the comparison.
        events.push_back("property " + (value.isNull() ? std::string("null") : value.toString().toStdString()));
    });
    QObject::connect(&game, &GameContext::modsEnabledChangeRequested,
                     [&](bool enabled) { events.push_back(enabled ? "request true" : "request false"); });

    // Traced: the empty update matches the starting state and is silent. The first set gives
    // "property true" and then "request true"; the second repeats only the request. The
    // application's true is already in place and silent, while false and then empty each change
    // the property without a request.
    game.onModsEnabledChanged({});
    game.setOrvModsEnabled(true);
    game.setOrvModsEnabled(true);
    game.onModsEnabledChanged(true);
    game.onModsEnabledChanged(false);
    game.onModsEnabledChanged({});

    EXPECT_EQ(
        events,
        (std::vector<std::string>{"property true", "request true", "request true", "property false", "property null"}));
}

// Covers both launch paths from the page and the failure report from the application, including a
// platform text that cannot be converted.
TEST(GameContext, LaunchRequests)
{
    Contexts contexts;
    GameContext& game = *contexts.game;
    testing_support::LogCapture capture;
    std::vector<std::string> requests;
    QObject::connect(&game, &GameContext::launchNonInitialGameRequested,
                     [&](const holvex::fundamentals::SupportedPlatform& platform, const OrvGameId& id) {
                         requests.push_back(platform.toString() + " " + id.toStdString());
                     });
    QSignalSpy initial(&game, &GameContext::launchInitialGameRequested);
    QSignalSpy failed(&game, &GameContext::launchFailed);

    // The edition is passed on unchecked: a name the context does not list still produces the
    // request.
    game.launchInitialGame(QStringLiteral("unknown edition"));
    game.launchNonInitialGame(QStringLiteral("epic"), QStringLiteral("morlith"));
    // The empty platform cannot become a SupportedPlatform. The call still logs its request line,
    // then an error carrying the conversion's message, and emits nothing, so "epic morlith" stays
    // the only request.
    game.launchNonInitialGame(QString(), QStringLiteral("tarnel"));
    game.onLaunchFailed(holvex::fundamentals::OriginPlatform, orv::environment::tarnelGameId);

    ASSERT_EQ(initial.count(), 1);
    EXPECT_EQ(initial.at(0).at(0).value<EditionName>(), EditionName(QStringLiteral("unknown edition")));
    EXPECT_EQ(requests, std::vector<std::string>{"epic morlith"});
    // Four calls but three lines: the initial launch and the failure report add none, and the
    // refused launch adds two.
    const std::vector<std::string> lines = testing_support::levelTaggedLines(capture);
    ASSERT_EQ(lines.size(), 3U) << capture.dump();
    EXPECT_EQ(lines[0], "I: Requested to launch 'morlith' on the 'epic' platform instead.");
    EXPECT_EQ(lines[1], "I: Requested to launch 'tarnel' on the '' platform instead.");
    EXPECT_EQ(lines[2], "E: Failed to prepare the requested game, tarnel, for launching. Supported platform value "
                        "cannot be empty");
    ASSERT_EQ(failed.count(), 1);
    // The page gets plain texts here, not the native platform and id types.
    EXPECT_EQ(failed.at(0), (QList<QVariant>{QStringLiteral("origin"), QStringLiteral("tarnel")}));
}

// An absent reply and an empty one are different things: the absent one reaches the page as JSON
// null without an error, while the empty text fails to parse at offset 0 and is not forwarded.
TEST(GameContext, RewardReplies)
{
    struct Case {
        holvex::fundamentals::Optional<QString> reply;
        bool forwarded;
        // Written in compact form with sorted keys, as QJsonObject stores them, so "items"
        // precedes "unlocked" although the reply had them the other way round.
        const char* json; // what the page receives
        const char* error;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("[]"), true, "[]", ""},
        {QStringLiteral(R"({"unlocked": true, "items": [1]})"), true, R"({"items":[1],"unlocked":true})", ""},
        {{}, true, "null", ""},
        {QStringLiteral("not json"), false, "",
         "The game reward for 'tarnel' reply parsing failed with '5' at offset 1. Reply: 'not json'"},
        {QString(), false, "", "The game reward for 'tarnel' reply parsing failed with '5' at offset 0. Reply: ''"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.reply ? test.reply->toStdString() : "no reply");
        Contexts contexts;
        testing_support::LogCapture capture;
        QSignalSpy fetched(contexts.game, &GameContext::gameRewardStatusFetched);
        contexts.game->onGameRewardStatusFetched(orv::environment::tarnelGameId, test.reply);
        if (test.forwarded) {
            ASSERT_EQ(fetched.count(), 1);
            EXPECT_EQ(fetched.at(0).at(0).toString(), "tarnel");
            // The value is wrapped in an array because a QJsonDocument takes only an array or
            // object at its top. The null case is therefore compared as "[null]".
            const QJsonValue value = QJsonValue::fromVariant(fetched.at(0).at(1));
            EXPECT_EQ(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact),
                      QByteArray("[") + test.json + "]");
            EXPECT_TRUE(capture.lines().empty()) << capture.dump();
        } else {
            // A reply that does not parse leaves the page without any signal; the error line is
            // the only trace of it.
            EXPECT_EQ(fetched.count(), 0);
            EXPECT_EQ(testing_support::linesAt(capture, Poco::Message::PRIO_ERROR),
                      std::vector<std::string>{test.error});
        }
    }
}

// Opening the goodies directory and aborting the deploy are each logged, opening the error log is
// not, hence three signals and two lines.
TEST(GameContext, GoodiesAndModToolRequests)
{
    Contexts contexts;
    GameContext& game = *contexts.game;
    testing_support::LogCapture capture;
    QSignalSpy goodies(&game, &GameContext::openGoodiesDirectoryRequested);
    QSignalSpy abort(&game, &GameContext::modsDeployAbortRequested);
    QSignalSpy errorLog(&game, &GameContext::openModsErrorLogRequested);
    game.openGoodiesDirectory(QStringLiteral("morlith"));
    game.abortOrvModDeploy();
    game.openOrvModsErrorLog();
    ASSERT_EQ(goodies.count(), 1);
    EXPECT_EQ(goodies.at(0).at(0).value<OrvGameId>(), orv::environment::morlithGameId);
    EXPECT_EQ(abort.count(), 1);
    EXPECT_EQ(errorLog.count(), 1);
    EXPECT_EQ(testing_support::levelTaggedLines(capture),
              (std::vector<std::string>{"I: Requested to open goodies directory for 'morlith'.",
                                        "I: Requested to abort ORVmod deploy."}));
}

} // namespace
