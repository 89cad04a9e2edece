#pragma once
// The user's interface language and the facts of a locale (GetUserDefaultUILanguage,
// GetLocaleInfoW).
//
// Languages are numbered as the system numbers them: a language identifier holds the primary
// language in its low 10 bits and the sublanguage in the upper 6 (0x0409 English (United States),
// 0x0C0A Spanish (Spain), 0x0404 Chinese (Taiwan)). A locale identifier is a language identifier
// with a sort order in its upper 16 bits; this machine knows the default sort order (0) only, and a
// fixed table of locales (knownLocales).
//
// The user's interface language is the locale name ("es-AR") in the string value
// "PreferredUILanguages" of HKEY_CURRENT_USER\Control Panel\Desktop, where the system keeps it too;
// seed it with setUserUiLanguage (oslayer/seeds/LanguageSeeds.h) or "orv-oslayer language ui". When that value is missing or names
// no known locale, the answer is English (United States) on a machine under ORV_SYSTEM_ROOT, as on
// a fresh installation, and on this host's own machine the locale of the environment (LC_ALL, else
// LC_MESSAGES, else LANG: "de_DE.UTF-8" gives German (Germany)), English (United States) when that
// names no known locale.
//
// Failures that no real locale shows (an unreadable script list) are seeded per kind of fact with
// seedLocaleInfoFailure or "orv-oslayer language fail": every getLocaleInfo call for that kind then
// answers 0 with the seeded error.

#include "oslayer/WinError.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oslayer {

using LangId = std::uint16_t;
using Lcid = std::uint32_t;
using LcType = std::uint32_t;

inline constexpr LcType LOCALE_SNAME = 0x5C;             ///< "es-AR"
inline constexpr LcType LOCALE_SISO639LANGNAME = 0x59;   ///< "es"
inline constexpr LcType LOCALE_SISO3166CTRYNAME = 0x5A;  ///< "AR"
inline constexpr LcType LOCALE_SSCRIPTS = 0x6C;          ///< "Latn;": ISO 15924 codes in order, each followed by ";"

/// One locale of the machine's table.
struct LocaleFacts {
    LangId id;
    const char* name;
    const char* language;
    const char* country;
    const char* scripts;
};

/// The machine's locales, ordered by identifier.
const std::vector<LocaleFacts>& knownLocales();

/// The locale of an identifier, or nullptr.
const LocaleFacts* findLocale(Lcid locale);
/// The locale of a name such as "es-AR" (any case), or nullptr.
const LocaleFacts* findLocale(const std::string& name);

/// The user's interface language; never fails.
LangId getUserDefaultUiLanguage() noexcept;

/// Writes one fact of a locale as UTF-16 text with a terminating NUL. With size 0 (data may be
/// null) it answers the size needed, in characters with the NUL. Answers the characters written, or
/// 0 with the last error: ERROR_INVALID_PARAMETER for an unknown locale, a negative size, or null
/// data with a size; ERROR_INVALID_FLAGS for a kind of fact this machine does not know;
/// ERROR_INSUFFICIENT_BUFFER when the size is too small (nothing is written then); a seeded failure.
int getLocaleInfo(Lcid locale, LcType type, char16_t* data, int size) noexcept;

/// The same fact as UTF-8 text; nothing (last error set as above) on failure.
std::optional<std::string> localeInfo(Lcid locale, LcType type);

/// The name of a kind of fact ("LOCALE_SSCRIPTS") and back; nothing for one this machine does not know.
std::optional<std::string> localeInfoTypeName(LcType type);
std::optional<LcType> localeInfoTypeFromName(const std::string& name);

/// The seeded failures by kind of fact; empty without a machine root.
std::map<LcType, ErrorCode> localeInfoFailures();

} // namespace oslayer
