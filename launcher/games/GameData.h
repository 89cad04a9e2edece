#pragma once
// The character data of one game save, as the launcher shows it.

#include "foundation/Optional.h"

#include <QMetaType>

#include <string>
#include <string_view>

namespace orv::game_handling {

struct GameData {
    /// As the save writes it.
    enum class Gender {
        Female = 0,
        Male = 1,
    };

    holvex::fundamentals::Optional<Gender> bodyGender;
    holvex::fundamentals::Optional<Gender> brainGender;
};

bool operator==(const GameData& left, const GameData& right);
bool operator!=(const GameData& left, const GameData& right);

/// "Female" or "Male"; another value throws std::logic_error.
std::string_view toString(GameData::Gender gender);

/// The gender whose text is exactly the given one (case-sensitive); another text throws
/// std::logic_error "Unrecognized GameData::Gender value: " followed by the text.
GameData::Gender genderFromText(const std::string& text);

} // namespace orv::game_handling

Q_DECLARE_METATYPE(orv::game_handling::GameData)
Q_DECLARE_METATYPE(holvex::fundamentals::Optional<orv::game_handling::GameData>)

template <>
struct fmt::formatter<orv::game_handling::GameData::Gender> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(orv::game_handling::GameData::Gender gender, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(orv::game_handling::toString(gender), context);
    }
};
