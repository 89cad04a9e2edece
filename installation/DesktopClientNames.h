#pragma once
// Names of the maker's desktop client and its parts that the programs' messages and attached log
// files carry.

namespace holvex::desktop_client {

/// The privileged Windows service.
inline constexpr const char* serviceName = "HolvexClientService";
/// The client's name as users see it.
inline constexpr const char* displayName = "QUV Holvex";
/// The client program, its updater and its first-start set-up, as their log files are named.
inline constexpr const char* clientName = "HolvexClient";
inline constexpr const char* updaterName = "HolvexUpdater";
inline constexpr const char* initializationName = "HolvexInitialization";

} // namespace holvex::desktop_client
