#include "launcher/configuration/SystemLanguage.h"

#include "logging/LogTemplate.h"
#include "oslayer/system/NationalLanguage.h"
#include "oslayer/registry/RegistryKey.h"

#include <Poco/Exception.h>

#include <QHash>

#include <algorithm>
#include <map>
#include <string_view>

namespace orv::launcher {

namespace {

using holvex::logging::logDebug;
using holvex::logging::logError;
using holvex::logging::logInformation;
using holvex::logging::logNotice;
using holvex::logging::logWarning;
namespace language = holvex::fundamentals::language;

const char* const steamKey = "HKEY_CURRENT_USER\\SOFTWARE\\Valve\\Steam";
const char* const steamLanguageValue = "Language";

/// Room for an ISO 639 or ISO 3166 code and its terminator, as the system's own callers allow.
constexpr int codeBufferSize = 9;

const QHash<QString, Language>& normalizedLocaleTable()
{
    static const QHash<QString, Language> table{
        {QStringLiteral("ar"), Language::Arabic},
        {QStringLiteral("en"), Language::English},
        {QStringLiteral("fr"), Language::French},
        {QStringLiteral("it"), Language::Italian},
        {QStringLiteral("de"), Language::German},
        {QStringLiteral("es-ES"), Language::Spanish},
        {QStringLiteral("cs"), Language::Czech},
        {QStringLiteral("hu"), Language::Hungarian},
        {QStringLiteral("ja"), Language::Japanese},
        {QStringLiteral("ko"), Language::Korean},
        {QStringLiteral("pl"), Language::Polish},
        {QStringLiteral("pt-BR"), Language::PortugueseBrazilian},
        {QStringLiteral("ru"), Language::Russian},
        {QStringLiteral("th"), Language::Thai},
        {QStringLiteral("zh-Hans"), Language::ChineseSimplified},
        {QStringLiteral("es-MX"), Language::LatinAmericanSpanish},
        {QStringLiteral("zh-Hant"), Language::ChineseTraditional},
        {QStringLiteral("tr"), Language::Turkish},
    };
    return table;
}

const std::map<std::string, std::string>& steamLanguageNames()
{
    static const std::map<std::string, std::string> names{
        {"schinese", "Chinese (Simplified)"},   {"tchinese", "Chinese (Traditional)"},
        {"latam", "Latin American Spanish"},    {"koreana", "Korean"},
        {"brazilian", "Portuguese (Brazilian)"},
    };
    return names;
}

/// One locale code read into a fixed buffer. The line for a failure names the identifier and the
/// system's error code; the line for a success names the code.
OptionalText readLocaleCode(std::uint16_t languageId, oslayer::LcType type, std::string_view failureLine,
                            std::string_view successLine)
{
    char16_t buffer[codeBufferSize] = {};
    if (oslayer::getLocaleInfo(languageId, type, buffer, codeBufferSize) == 0) {
        logError(failureLine, languageId, oslayer::getLastError());
        return {};
    }
    const QString code = QString::fromUtf16(buffer);
    logInformation(successLine, code);
    return code;
}

} // namespace

const std::array<Language, 18>& supportedLauncherLanguages()
{
    static const std::array<Language, 18> languages{
        Language::Arabic,   Language::ChineseSimplified, Language::ChineseTraditional, Language::Czech,
        Language::English,  Language::French,            Language::German,             Language::Hungarian,
        Language::Italian,  Language::Japanese,          Language::Korean,             Language::LatinAmericanSpanish,
        Language::Polish,   Language::PortugueseBrazilian, Language::Russian,          Language::Spanish,
        Language::Thai,     Language::Turkish,
    };
    return languages;
}

bool isSupportedLauncherLanguage(Language language)
{
    const auto& languages = supportedLauncherLanguages();
    return std::find(languages.begin(), languages.end(), language) != languages.end();
}

OptionalLanguage operatingSystemLanguage()
{
    logInformation("Retrieving operating system language.");
    const std::uint16_t languageId = oslayer::getUserDefaultUiLanguage();
    const OptionalText normalized = normalizeLocale(languageId);
    if (!normalized) {
        return {};
    }
    return languageOfNormalizedLocale(*normalized);
}

OptionalText normalizeLocale(std::uint16_t languageId)
{
    const OptionalText languageCode =
        readLocaleCode(languageId, oslayer::LOCALE_SISO639LANGNAME,
                       "Could not retrieve language from language ID '{}'. Code: {}", "The locale's language is '{}'.");
    if (!languageCode) {
        return {};
    }
    if (*languageCode == QLatin1String("es")) {
        return normalizeSpanishLocale(languageId);
    }
    if (*languageCode == QLatin1String("zh")) {
        return normalizeChineseLocale(languageId);
    }
    logDebug("Language '{}' requires no special processing.", *languageCode);
    return languageCode;
}

OptionalText normalizeSpanishLocale(std::uint16_t languageId)
{
    logDebug("Handling Spanish locale.");
    const OptionalText region =
        readLocaleCode(languageId, oslayer::LOCALE_SISO3166CTRYNAME,
                       "Could not retrieve region from language ID '{}'. Code: {}", "The locale's region is '{}'.");
    if (!region) {
        return {};
    }
    if (*region == QLatin1String("ES")) {
        logDebug("The locale region is 'ES'.");
        return QStringLiteral("es-ES");
    }
    logDebug("The locale region is not 'ES'.");
    return QStringLiteral("es-MX");
}

OptionalText normalizeChineseLocale(std::uint16_t languageId)
{
    logDebug("Handling Chinese locale.");
    const OptionalText scripts = localeScripts(languageId);
    if (!scripts) {
        return {};
    }
    if (scripts->contains(QLatin1String("Hant"))) {
        logDebug("The locale scripts contain 'Hant'.");
        return QStringLiteral("zh-Hant");
    }
    logDebug("The locale scripts do not contain 'Hant'.");
    return QStringLiteral("zh-Hans");
}

OptionalText localeScripts(std::uint16_t languageId)
{
    const int size = oslayer::getLocaleInfo(languageId, oslayer::LOCALE_SSCRIPTS, nullptr, 0);
    if (size == 0) {
        logError("Could not determine scripts array size for language ID '{}'. Code: {}", languageId,
                 oslayer::getLastError());
        return {};
    }
    std::u16string buffer(static_cast<std::size_t>(size), u'\0');
    if (oslayer::getLocaleInfo(languageId, oslayer::LOCALE_SSCRIPTS, buffer.data(), size) == 0) {
        logError("Could not retrieve scripts for language ID '{}'. Code: {}", languageId, oslayer::getLastError());
        return {};
    }
    const QString scripts = QString::fromUtf16(buffer.c_str());
    logDebug("The locale scripts are '{}'.", scripts);
    return scripts;
}

OptionalLanguage languageOfNormalizedLocale(const QString& normalizedLocale)
{
    const auto& table = normalizedLocaleTable();
    const auto found = table.constFind(normalizedLocale);
    if (found == table.constEnd()) {
        logNotice("Normalized locale '{}' has no matching language.", normalizedLocale);
        return {};
    }
    logInformation("Normalized locale '{}' matches language '{}'.", normalizedLocale, language::toCode(found.value()));
    return found.value();
}

std::string steamLanguageToLanguageName(const std::string& steamLanguageName)
{
    const auto& names = steamLanguageNames();
    const auto found = names.find(steamLanguageName);
    return found != names.end() ? found->second : steamLanguageName;
}

OptionalLanguage steamLanguage()
{
    try {
        oslayer::RegistryKey key(steamKey, true);
        const std::string steamName = key.getString(steamLanguageValue);
        const std::string shownName = holvex::logging::outsideText(steamName);
        logInformation("Detected Steam language '{}'.", shownName);
        const OptionalLanguage found = language::allowedLanguageFromName(steamLanguageToLanguageName(steamName));
        logDebug("Mapped Steam language '{}' to '{}'.", shownName,
                 found ? language::languageInfo(*found).englishName : std::string("<unsupported>"));
        return found;
    } catch (const Poco::Exception& error) {
        logWarning("Failed to detect Steam language: {}.", error.displayText());
    } catch (const std::exception& error) {
        logWarning("Failed to detect Steam language: {}.", error.what());
    }
    return {};
}

Language chooseLauncherLanguage(const PersistedLanguage& persisted, const OptionalLanguage& gameLanguage,
                                const holvex::fundamentals::SupportedPlatform& initialPlatform)
{
    if (const OptionalLanguage stored = persisted.read()) {
        return *stored;
    }
    OptionalLanguage candidate = gameLanguage;
    if (!candidate && initialPlatform == holvex::fundamentals::SteamPlatform) {
        candidate = steamLanguage();
    }
    if (candidate && !isSupportedLauncherLanguage(*candidate)) {
        candidate = {};
    }
    if (!candidate) {
        candidate = operatingSystemLanguage();
    }
    const Language chosen = candidate ? *candidate : Language::English;
    persisted.write(chosen);
    return chosen;
}

} // namespace orv::launcher
