/*
 * Asks the system for its connected state, falls back on the returned flags when the call reports
 * no connection, and turns those flags into text for the trace log.
 */
#include "online/NetworkAdapter.h"

#include "logging/LogTemplate.h"
#include "oslayer/network/Network.h"

namespace holvex::connectivity {

namespace {

struct FlagText {
    std::uint32_t flag;
    const char* text;
};

constexpr FlagText flagTexts[] = {
    {oslayer::INTERNET_CONNECTION_CONFIGURED,
     "has a valid connection to the internet, but it might or might not be currently connected"},
    {oslayer::INTERNET_CONNECTION_LAN, "uses a local area network to connect to the internet"},
    {oslayer::INTERNET_CONNECTION_MODEM, "uses a modem to connect to the internet"},
    {oslayer::INTERNET_CONNECTION_OFFLINE, "is in offline mode"},
    {oslayer::INTERNET_CONNECTION_PROXY, "uses a proxy server to connect to the internet"},
    {oslayer::INTERNET_RAS_INSTALLED, "has RAS installed"},
};

} // namespace

bool isNetworkAdapterAvailable()
{
    // Zero first: a failing call that writes no flags must not leave a configured bit behind.
    oslayer::ConnectionFlags flags = 0;
    const bool connected = oslayer::internetGetConnectedState(&flags, 0);
    if (!connected) {
        // The error code is read while the arguments are evaluated, before the logger runs and its
        // own system calls can overwrite it.
        logging::logWarning("Failed to get network interface status, error code {}.", oslayer::getLastError());
    } else if (logging::isTraceEnabled()) {
        logging::logTrace("The network interface has {} and the local system {}.",
                          "at least one connection to the internet available", describeConnectionFlags(flags));
    }
    // After a failed call, flags 0x42 still give true through the 0x40 bit, while 0x20 alone gives
    // false.
    return connected || (flags & oslayer::INTERNET_CONNECTION_CONFIGURED) != 0;
}

std::string describeConnectionFlags(std::uint32_t flags)
{
    std::string description;
    for (const auto& entry : flagTexts) {
        if ((flags & entry.flag) != 0) {
            if (!description.empty()) {
                description += " and ";
            }
            description += entry.text;
        }
    }
    // Flags 0x12 give the local area network text, " and ", then the RAS text. A bit outside the
    // table shows only when no known one is set: 0x80 gives "is in the state 128", 0x82 just the
    // network text.
    return description.empty() ? "is in the state " + std::to_string(flags) : description;
}

} // namespace holvex::connectivity
