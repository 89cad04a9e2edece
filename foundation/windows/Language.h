#pragma once
// The languages the system knows: names, standard codes and the legacy codes older files still hold.
// Codes are matched without regard to case.

#include "foundation/Optional.h"
#include "foundation/TracedError.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace holvex::fundamentals::language {

/// Values 0 to 83 are languages, 84 is Neutral and 85 None, the value a lookup starts from (it has
/// no table row). Neutral and None are never a user's language.
enum class QuvLanguage : std::uint8_t {
    Afrikaans = 0,
    Arabic = 1,
    Azeri = 2,
    Belarusian = 3,
    Bengali = 4,
    Bulgarian = 5,
    Bosnian = 6,
    Catalan = 7,
    Czech = 8,
    Welsh = 9,
    Danish = 10,
    German = 11,
    Divehi = 12,
    Greek = 13,
    BritishEnglish = 14,
    English = 15,
    Spanish = 16,
    LatinAmericanSpanish = 17,
    Estonian = 18,
    Basque = 19,
    Persian = 20,
    Finnish = 21,
    Faroese = 22,
    French = 23,
    Galician = 24,
    Gujarati = 25,
    Hebrew = 26,
    Hindi = 27,
    Croatian = 28,
    Hungarian = 29,
    Armenian = 30,
    Indonesian = 31,
    Icelandic = 32,
    Italian = 33,
    Japanese = 34,
    Javanese = 35,
    Georgian = 36,
    Kazakh = 37,
    Kannada = 38,
    Korean = 39,
    Konkani = 40,
    Kyrgyz = 41,
    Latin = 42,
    Lithuanian = 43,
    Latvian = 44,
    Malayalam = 45,
    Maori = 46,
    Macedonian = 47,
    Mongolian = 48,
    Marathi = 49,
    Malay = 50,
    Maltese = 51,
    Norwegian = 52,
    Dutch = 53,
    NorthernSotho = 54,
    Punjabi = 55,
    Polish = 56,
    Pashto = 57,
    PortugueseBrazilian = 58,
    Portuguese = 59,
    Romanian = 60,
    Russian = 61,
    Sanskrit = 62,
    Slovak = 63,
    Slovenian = 64,
    Albanian = 65,
    Serbian = 66,
    Swedish = 67,
    Kiswahili = 68,
    Tamil = 69,
    Telugu = 70,
    Thai = 71,
    Tagalog = 72,
    Setswana = 73,
    Turkish = 74,
    Tatar = 75,
    Ukrainian = 76,
    Urdu = 77,
    Uzbek = 78,
    Vietnamese = 79,
    IsiXhosa = 80,
    ChineseSimplified = 81,
    ChineseTraditional = 82,
    IsiZulu = 83,
    Neutral = 84,
    None = 85,
};

inline constexpr std::size_t languageCount = 85; ///< table rows: every value but None

struct LanguageInfo {
    std::string englishName;
    std::u16string nativeName;
    std::string standardCode;
    std::vector<std::string> legacyCodes;
};

/// A code that names no language.
class UnknownLanguageError : public error_handling::TracedError {
public:
    using TracedError::TracedError;
};

/// The rows, row i describing value i; built on first use and never changed.
const std::array<LanguageInfo, languageCount>& languageTable();

/// The language's row; None has none and throws std::out_of_range.
const LanguageInfo& languageInfo(QuvLanguage language);
/// The language's standard code ("en-US").
const std::string& toCode(QuvLanguage language);

/// The first row whose standard code matches, else (after a debug line) the first row with a
/// matching legacy code. Throws UnknownLanguageError "The language code '<code>' is not known.".
QuvLanguage fromCode(const std::string& code);

/// fromCode for a language a user may choose: empty, after an error line, for an unknown code and
/// for Neutral.
Optional<QuvLanguage> allowedLanguageFromCode(const std::string& code);

/// The language of an English name (any case); empty, after an error line, for an unknown name and
/// for Neutral.
Optional<QuvLanguage> allowedLanguageFromName(const std::string& name);

/// The 8-bit value; above 85 throws std::logic_error.
std::uint8_t toLanguageIndex(QuvLanguage language);
/// The language of an 8-bit value; above 85 throws std::logic_error.
QuvLanguage fromLanguageIndex(std::uint8_t index);

} // namespace holvex::fundamentals::language
