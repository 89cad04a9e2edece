#pragma once
// Text and number helpers on UTF-8 text: UTF-16 conversion for the system's calls, number parsing,
// comparison, splitting, joining, trimming, quoting, random letters and the abbreviation that hides
// secret values in log lines.

#include "foundation/TracedError.h"
#include "logging/QtFormatters.h"

#include <QStringList>

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::fundamentals {

/// A failed text conversion; the message is "Failed performing an operation upon the string: "
/// followed by the reason.
class StringError : public error_handling::TracedError {
public:
    explicit StringError(const std::string& reason);
};

/// Strict UTF-8 to UTF-16; invalid UTF-8 throws StringError.
std::u16string toWideString(std::string_view text);

/// Strict UTF-16 to UTF-8; an unpaired surrogate throws StringError. A null pointer reads as empty.
std::string toUtf8String(const std::u16string& text);
std::string toUtf8String(const char16_t* text);

/// Base-10 parse (leading blanks and a sign accepted, reading stops at the first non-digit);
/// failures throw std::logic_error.
unsigned long long toUnsignedLongLong(const std::string& text);

/// Equal after lower-casing with the locale the program started with; texts of different byte
/// lengths are never equal.
bool equalsIgnoreCase(std::string_view left, std::string_view right);

/// Lower-cased with the current default locale.
std::string toLower(std::string_view text);

/// Prefix and suffix tests that fold ASCII letters only.
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

/// The non-empty pieces between delimiters.
std::vector<std::string> split(std::string_view text, char delimiter);
std::vector<std::string> split(std::string_view text, const std::set<char>& delimiters);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string join(const std::vector<std::string>& parts);

/// Without leading and trailing white space.
std::string trim(std::string_view text);

/// In double quotes, nothing escaped.
std::string quote(std::string_view text);

/// "..." with a few bytes of each end kept, more for longer texts; texts under 4 bytes give "...".
std::string abbreviate(std::string_view text);

/// `count` random upper-case letters A to Z; a count of 0 throws TracedError.
std::string randomCharacters(std::uint8_t count);

/// Replaces each element by its bytes in the local 8-bit code page read back as UTF-8.
void reencodeLocal8Bit(QStringList& texts);

} // namespace holvex::fundamentals

/// 'a', 'b' (an empty list gives two apostrophes); takes the options of a text.
template <>
struct fmt::formatter<QStringList> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const QStringList& list, FormatContext& context) const
    {
        std::string joined;
        for (int index = 0; index < list.size(); ++index) {
            if (index > 0) {
                joined += "', '";
            }
            joined += list[index].toStdString();
        }
        const std::string text = fmt::format("'{}'", joined);
        return fmt::formatter<std::string_view>::format(text, context);
    }
};
