#pragma once
// The user's geographic location (GetUserGeoID, GetGeoInfoW).
//
// This machine numbers nations by their ISO 3166-1 numeric code (the United States are 840,
// Germany 276). The user's nation is the decimal text of the string value "Nation" of
// HKEY_CURRENT_USER\Control Panel\International\Geo, where the system keeps it too; seed it with
// setUserGeoId (oslayer/seeds/LanguageSeeds.h) or "orv-oslayer geo set". When that value is missing the answer is
// GEOID_NOT_AVAILABLE on a machine under ORV_SYSTEM_ROOT, and on this host's own machine the
// territory of the locale (LC_ALL, else LC_MESSAGES, else LANG, e.g. "de_DE.UTF-8").

#include "oslayer/WinError.h"

#include <cstdint>
#include <optional>
#include <string>

namespace oslayer {

using GeoId = std::int32_t;
using GeoClass = std::uint32_t;
using GeoType = std::uint32_t;

inline constexpr GeoId GEOID_NOT_AVAILABLE = -1;

inline constexpr GeoClass GEOCLASS_ALL = 0;
inline constexpr GeoClass GEOCLASS_REGION = 14;
inline constexpr GeoClass GEOCLASS_NATION = 16;

inline constexpr GeoType GEO_NATION = 1;   ///< the id in decimal
inline constexpr GeoType GEO_ISO2 = 4;     ///< "US"
inline constexpr GeoType GEO_ISO3 = 5;     ///< "USA"
inline constexpr GeoType GEO_ISO_UN_NUMBER = 12; ///< "840"

/// The user's nation for GEOCLASS_NATION; GEOID_NOT_AVAILABLE when none is set and for other classes.
GeoId getUserGeoId(GeoClass geoClass);

/// Writes the facts of a location as UTF-16 text with a terminating NUL. With size 0 (data may be
/// null) it answers the size needed, in characters with the NUL. Answers the characters written,
/// or 0 with the last error: ERROR_INVALID_PARAMETER for an unknown id, a negative size, or null
/// data with a size; ERROR_INVALID_FLAGS for a type this machine does not know;
/// ERROR_INSUFFICIENT_BUFFER when the size is too small. The language is not used: the texts are
/// codes, the same in every language.
int getGeoInfo(GeoId location, GeoType type, char16_t* data, int size, std::uint16_t language) noexcept;

/// The same fact as UTF-8 text; nothing (last error set as above) on failure.
std::optional<std::string> geoInfo(GeoId location, GeoType type);

/// The id of a nation given by ISO 3166-1 alpha-2 or alpha-3 code (any case) or numeric code.
std::optional<GeoId> geoIdFromCode(const std::string& code);

} // namespace oslayer
