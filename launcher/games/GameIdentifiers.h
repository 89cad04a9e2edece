#pragma once
// The values that the launcher's game handling, frontend and application pass between each other:
// a supported game's identifier, an edition name and the launcher's online status. Each travels
// through queued Qt signals, so each is a registered meta-type.

#include "foundation/Optional.h"
#include "logging/OutsideText.h"

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orv::game_handling::internals {

/// A text value of its own type: built from any QString, compared and ordered by its text. Derived
/// is the value type itself, so two kinds of text never compare with each other.
template <typename Derived>
class TextValue {
public:
    TextValue() = default;
    explicit TextValue(QString text) : text_(std::move(text)) {}

    const QString& toQString() const noexcept { return text_; }
    std::string toStdString() const { return text_.toStdString(); }

    friend bool operator==(const Derived& left, const Derived& right) { return left.text_ == right.text_; }
    friend bool operator!=(const Derived& left, const Derived& right) { return left.text_ != right.text_; }
    friend bool operator<(const Derived& left, const Derived& right) { return left.text_ < right.text_; }
    friend uint qHash(const Derived& value, uint seed = 0) noexcept { return ::qHash(value.text_, seed); }

private:
    QString text_;
};

} // namespace orv::game_handling::internals

namespace orv::environment {

/// A supported game's identifier.
class OrvGameId : public game_handling::internals::TextValue<OrvGameId> {
public:
    using TextValue::TextValue;
};

/// The first supported game.
inline const OrvGameId nexvalePrimeGameId{QStringLiteral("nexvalePrime")};
/// The card game.
inline const OrvGameId tarnelGameId{QStringLiteral("tarnel")};
/// The card game's spin-off.
inline const OrvGameId tarnelEmberholdGameId{QStringLiteral("tarnelEmberhold")};
/// The other game.
inline const OrvGameId morlithGameId{QStringLiteral("morlith")};

/// Whether the launcher reaches the maker's services; the numbers are those the frontend sees.
enum class OnlineStatus : int {
    Unknown = 0,
    Offline = 1,
    Online = 2,
};

} // namespace orv::environment

namespace orv::configuration {

/// The name of one of a game's editions, as the game's launcher configuration names it.
class EditionName : public game_handling::internals::TextValue<EditionName> {
public:
    using TextValue::TextValue;
};

} // namespace orv::configuration

Q_DECLARE_METATYPE(orv::environment::OrvGameId)
Q_DECLARE_METATYPE(orv::environment::OnlineStatus)
Q_DECLARE_METATYPE(orv::configuration::EditionName)
Q_DECLARE_METATYPE(holvex::fundamentals::Optional<orv::configuration::EditionName>)

/// The value's text, with the options of a text. These values come from pages and configuration
/// files, so the text is written as outside text: a line break in it never starts a log line.
template <typename Derived>
struct fmt::formatter<Derived, char,
                      std::enable_if_t<std::is_base_of_v<orv::game_handling::internals::TextValue<Derived>, Derived>>>
    : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Derived& value, FormatContext& context) const
    {
        const std::string text = holvex::logging::outsideText(value.toStdString());
        return fmt::formatter<std::string_view>::format(text, context);
    }
};
