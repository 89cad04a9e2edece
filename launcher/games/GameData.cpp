/*
 * Compares the gender data of two saves and converts a gender to its text and back. Both
 * conversions must use the same two words, or text written by one would be refused by the other.
 */
#include "launcher/games/GameData.h"

#include <stdexcept>

namespace orv::game_handling {

bool operator==(const GameData& left, const GameData& right)
{
    return left.bodyGender == right.bodyGender && left.brainGender == right.brainGender;
}

bool operator!=(const GameData& left, const GameData& right)
{
    return !(left == right);
}

std::string_view toString(GameData::Gender gender)
{
    // Without a default case, a value outside the enumeration, such as 2, reaches the throw below.
    switch (gender) {
    case GameData::Gender::Female:
        return "Female";
    case GameData::Gender::Male:
        return "Male";
    }
    throw std::logic_error("Unrecognised conversion of the strong enumeration type GameData::Gender("
                           + std::to_string(static_cast<int>(gender)) + ") to its weak type mapping.");
}

GameData::Gender genderFromText(const std::string& text)
{
    if (text == "Male") {
        return GameData::Gender::Male;
    }
    if (text == "Female") {
        return GameData::Gender::Female;
    }
    throw std::logic_error("Unrecognized GameData::Gender value: " + text);
}

} // namespace orv::game_handling
