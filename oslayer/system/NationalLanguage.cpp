/*
 * Answers what is known about a locale from one fixed table and works out the user's interface
 * language. Lookups by identifier or by name give pointers into that table, so they stay valid for
 * the life of the process. Both public fact functions pass factText as a callback to a shared
 * helper, so the UTF-16 and the UTF-8 answer come from the same checks in the same order. Seeded
 * failures are read from the machine's seed on each request and not kept here, so a changed seed
 * counts from the next call on.
 */
#include "oslayer/system/NationalLanguage.h"
#include "oslayer/system/NationalLanguageInternal.h"

#include "oslayer/system/InfoText.h"
#include "oslayer/machine/MachineRoot.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/registry/RegistryStore.h"

#include <Poco/JSON/Object.h>
#include <Poco/UTF8String.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace oslayer {

using internals::desktopKey;
using internals::failureSeed;
using internals::uiLanguageValue;

namespace {

// Ordered by identifier. The script lists are ISO 15924 codes in alphabetical order, each followed
// by a semicolon, as the system writes them.
const std::vector<LocaleFacts> locales = {
    {0x0401, "ar-SA", "ar", "SA", "Arab;"},
    {0x0402, "bg-BG", "bg", "BG", "Cyrl;"},
    {0x0403, "ca-ES", "ca", "ES", "Latn;"},
    {0x0404, "zh-TW", "zh", "TW", "Hani;Hant;"},
    {0x0405, "cs-CZ", "cs", "CZ", "Latn;"},
    {0x0406, "da-DK", "da", "DK", "Latn;"},
    {0x0407, "de-DE", "de", "DE", "Latn;"},
    {0x0408, "el-GR", "el", "GR", "Grek;"},
    {0x0409, "en-US", "en", "US", "Latn;"},
    {0x040A, "es-ES_tradnl", "es", "ES", "Latn;"},
    {0x040B, "fi-FI", "fi", "FI", "Latn;"},
    {0x040C, "fr-FR", "fr", "FR", "Latn;"},
    {0x040D, "he-IL", "he", "IL", "Hebr;"},
    {0x040E, "hu-HU", "hu", "HU", "Latn;"},
    {0x040F, "is-IS", "is", "IS", "Latn;"},
    {0x0410, "it-IT", "it", "IT", "Latn;"},
    {0x0411, "ja-JP", "ja", "JP", "Hani;Hira;Jpan;Kana;"},
    {0x0412, "ko-KR", "ko", "KR", "Hang;Hani;Kore;"},
    {0x0413, "nl-NL", "nl", "NL", "Latn;"},
    {0x0414, "nb-NO", "nb", "NO", "Latn;"},
    {0x0415, "pl-PL", "pl", "PL", "Latn;"},
    {0x0416, "pt-BR", "pt", "BR", "Latn;"},
    {0x0418, "ro-RO", "ro", "RO", "Latn;"},
    {0x0419, "ru-RU", "ru", "RU", "Cyrl;"},
    {0x041A, "hr-HR", "hr", "HR", "Latn;"},
    {0x041B, "sk-SK", "sk", "SK", "Latn;"},
    {0x041C, "sq-AL", "sq", "AL", "Latn;"},
    {0x041D, "sv-SE", "sv", "SE", "Latn;"},
    {0x041E, "th-TH", "th", "TH", "Thai;"},
    {0x041F, "tr-TR", "tr", "TR", "Latn;"},
    {0x0420, "ur-PK", "ur", "PK", "Arab;"},
    {0x0421, "id-ID", "id", "ID", "Latn;"},
    {0x0422, "uk-UA", "uk", "UA", "Cyrl;"},
    {0x0423, "be-BY", "be", "BY", "Cyrl;"},
    {0x0424, "sl-SI", "sl", "SI", "Latn;"},
    {0x0425, "et-EE", "et", "EE", "Latn;"},
    {0x0426, "lv-LV", "lv", "LV", "Latn;"},
    {0x0427, "lt-LT", "lt", "LT", "Latn;"},
    {0x0429, "fa-IR", "fa", "IR", "Arab;"},
    {0x042A, "vi-VN", "vi", "VN", "Latn;"},
    {0x042B, "hy-AM", "hy", "AM", "Armn;"},
    {0x042D, "eu-ES", "eu", "ES", "Latn;"},
    {0x042F, "mk-MK", "mk", "MK", "Cyrl;"},
    {0x0436, "af-ZA", "af", "ZA", "Latn;"},
    {0x0437, "ka-GE", "ka", "GE", "Geor;"},
    {0x0439, "hi-IN", "hi", "IN", "Deva;"},
    {0x043E, "ms-MY", "ms", "MY", "Latn;"},
    {0x043F, "kk-KZ", "kk", "KZ", "Cyrl;"},
    {0x0441, "sw-KE", "sw", "KE", "Latn;"},
    {0x0445, "bn-IN", "bn", "IN", "Beng;"},
    {0x0449, "ta-IN", "ta", "IN", "Taml;"},
    {0x0801, "ar-IQ", "ar", "IQ", "Arab;"},
    {0x0804, "zh-CN", "zh", "CN", "Hani;Hans;"},
    {0x0807, "de-CH", "de", "CH", "Latn;"},
    {0x0809, "en-GB", "en", "GB", "Latn;"},
    {0x080A, "es-MX", "es", "MX", "Latn;"},
    {0x080C, "fr-BE", "fr", "BE", "Latn;"},
    {0x0810, "it-CH", "it", "CH", "Latn;"},
    {0x0813, "nl-BE", "nl", "BE", "Latn;"},
    {0x0816, "pt-PT", "pt", "PT", "Latn;"},
    {0x0C01, "ar-EG", "ar", "EG", "Arab;"},
    {0x0C04, "zh-HK", "zh", "HK", "Hani;Hant;"},
    {0x0C07, "de-AT", "de", "AT", "Latn;"},
    {0x0C09, "en-AU", "en", "AU", "Latn;"},
    {0x0C0A, "es-ES", "es", "ES", "Latn;"},
    {0x0C0C, "fr-CA", "fr", "CA", "Latn;"},
    {0x1004, "zh-SG", "zh", "SG", "Hani;Hans;"},
    {0x1007, "de-LU", "de", "LU", "Latn;"},
    {0x1009, "en-CA", "en", "CA", "Latn;"},
    {0x100A, "es-GT", "es", "GT", "Latn;"},
    {0x100C, "fr-CH", "fr", "CH", "Latn;"},
    {0x1404, "zh-MO", "zh", "MO", "Hani;Hant;"},
    {0x1409, "en-NZ", "en", "NZ", "Latn;"},
    {0x140A, "es-CR", "es", "CR", "Latn;"},
    {0x1809, "en-IE", "en", "IE", "Latn;"},
    {0x180A, "es-PA", "es", "PA", "Latn;"},
    {0x1C09, "en-ZA", "en", "ZA", "Latn;"},
    {0x1C0A, "es-DO", "es", "DO", "Latn;"},
    {0x200A, "es-VE", "es", "VE", "Latn;"},
    {0x240A, "es-CO", "es", "CO", "Latn;"},
    {0x241A, "sr-Latn-RS", "sr", "RS", "Latn;"},
    {0x280A, "es-PE", "es", "PE", "Latn;"},
    {0x281A, "sr-Cyrl-RS", "sr", "RS", "Cyrl;"},
    {0x2C0A, "es-AR", "es", "AR", "Latn;"},
    {0x300A, "es-EC", "es", "EC", "Latn;"},
    {0x340A, "es-CL", "es", "CL", "Latn;"},
    {0x3801, "ar-AE", "ar", "AE", "Arab;"},
    {0x380A, "es-UY", "es", "UY", "Latn;"},
    {0x3C0A, "es-PY", "es", "PY", "Latn;"},
    {0x4009, "en-IN", "en", "IN", "Latn;"},
    {0x400A, "es-BO", "es", "BO", "Latn;"},
    {0x440A, "es-SV", "es", "SV", "Latn;"},
    {0x480A, "es-HN", "es", "HN", "Latn;"},
    {0x4C0A, "es-NI", "es", "NI", "Latn;"},
    {0x500A, "es-PR", "es", "PR", "Latn;"},
    {0x540A, "es-US", "es", "US", "Latn;"},
};

// The last resort of getUserDefaultUiLanguage. The table has a row for it, so a caller can pass
// the answer on to findLocale or getLocaleInfo.
constexpr LangId englishUnitedStates = 0x0409;

// Serves the lookup in both directions and is also factText's test for a supported kind. A row
// added here needs its own case in factText's switch, or the new kind would answer with the script
// list.
const struct {
    LcType type;
    const char* name;
} typeNames[] = {
    {LOCALE_SNAME, "LOCALE_SNAME"},
    {LOCALE_SISO639LANGNAME, "LOCALE_SISO639LANGNAME"},
    {LOCALE_SISO3166CTRYNAME, "LOCALE_SISO3166CTRYNAME"},
    {LOCALE_SSCRIPTS, "LOCALE_SSCRIPTS"},
};

/// The locale of the environment ("de_DE.UTF-8" names de-DE), or nullptr.
const LocaleFacts* hostLocale()
{
    // The first variable that is set and not empty decides alone. With LC_ALL=C and
    // LANG=de_DE.UTF-8 the name is "C", which matches no row, so the answer is nullptr and LANG is
    // not asked.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string name = value;
        // Cuts off the encoding and the modifier, whichever comes first; without either, the whole
        // text stays. "de_DE.UTF-8" becomes "de-DE" after the replacement below, while
        // "sr_RS@latin" becomes "sr-RS", which no row carries.
        name = name.substr(0, name.find_first_of(".@"));
        std::replace(name.begin(), name.end(), '_', '-');
        return findLocale(name);
    }
    return nullptr;
}

