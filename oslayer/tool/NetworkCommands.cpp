// orv-oslayer commands for the machine's connected state.

#include "oslayer/network/Network.h"
#include "oslayer/seeds/NetworkSeeds.h"
#include "oslayer/tool/ToolCommands.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace {

using oslayer::tool::Arguments;
using oslayer::tool::exitSuccess;
using oslayer::tool::exitUsage;

// The first form has no indent because main's help puts two spaces before the whole text; the
// later forms carry their own.
constexpr const char* networkUsage =
    "network none                         seed a machine without a network adapter (the call fails)\n"
    "  network host                         answer from this host's interfaces\n"
    "  network seed <0|1> <flags> [<error>] seed the result, the flags word and the last error\n"
    "  network dump                         print the seeded answer, or host";

/// A 32-bit number in decimal or, with "0x", hexadecimal; nothing for anything else.
std::optional<std::uint32_t> parseWord(const std::string& text)
{
    // stoull accepts a sign and would wrap a negative number, so a leading sign is refused before
    // it is called.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        // Base 0 lets the prefix pick the base: 0x10 gives 16, 10 gives 10.
        const unsigned long long value = std::stoull(text, &used, 0);
        // used counts the characters read, so 12abc stops at 2 of 5 and is refused; 0x100000000 is
        // one past the 32-bit range and is refused too.
        if (used != text.size() || value > 0xFFFFFFFFULL) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    } catch (const std::exception&) {
        // stoull throws when it finds no digits or the number does not fit its type; both become
        // the empty result.
        return std::nullopt;
    }
}

int network(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        const auto seed = oslayer::seededConnectedState();
        if (!seed) {
            out << "host\n";
        } else {
            out << "connected\t" << (seed->connected ? 1 : 0) << '\n'
                << "flags\t" << seed->flags << '\n'
                << "error\t" << seed->error << '\n';
        }
        return exitSuccess;
    }
    if (args.size() == 1 && args[0] == "none") {
        oslayer::seedConnectedState(oslayer::noNetworkAdapter);
        return exitSuccess;
    }
    if (args.size() == 1 && args[0] == "host") {
        // An empty optional takes the place of a seed here, the case that dump prints as host.
        oslayer::seedConnectedState(std::nullopt);
        return exitSuccess;
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "seed") {
        const auto flags = parseWord(args[2]);
        // A missing fourth word gives ERROR_NOT_CONNECTED, while an unreadable one leaves error
        // empty and ends in the usage message below.
        const auto error = args.size() == 4 ? parseWord(args[3]) : std::optional<std::uint32_t>(oslayer::ERROR_NOT_CONNECTED);
        if ((args[1] != "0" && args[1] != "1") || !flags || !error) {
            err << "usage: " << networkUsage << '\n';
            return exitUsage;
        }
        oslayer::seedConnectedState(oslayer::ConnectedStateSeed{args[1] == "1", *flags, *error});
        return exitSuccess;
    }
    err << "usage: " << networkUsage << '\n';
    return exitUsage;
}

const oslayer::tool::ToolCommandRegistration networkCommands{"network", networkUsage, &network};

} // namespace
