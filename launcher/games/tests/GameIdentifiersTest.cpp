// launcher/games/GameIdentifiers.h and GameData.h: the games' identifiers and shared values.

#include "launcher/games/GameData.h"
#include "foundation/SupportedPlatform.h"
#include "launcher/games/GameIdentifiers.h"
#include "launcher/games/GameMetaTypes.h"

#include <QMetaType>
#include <QSet>
#include <QVariant>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orv::configuration::EditionName;
using orv::environment::OrvGameId;
using orv::game_handling::GameData;

TEST(GameIdentifiers, TheFourGamesAndTextValuesComparedOrderedAndWrittenByTheirText)
{
    EXPECT_EQ(orv::environment::nexvalePrimeGameId.toQString(), "nexvalePrime");
    EXPECT_EQ(orv::environment::tarnelGameId.toQString(), "tarnel");
    EXPECT_EQ(orv::environment::tarnelEmberholdGameId.toQString(), "tarnelEmberhold");
    EXPECT_EQ(orv::environment::morlithGameId.toQString(), "morlith");

    // Built without checks: any text, the empty one included.
    EXPECT_EQ(OrvGameId(QString()).toQString(), QString());
    EXPECT_EQ(OrvGameId("tarnel"), orv::environment::tarnelGameId);
    EXPECT_NE(OrvGameId("Tarnel"), orv::environment::tarnelGameId);

    const std::set<EditionName> editions{EditionName("standard"), EditionName("Deluxe"), EditionName("deluxe")};
    std::vector<std::string> ordered;
    for (const auto& edition : editions) {
        ordered.push_back(fmt::format("[{:>8}]", edition));
    }
    EXPECT_EQ(ordered, (std::vector<std::string>{"[  Deluxe]", "[  deluxe]", "[standard]"}));
    EXPECT_EQ(QSet<OrvGameId>({OrvGameId("morlith"), orv::environment::morlithGameId}).size(), 1);
    EXPECT_EQ(fmt::format("{}", holvex::fundamentals::Optional<EditionName>(EditionName(QString::fromUtf8("\xC3\xA9")))),
              "\xC3\xA9");
}

TEST(GameIdentifiers, ALineBreakInAnIdentifierNeverStartsALineOfItsOwn)
{
    // Pages and configuration files name games, editions and platforms; a log line or an error
    // text that quotes one stays one line.
    EXPECT_EQ(fmt::format("'{}'", OrvGameId(QStringLiteral("tarnel\n[Fatal] forged"))), "'tarnel\\n[Fatal] forged'");
    EXPECT_EQ(fmt::format("'{}'", EditionName(QStringLiteral("default\r\nx"))), "'default\\r\\nx'");
    EXPECT_EQ(fmt::format("'{}'", holvex::fundamentals::SupportedPlatform("steam\n")), "'steam\\n'");
}

TEST(GameIdentifiers, TheSharedValuesTravelAsRegisteredMetaTypesUnderTheirFullNames)
{
    orv::game_handling::registerGameMetaTypes();
    orv::game_handling::registerGameMetaTypes();
    for (const char* name :
         {"orv::environment::OrvGameId", "orv::configuration::EditionName", "orv::environment::OnlineStatus",
          "holvex::fundamentals::Optional<orv::configuration::EditionName>", "orv::game_handling::GameData",
          "holvex::fundamentals::Optional<orv::game_handling::GameData>"}) {
        EXPECT_NE(QMetaType::type(name), QMetaType::UnknownType) << name;
    }
    EXPECT_EQ(QMetaType::type("orv::environment::OrvGameId"), qMetaTypeId<OrvGameId>());

    GameData data;
    data.bodyGender = GameData::Gender::Male;
    const QVariant carried = QVariant::fromValue(holvex::fundamentals::Optional<GameData>(data));
    EXPECT_EQ(carried.value<holvex::fundamentals::Optional<GameData>>().value(), data);
    EXPECT_EQ(QVariant::fromValue(orv::environment::OnlineStatus::Offline).value<orv::environment::OnlineStatus>(),
              orv::environment::OnlineStatus::Offline);
    EXPECT_EQ(static_cast<int>(orv::environment::OnlineStatus::Online), 2);
}

TEST(GameData, GendersHaveTheTextsOfTheSaveAndNothingElse)
{
    EXPECT_EQ(orv::game_handling::genderFromText("Male"), GameData::Gender::Male);
    EXPECT_EQ(orv::game_handling::genderFromText("Female"), GameData::Gender::Female);
    EXPECT_EQ(fmt::format("{} {}", GameData::Gender::Female, GameData::Gender::Male), "Female Male");
    EXPECT_EQ(static_cast<int>(GameData::Gender::Male), 1);
    try {
        const std::string text = fmt::format("{}", static_cast<GameData::Gender>(2));
        FAIL() << "an unnamed gender was written: " << text;
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type GameData::Gender(2) to its weak type mapping.");
    }
}

} // namespace
