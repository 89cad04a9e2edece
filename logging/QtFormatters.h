#pragma once
// fmt formatters for the Qt value types that log lines print.

#include <QSize>
#include <QString>

#include <fmt/format.h>

#include <string>
#include <string_view>

template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const QString& text, FormatContext& context) const
    {
        const std::string utf8 = text.toStdString();
        return fmt::formatter<std::string_view>::format(utf8, context);
    }
};

/// "(width x height)"; takes the options of a text and no presentation type but `s`.
template <>
struct fmt::formatter<QSize> : fmt::formatter<std::string_view> {
    constexpr auto parse(fmt::format_parse_context& context) -> decltype(context.begin())
    {
        const auto end = fmt::formatter<std::string_view>::parse(context);
        // A text takes the debug type '?' too; a size does not. The type is the last character of
        // the options (a fill character is always followed by an alignment).
        if (end != context.begin() && *(end - 1) == '?') {
            context.on_error("invalid type specifier");
        }
        return end;
    }

    template <typename FormatContext>
    auto format(const QSize& size, FormatContext& context) const
    {
        const std::string text = fmt::format("({} x {})", size.width(), size.height());
        return fmt::formatter<std::string_view>::format(text, context);
    }
};