// The order of the checks decides which error wins: an unknown kind beats an unknown locale, and a
// seeded failure replaces only an answer that would have succeeded. The error is written on
// failure only.
std::optional<std::string> factText(Lcid locale, LcType type, ErrorCode& error)
{
    if (!localeInfoTypeName(type)) {
        error = ERROR_INVALID_FLAGS;
        return std::nullopt;
    }
    // The whole 32-bit identifier is compared, so a sort order in the upper bits, such as
    // 0x00010407, matches no row and is refused like an unknown language.
    const LocaleFacts* facts = findLocale(locale);
    if (facts == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    // Throws when the seed names an unknown kind, even if the kind asked for here is another one.
    const auto failures = localeInfoFailures();
    const auto failure = failures.find(type);
    if (failure != failures.end()) {
        error = failure->second;
        return std::nullopt;
    }
    switch (type) {
    case LOCALE_SNAME: return std::string(facts->name);
    case LOCALE_SISO639LANGNAME: return std::string(facts->language);
    case LOCALE_SISO3166CTRYNAME: return std::string(facts->country);
    // Stands for LOCALE_SSCRIPTS, the one named kind without a case of its own; unnamed kinds were
    // turned away at the top.
    default: return std::string(facts->scripts);
    }
}

} // namespace

