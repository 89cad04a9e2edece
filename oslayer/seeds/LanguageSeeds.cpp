/*
 * The interface language and the nation go into registry values through the registry seeding
 * functions and report errors as codes. Failures of locale facts go into a seed document of their
 * own instead, and problems there surface as exceptions.
 */
#include "oslayer/seeds/LanguageSeeds.h"

#include "oslayer/system/GeoLocationInternal.h"
#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/system/NationalLanguageInternal.h"
#include "oslayer/seeds/RegistrySeeds.h"

#include <Poco/JSON/Object.h>

#include <stdexcept>
#include <string>

namespace oslayer {

using internals::desktopKey;
using internals::failureSeed;
using internals::geoKey;
using internals::nationValue;
using internals::uiLanguageValue;

ErrorCode setUserUiLanguage(std::optional<LangId> language)
{
    if (!language) {
        const ErrorCode error = registrySeedRemove(desktopKey, std::string(uiLanguageValue));
        // A value that is already absent is the state asked for, so removing twice succeeds both
        // times.
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    // The registry value holds the locale's name, not its number, so only a language with known
    // facts can be stored.
    const LocaleFacts* facts = findLocale(*language);
    if (facts == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return registrySeedValue(desktopKey, RegistryValue::string(uiLanguageValue, facts->name));
}

void seedLocaleInfoFailure(LcType type, ErrorCode error)
{
    const auto name = localeInfoTypeName(type);
    if (!name) {
        // Thrown before the document is read, so an unknown kind changes nothing.
        throw std::invalid_argument("unknown kind of locale fact " + std::to_string(type));
    }
    auto document = seeds::readSeedForChange(failureSeed);
    if (error == ERROR_SUCCESS) {
        document->remove(*name);
    } else {
        document->set(*name, static_cast<Poco::Int64>(error));
    }
    seeds::writeSeed(failureSeed, document);
}

ErrorCode setUserGeoId(GeoId location)
{
    if (location == GEOID_NOT_AVAILABLE) {
        const ErrorCode error = registrySeedRemove(geoKey, std::string(nationValue));
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    // The nation is stored as decimal text: 244 becomes "244".
    return registrySeedValue(geoKey, RegistryValue::string(nationValue, std::to_string(location)));
}

} // namespace oslayer
