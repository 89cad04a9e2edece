/*
 * Answers whether the machine is connected, from the network seed when there is one and from the
 * host's interfaces otherwise. A seed that cannot be read counts as absent, so the host then
 * decides. Failures leave their reason in the last error.
 */
#include "oslayer/network/Network.h"
#include "oslayer/network/NetworkInternal.h"

#include "oslayer/machine/MachineSeeds.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>

namespace oslayer {

using internals::connectedMember;
using internals::errorMember;
using internals::flagsMember;
using internals::networkSeed;

namespace {

/// Whether an interface other than loopback is up; the errno of a failed listing otherwise.
bool hostHasConnection(int& listingError) noexcept
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        listingError = errno;
        return false;
    }
    bool connected = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // Being up is enough: no address is looked at and nothing is sent.
        if ((entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0) {
            connected = true;
            break;
        }
    }
    ::freeifaddrs(interfaces);
    return connected;
}

} // namespace

bool internetGetConnectedState(ConnectionFlags* flags, std::uint32_t reserved) noexcept
{
    if (flags == nullptr || reserved != 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *flags = 0;
    // A seed settles the answer alone, and its flags are handed out even when it says
    // disconnected.
    if (const auto seed = seededConnectedState()) {
        *flags = seed->flags;
        if (!seed->connected) {
            setLastError(seed->error);
        }
        return seed->connected;
    }
    // Stays 0 when the listing worked, which tells a host without a connection from a failed
    // listing.
    int listingError = 0;
    if (hostHasConnection(listingError)) {
        *flags = INTERNET_CONNECTION_LAN;
        return true;
    }
    setLastError(listingError != 0 ? fromErrno(listingError) : ERROR_NOT_CONNECTED);
    return false;
}

std::optional<ConnectedStateSeed> seededConnectedState() noexcept
{
    try {
        const auto document = seeds::readSeed(networkSeed);
        if (document.isNull()) {
            return std::nullopt;
        }
        ConnectedStateSeed seed;
        // Missing members have defaults: an empty object means disconnected, with flags 0 and
        // ERROR_NOT_CONNECTED.
        seed.connected = document->optValue<bool>(connectedMember, false);
        seed.flags = document->optValue<ConnectionFlags>(flagsMember, 0);
        seed.error = document->optValue<ErrorCode>(errorMember, ERROR_NOT_CONNECTED);
        return seed;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace oslayer
