/*
 * Turns language codes, English names and 8-bit values into QuvLanguage values and back, with one
 * constant table as the source. A value doubles as its row number in that table, so finding the
 * data of a language is an index access, while finding a language from a text scans the rows from
 * 0 upwards and casts the row number found. The conversions and fromCode report bad input by
 * throwing; the two look-ups meant for a user's choice sit on top, log the failure and give an
 * empty Optional. The table is the only shared state and is constant, so look-ups take no lock.
 */
#include "foundation/windows/Language.h"

#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <algorithm>
#include <stdexcept>

namespace holvex::fundamentals::language {

namespace {
// The highest value both index conversions accept. It equals QuvLanguage::None and also
// languageCount, because the rows take 0 to 84 and None follows directly; a new language moves all
// three together.
constexpr std::uint8_t noneIndex = 85;

bool isAllowed(QuvLanguage language)
{
    return language != QuvLanguage::Neutral && language != QuvLanguage::None;
}

// The last step of both look-ups for a user's choice. Neutral has to be refused here because it is
// an ordinary row that a scan can find, for example through its legacy code "*".
Optional<QuvLanguage> allowed(QuvLanguage language)
{
    if (!isAllowed(language)) {
        // Reading the name needs a row, so None must not get this far: languageInfo would throw
        // for it. Both callers have dealt with the no-match case before they call.
        logging::logError("Language '{}' is not allowed.", languageInfo(language).englishName);
        return {};
    }
    return language;
}

/// The language of the first row that matches; None (which has no row) when none does.
template <typename Matches>
QuvLanguage firstMatchingRow(Matches&& matches)
{
    const auto& table = languageTable();
    for (std::size_t index = 0; index < table.size(); ++index) {
        if (matches(table[index])) {
            // The cast is right only because rows stand in the order of the enum values. The index
            // ends at 84, so it fits the enum's 8 bits.
            return static_cast<QuvLanguage>(index);
        }
    }
    return QuvLanguage::None;
}
} // namespace

const std::array<LanguageInfo, languageCount>& languageTable()
{
    // Row order is part of the contract: a row put in the wrong place gives a language its
    // neighbour's name and code without any error. Too many rows fail to compile, but too few
    // leave empty ones at the end, so a new language needs its enum value, its row and
    // languageCount changed together. The English names are also search keys for
    // allowedLanguageFromName, so "Portuguese (Brazilian)" is found by that spelling and not by
    // the enum's PortugueseBrazilian.
    static const std::array<LanguageInfo, languageCount> table{{
        LanguageInfo{"Afrikaans", u"Afrikaans", "af-ZA", {}},
        LanguageInfo{"Arabic", u"العربية", "ar", {}},
        LanguageInfo{"Azeri", u"Azərbaycan dili", "az-AZ", {}},
        LanguageInfo{"Belarusian", u"Беларуская", "be-BY", {"be"}},
        LanguageInfo{"Bengali", u"বাংলা", "bn-BD", {"bn_BD"}},
        LanguageInfo{"Bulgarian", u"Български", "bg-BG", {"bg", "bl"}},
        LanguageInfo{"Bosnian", u"Bosanski", "bs-BA", {}},
        LanguageInfo{"Catalan", u"Català", "ca-ES", {"ca"}},
        LanguageInfo{"Czech", u"Čeština", "cs-CZ", {"cz"}},
        LanguageInfo{"Welsh", u"Cymraeg", "cy-GB", {}},
        LanguageInfo{"Danish", u"Dansk", "da-DK", {"da"}},
        LanguageInfo{"German", u"Deutsch", "de-DE", {"de"}},
        LanguageInfo{"Divehi", u"ދިވެހިބަސް", "dv-MV", {}},
        LanguageInfo{"Greek", u"Ελληνικά", "el-GR", {"gk", "el-GK"}},
        LanguageInfo{"British English", u"British English", "en-GB", {"en_GB"}},
        LanguageInfo{"English", u"English", "en-US", {"en"}},
        LanguageInfo{"Spanish", u"Español", "es-ES", {"es"}},
        LanguageInfo{"Latin American Spanish", u"Español (AL)", "es-MX", {"es_mx"}},
        LanguageInfo{"Estonian", u"Eesti", "et-EE", {"et"}},
        LanguageInfo{"Basque", u"Euskara", "eu-ES", {}},
        LanguageInfo{"Persian", u"فارسی", "fa-IR", {"fa"}},
        LanguageInfo{"Finnish", u"Suomi", "fi-FI", {"fi"}},
        LanguageInfo{"Faroese", u"Føroyskt", "fo-FO", {}},
        LanguageInfo{"French", u"Français", "fr-FR", {"fr"}},
        LanguageInfo{"Galician", u"Galego", "gl-ES", {}},
        LanguageInfo{"Gujarati", u"ગુજરાતી", "gu-IN", {"gu"}},
        LanguageInfo{"Hebrew", u"עברית", "he-IL", {"he"}},
        LanguageInfo{"Hindi", u"हिन्दी", "hi-IN", {"hi"}},
        LanguageInfo{"Croatian", u"Hrvatski", "hr-HR", {}},
        LanguageInfo{"Hungarian", u"Magyar", "hu-HU", {"hu"}},
        LanguageInfo{"Armenian", u"Հայերեն", "hy-AM", {}},
        LanguageInfo{"Indonesian", u"Bahasa Indonesia", "id-ID", {}},
        LanguageInfo{"Icelandic", u"Íslenska", "is-IS", {"is"}},
        LanguageInfo{"Italian", u"Italiano", "it-IT", {"it"}},
        LanguageInfo{"Japanese", u"日本語", "ja-JP", {"jp"}},
        LanguageInfo{"Javanese", u"Basa Jawa", "jv-ID", {"jv"}},
        LanguageInfo{"Georgian", u"ქართული", "ka-GE", {}},
        LanguageInfo{"Kazakh", u"Қазақ тілі", "kk-KZ", {}},
        LanguageInfo{"Kannada", u"ಕನ್ನಡ", "kn-IN", {}},
        LanguageInfo{"Korean", u"한국어", "ko-KR", {"ko"}},
        LanguageInfo{"Konkani", u"कोंकणी", "kok-IN", {}},
        LanguageInfo{"Kyrgyz", u"Кыргызча", "ky-KG", {}},
        LanguageInfo{"Latin", u"latine", "la", {}},
        LanguageInfo{"Lithuanian", u"Lietuvių", "lt-LT", {}},
        LanguageInfo{"Latvian", u"Latviešu", "lv-LV", {}},
        LanguageInfo{"Malayalam", u"മലയാളം", "ml-IN", {"ml"}},
        LanguageInfo{"Maori", u"Te Reo Māori", "mi-NZ", {}},
        LanguageInfo{"Macedonian", u"Mакедонски јазик", "mk-MK", {}},
        LanguageInfo{"Mongolian", u"Монгол хэл", "mn-MN", {}},
        LanguageInfo{"Marathi", u"मराठी", "mr-IN", {"mr"}},
        LanguageInfo{"Malay", u"Bahasa Melayu", "ms-MY", {}},
        LanguageInfo{"Maltese", u"Malti", "mt-MT", {}},
        LanguageInfo{"Norwegian", u"Norsk bokmål", "nb-NO", {"no"}},
        LanguageInfo{"Dutch", u"Nederlands", "nl-NL", {"nl"}},
        LanguageInfo{"Northern Sotho", u"Sesotho sa Leboa", "ns-ZA", {}},
        LanguageInfo{"Punjabi", u"ਪੰਜਾਬੀ", "pa-IN", {}},
        LanguageInfo{"Polish", u"Polski", "pl-PL", {"pl"}},
        LanguageInfo{"Pashto", u"پښتو", "ps-AR", {}},
        LanguageInfo{"Portuguese (Brazilian)", u"Português (Brasil)", "pt-BR", {"br"}},
        LanguageInfo{"Portuguese", u"Português", "pt-PT", {"pt"}},
        LanguageInfo{"Romanian", u"Română", "ro-RO", {"ro"}},
        LanguageInfo{"Russian", u"Pусский", "ru-RU", {"ru"}},
        LanguageInfo{"Sanskrit", u"संस्कृतम्", "sa-IN", {}},
        LanguageInfo{"Slovak", u"Slovenčina", "sk-SK", {"sk"}},
        LanguageInfo{"Slovenian", u"Slovenščina", "sl-SI", {}},
        LanguageInfo{"Albanian", u"Shqip", "sq-AL", {}},
        LanguageInfo{"Serbian", u"Српски", "sr-SP", {"sb"}},
        LanguageInfo{"Swedish", u"Svenska", "sv-SE", {"sv"}},
        LanguageInfo{"Kiswahili", u"Kiswahili", "sw-KE", {}},
        LanguageInfo{"Tamil", u"தமிழ்", "ta-IN", {"ta_IN"}},
        LanguageInfo{"Telugu", u"తెలుగు", "te-IN", {"te"}},
        LanguageInfo{"Thai", u"ไทย", "th-TH", {"th"}},
        LanguageInfo{"Tagalog", u"Filipino", "tl-PH", {}},
        LanguageInfo{"Setswana", u"Setswana", "tn-ZA", {}},
        LanguageInfo{"Turkish", u"Türkçe", "tr-TR", {"tr"}},
        LanguageInfo{"Tatar", u"Татар", "tt-RU", {}},
        LanguageInfo{"Ukrainian", u"Українська", "uk-UA", {"uk"}},
        LanguageInfo{"Urdu", u"اُردو", "ur-PK", {"ur_PK"}},
        LanguageInfo{"Uzbek", u"U'zbek", "uz-UZ", {}},
        LanguageInfo{"Vietnamese", u"Tiếng Việt", "vi-VN", {"vi"}},
        LanguageInfo{"isiXhosa", u"isiXhosa", "xh-ZA", {}},
        LanguageInfo{"Chinese (Simplified)", u"中文(简体)", "zh-Hans", {"zh_Hans", "zh", "cn"}},
        LanguageInfo{"Chinese (Traditional)", u"中文(繁體)", "zh-Hant", {"zh_Hant"}},
        LanguageInfo{"isiZulu", u"isiZulu", "zu-ZA", {}},
        LanguageInfo{"Neutral", u"Neutral", "en-ZZ", {"*"}},
    }};
    return table;
}

std::uint8_t toLanguageIndex(QuvLanguage language)
{
    const auto index = static_cast<std::uint8_t>(language);
    // None passes, since 85 is not above the limit; 86 is the first value refused. Such a value
    // can only come from a cast, as the enum names nothing beyond 85.
    if (index > noneIndex) {
        throw std::logic_error("Unrecognised conversion of the strong enumeration type QuvLanguage("
                               + std::to_string(index) + ") to its weak type mapping.");
    }
    return index;
}

QuvLanguage fromLanguageIndex(std::uint8_t index)
{
    // The check comes before the cast because a cast from an integer accepts all 256 values and
    // would let an undefined language through.
    if (index > noneIndex) {
        throw std::logic_error("Unrecognised QuvLanguage, " + std::to_string(index) + ", to enumeration mapping.");
    }
    return static_cast<QuvLanguage>(index);
}

const LanguageInfo& languageInfo(QuvLanguage language)
{
    // Two checks with different errors: a value above 85 already throws std::logic_error in the
    // conversion, and 85 itself, None, passes that and is stopped by the row check below.
    // std::out_of_range derives from std::logic_error, so one handler for the latter catches both.
    const std::uint8_t index = toLanguageIndex(language);
    if (index >= languageCount) {
        throw std::out_of_range("QuvLanguage(" + std::to_string(index) + ") has no language information.");
    }
    return languageTable()[index];
}

const std::string& toCode(QuvLanguage language)
{
    // The reference points into the static table, so it stays valid after the call.
    return languageInfo(language).standardCode;
}

QuvLanguage fromCode(const std::string& code)
{
    // All standard codes are tried before any legacy code, so a standard match wins wherever its
    // row stands. "EN-us" ends here with row 15, English; an empty code matches no row in either
    // pass.
    QuvLanguage language =
        firstMatchingRow([&code](const LanguageInfo& row) { return equalsIgnoreCase(row.standardCode, code); });
    if (language != QuvLanguage::None) {
        return language;
    }
    logging::logDebug("Could not find language code '{}' in standard codes. Falling back to legacy.",
                      logging::outsideText(code));
    // The second pass compares whole codes, not prefixes: "en" gives English (15) because that row
    // lists it, "br" gives PortugueseBrazilian (58) and "pt" gives Portuguese (59). A shortened
    // code that no row lists, such as "cy", stays unknown.
    language = firstMatchingRow([&code](const LanguageInfo& row) {
        return std::any_of(row.legacyCodes.begin(), row.legacyCodes.end(),
                           [&code](const std::string& legacy) { return equalsIgnoreCase(legacy, code); });
    });
    if (language != QuvLanguage::None) {
        return language;
    }
    throw UnknownLanguageError("The language code '" + code + "' is not known.");
}

Optional<QuvLanguage> allowedLanguageFromCode(const std::string& code)
{
    QuvLanguage language = QuvLanguage::None;
    // Only the unknown code is turned into an empty result; other exceptions pass on to the
    // caller. After a normal return the language is a real row, which is what allowed() needs.
    try {
        language = fromCode(code);
    } catch (const UnknownLanguageError&) {
        logging::logError("Failed to match the read language code '{}' to a known language.",
                          logging::outsideText(code));
        return {};
    }
    return allowed(language);
}

Optional<QuvLanguage> allowedLanguageFromName(const std::string& name)
{
    const QuvLanguage language =
        firstMatchingRow([&name](const LanguageInfo& row) { return equalsIgnoreCase(row.englishName, name); });
    // This test must come before allowed(), which cannot handle None. An unknown name is logged
    // here, while "Neutral" is found as row 84 and refused with the other message.
    if (language == QuvLanguage::None) {
        logging::logError("Unknown language '{}'.", logging::outsideText(name));
        return {};
    }
    return allowed(language);
}

} // namespace holvex::fundamentals::language
