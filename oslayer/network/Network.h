#pragma once
// Whether the machine has a connection to the internet (InternetGetConnectedState).
//
// On this host a connection is a network interface other than the loopback one that is up; it is
// reported as a local-area-network connection. A test seeds the answer instead (the machine seed
// "network", or "orv-oslayer network ..."): "no adapter" makes the call fail, and any result, flags
// word and last error can be seeded exactly.

#include "oslayer/WinError.h"

#include <cstdint>
#include <optional>

namespace oslayer {

using ConnectionFlags = std::uint32_t;

inline constexpr ConnectionFlags INTERNET_CONNECTION_MODEM = 0x01;
inline constexpr ConnectionFlags INTERNET_CONNECTION_LAN = 0x02;
inline constexpr ConnectionFlags INTERNET_CONNECTION_PROXY = 0x04;
inline constexpr ConnectionFlags INTERNET_CONNECTION_MODEM_BUSY = 0x08;
inline constexpr ConnectionFlags INTERNET_RAS_INSTALLED = 0x10;
inline constexpr ConnectionFlags INTERNET_CONNECTION_OFFLINE = 0x20;
inline constexpr ConnectionFlags INTERNET_CONNECTION_CONFIGURED = 0x40;

/// The last error of a machine without a connection: "This network connection does not exist."
inline constexpr ErrorCode ERROR_NOT_CONNECTED = 2250;

/// True when the machine has a connection; the flags word then describes it. False otherwise, with
/// the flags word (0 unless seeded) and the last error set: ERROR_NOT_CONNECTED without a
/// connection, ERROR_INVALID_PARAMETER for a null flags pointer or a reserved value other than 0,
/// the mapped errno when the interfaces cannot be listed.
bool internetGetConnectedState(ConnectionFlags* flags, std::uint32_t reserved) noexcept;

/// What the call answers on a seeded machine.
struct ConnectedStateSeed {
    bool connected = false;
    ConnectionFlags flags = 0;
    /// The last error of a failing call.
    ErrorCode error = ERROR_NOT_CONNECTED;
};

/// The seed of a machine without any network adapter.
inline constexpr ConnectedStateSeed noNetworkAdapter{false, 0, ERROR_NOT_CONNECTED};

/// The seeded answer, or nothing (no machine root or no seed: the host answers). A seed that cannot
/// be read counts as none. Never throws. oslayer/seeds/NetworkSeeds.h seeds it.
std::optional<ConnectedStateSeed> seededConnectedState() noexcept;

} // namespace oslayer
