#pragma once
// What each return code of the updater (and of the desktop client, which shares the table) means,
// as the logs and problem reports write it.

#include "foundation/ReturnCode.h"

#include <string>

namespace holvex::fundamentals {

/// The code's message. A value without one (-15, -26, -28, -29, -38 or one outside 3 to -54)
/// throws std::logic_error "Unrecognised conversion of the strong enumeration type
/// ReturnCode(<value>) to its weak type mapping.".
std::string returnCodeMessage(ReturnCode code);

/// The codes the updater's strategies answer, by what they mean.
namespace return_codes {
inline constexpr ReturnCode success{0};
inline constexpr ReturnCode updatePending{1};
inline constexpr ReturnCode upToDate{3};
inline constexpr ReturnCode unsupportedCommand{-3};
inline constexpr ReturnCode invalidData{-13};
inline constexpr ReturnCode invalidParameters{-16};
inline constexpr ReturnCode updaterRunning{-17};
inline constexpr ReturnCode metadataDownloadFailed{-18};
inline constexpr ReturnCode metadataParsingFailed{-19};
inline constexpr ReturnCode downloadFailed{-20};
inline constexpr ReturnCode movingFailed{-21};
inline constexpr ReturnCode launchingUpdater{-27};
/// An elevated run met a link in the install, which only a run with the user's own rights follows.
inline constexpr ReturnCode deelevationNeeded{-31};
inline constexpr ReturnCode prefetchFailed{-33};
inline constexpr ReturnCode hashVerificationFailed{-47};
inline constexpr ReturnCode rollbackFailed{-48};
inline constexpr ReturnCode setUpFailed{-49};
inline constexpr ReturnCode elevationRequired{-51};
} // namespace return_codes

} // namespace holvex::fundamentals
