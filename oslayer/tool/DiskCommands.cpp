// orv-oslayer commands for the volumes' free space.

#include "oslayer/machine/DiskSpaceSeed.h"
#include "oslayer/seeds/DiskSeeds.h"
#include "oslayer/tool/ToolCommands.h"

#include <ostream>
#include <string>

namespace {

using oslayer::tool::Arguments;

constexpr const char* disksUsage =
    "disks free <bytes>|host              seed the bytes free on every volume, or use the host's figures\n"
    "  disks dump                           print the seeded free bytes, or host";

// Handles both forms of the command. Only "free" checks its argument; a refused number leaves the
// seed untouched because seeding comes last.
int disks(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        const auto seeded = oslayer::seededFreeDiskSpace();
        out << "free\t" << (seeded ? std::to_string(*seeded) : std::string("host")) << '\n';
        return oslayer::tool::exitSuccess;
    }
    if (args.size() == 2 && args[0] == "free") {
        if (args[1] == "host") {
            oslayer::seedFreeDiskSpace(std::nullopt);
            return oslayer::tool::exitSuccess;
        }
        std::size_t used = 0;
        unsigned long long bytes = 0;
        try {
            bytes = std::stoull(args[1], &used, 10);
        } catch (const std::exception&) {
            // Text without digits, empty text and values too large for unsigned long long end up
            // here; zero marks them as refused for the test below.
            used = 0;
        }
        // Comparing with the full length refuses trailing text: "12kB" stops after 2 of 4
        // characters. The sign is tested because stoull accepts "-1" and wraps it to a huge count.
        if (used == 0 || used != args[1].size() || args[1][0] == '-') {
            err << "not a number of bytes: '" << args[1] << "'\n";
            return oslayer::tool::exitUsage;
        }
        oslayer::seedFreeDiskSpace(bytes);
        return oslayer::tool::exitSuccess;
    }
    err << "usage: " << disksUsage << '\n';
    return oslayer::tool::exitUsage;
}

const oslayer::tool::ToolCommandRegistration diskCommands{"disks", disksUsage, &disks};

} // namespace
