#pragma once
// Whether the machine has an internet connection configured, as the system tells it.

#include <cstdint>
#include <string>

namespace holvex::connectivity {

/// Asks the system's connected state. True when the call succeeds, or when it fails but the flags
/// word still says a connection is configured (0x40). A failing call logs "Failed to get network
/// interface status, error code <n>." at warning level; with trace logging a successful one logs
/// "The network interface has at least one connection to the internet available and the local
/// system <flags description>.".
bool isNetworkAdapterAvailable();

/// The texts of the set flags (configured 0x40, local area network 0x02, modem 0x01, offline 0x20,
/// proxy 0x04, remote access installed 0x10, in this order) joined by " and "; "is in the state "
/// and the word in decimal when none of them is set.
std::string describeConnectionFlags(std::uint32_t flags);

} // namespace holvex::connectivity
