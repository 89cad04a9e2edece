#pragma once
// The launcher's user-interface language on its first start: the languages it supports, the two
// system sources (the Steam client's language and the system's interface language) and the order
// in which the start-up consults all sources.

#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "foundation/SupportedPlatform.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace orv::launcher {

using Language = holvex::fundamentals::language::QuvLanguage;
using OptionalLanguage = holvex::fundamentals::Optional<Language>;
using OptionalText = holvex::fundamentals::Optional<QString>;

/// The 18 languages the launcher's interface comes in, in the order of their English names.
const std::array<Language, 18>& supportedLauncherLanguages();
bool isSupportedLauncherLanguage(Language language);

/// The language of the system's interface language, when the normalised-locale table knows it.
OptionalLanguage operatingSystemLanguage();

/// The language named by the Steam client's "Language" (HKEY_CURRENT_USER\SOFTWARE\Valve\Steam),
/// when it is a language a user may choose. A missing key or value gives none after a warning.
OptionalLanguage steamLanguage();

/// The locale's ISO 639 language, qualified for Spanish ("es-ES" or "es-MX") and Chinese ("zh-Hans"
/// or "zh-Hant"); none, after an error line, when the system cannot tell the language.
OptionalText normalizeLocale(std::uint16_t languageId);
/// "es-ES" for the region ES, "es-MX" for any other; none when the region cannot be read.
OptionalText normalizeSpanishLocale(std::uint16_t languageId);
/// "zh-Hant" when the scripts hold "Hant", else "zh-Hans"; none when they cannot be read.
OptionalText normalizeChineseLocale(std::uint16_t languageId);
/// The locale's scripts ("Hani;Hant;"); none, after an error line, when they cannot be read.
OptionalText localeScripts(std::uint16_t languageId);

/// The language of a normalised locale ("en", "es-MX", "zh-Hant"; exact, case-sensitive).
OptionalLanguage languageOfNormalizedLocale(const QString& normalizedLocale);

/// The English language name of a Steam language name ("schinese" gives "Chinese (Simplified)");
/// names that need no mapping come back unchanged.
std::string steamLanguageToLanguageName(const std::string& steamLanguageName);

/// The stored language of the launcher's settings ("language"), read and written by the caller.
struct PersistedLanguage {
    std::function<OptionalLanguage()> read;
    std::function<void(Language)> write;
};

/// The launcher's language at start-up: the stored one when there is one (nothing else happens);
/// otherwise the game's language, or the Steam client's when the game names none and was installed
/// through Steam, kept only when the launcher supports it; otherwise the system's language; English
/// (United States) last. A language chosen here is stored.
Language chooseLauncherLanguage(const PersistedLanguage& persisted, const OptionalLanguage& gameLanguage,
                                const holvex::fundamentals::SupportedPlatform& initialPlatform);

} // namespace orv::launcher
