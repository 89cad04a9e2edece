#pragma once
// Seeding the user's language and location: the interface language and the failures of locale
// facts (oslayer/system/NationalLanguage.h), and the user's nation (oslayer/system/GeoLocation.h).

#include "oslayer/system/GeoLocation.h"
#include "oslayer/system/NationalLanguage.h"
#include "oslayer/WinError.h"

#include <optional>

namespace oslayer {

/// Sets the user's interface language on this machine (its registry value); nothing removes it.
/// Answers ERROR_SUCCESS, ERROR_INVALID_PARAMETER for an unknown locale, or the store's error.
ErrorCode setUserUiLanguage(std::optional<LangId> language);

/// Makes getLocaleInfo fail for a kind of fact with the error; ERROR_SUCCESS makes it work again.
/// Throws std::runtime_error without a machine root.
void seedLocaleInfoFailure(LcType type, ErrorCode error);

/// Sets the user's nation on this machine (its registry value); GEOID_NOT_AVAILABLE removes it.
/// Answers ERROR_SUCCESS or the store's error.
ErrorCode setUserGeoId(GeoId location);

} // namespace oslayer