const std::vector<LocaleFacts>& knownLocales()
{
    return locales;
}

// A binary search, so the table must stay sorted by identifier; a row out of place could make
// others impossible to find.
const LocaleFacts* findLocale(Lcid locale)
{
    const auto found = std::lower_bound(locales.begin(), locales.end(), locale,
                                        [](const LocaleFacts& facts, Lcid wanted) { return facts.id < wanted; });
    // The search stops at the first row not below the wanted identifier, which may be another
    // locale: 0x0417 stops at 0x0418 and must give nullptr. The end is tested first because it
    // must not be dereferenced.
    return found != locales.end() && found->id == locale ? &*found : nullptr;
}

// Goes through the rows one by one, as they are not sorted by name. The full name has to match:
// "DE-de" finds de-DE, but "de" alone finds nothing.
const LocaleFacts* findLocale(const std::string& name)
{
    for (const auto& facts : locales) {
        if (Poco::UTF8::icompare(name, std::string(facts.name)) == 0) {
            return &facts;
        }
    }
    return nullptr;
}

LangId getUserDefaultUiLanguage() noexcept
{
    // The function is noexcept, so an exception leaving it would end the process. One thrown by
    // the registry query also skips the environment and leads straight to English.
    try {
        RegistryValue value;
        // A value of another type, or a text that names no row, counts as missing and lets the
        // search go on.
        if (registryQueryValue(desktopKey, uiLanguageValue, value) == ERROR_SUCCESS
            && value.type == RegistryValueType::String) {
            if (const LocaleFacts* facts = findLocale(value.text)) {
                return facts->id;
            }
        }
        // Under a machine root the environment is not asked, so the answer there does not change
        // with the locale of the host that runs the program.
        if (!machineRoot()) {
            if (const LocaleFacts* facts = hostLocale()) {
                return facts->id;
            }
        }
    } catch (...) {
        // An unreadable store answers as a machine without the value.
    }
    return englishUnitedStates;
}

int getLocaleInfo(Lcid locale, LcType type, char16_t* data, int size) noexcept
{
    // The buffer and its size go to the helper unchecked. The callback gives it either the UTF-8
    // text or nothing with an error code.
    return internals::answerWideText(data, size, [&](ErrorCode& error) { return factText(locale, type, error); });
}

std::optional<std::string> localeInfo(Lcid locale, LcType type)
{
    return internals::answerText([&](ErrorCode& error) { return factText(locale, type, error); });
}

std::optional<std::string> localeInfoTypeName(LcType type)
{
    for (const auto& entry : typeNames) {
        if (entry.type == type) {
            return std::string(entry.name);
        }
    }
    return std::nullopt;
}

// Unlike the locale names, these must match in exact case, which also holds for the keys of the
// failure seed.
std::optional<LcType> localeInfoTypeFromName(const std::string& name)
{
    for (const auto& entry : typeNames) {
        if (name == entry.name) {
            return entry.type;
        }
    }
    return std::nullopt;
}

// Each key of the seed names a kind of fact and its value is the error to answer:
// {"LOCALE_SSCRIPTS": 87} gives a map from 0x6C to 87.
std::map<LcType, ErrorCode> localeInfoFailures()
{
    std::map<LcType, ErrorCode> failures;
    const auto document = seeds::readSeed(failureSeed);
    if (document.isNull()) {
        return failures;
    }
    for (const auto& name : document->getNames()) {
        const auto type = localeInfoTypeFromName(name);
        if (!type) {
            // A misspelt key stops the call, as skipping it would leave the wanted failure
            // silently without effect.
            throw std::runtime_error("unknown kind of locale fact '" + name + "' in the national-language seed");
        }
        // Read as a 64-bit number first, which has room for codes above 0x7FFFFFFF.
        failures[*type] = static_cast<ErrorCode>(document->getValue<Poco::Int64>(name));
    }
    return failures;
}

} // namespace oslayer
