// orv-oslayer commands for the service table and the code-signing trust roots and clock.

#include "oslayer/security/CodeSigning.h"
#include "oslayer/processes/ServiceControl.h"
#include "oslayer/seeds/CodeSigningSeeds.h"
#include "oslayer/seeds/ServiceSeeds.h"
#include "oslayer/tool/ToolCommands.h"

#include <ostream>
#include <string>

namespace {

using oslayer::tool::Arguments;

constexpr const char* servicesUsage =
    "services add <name> <binary path> [demand|auto|disabled] [description]\n"
    "                                       seed a stopped service (the binary path is a command line)\n"
    "  services dump                        print the service table";

constexpr const char* codesigningUsage =
    "codesigning trust <pem file>         set the trust roots of code signers and time-stamping\n"
    "                                       authorities (one or more certificates)\n"
    "  codesigning time <seconds|host>      check signatures without a timestamp at that time\n"
    "                                       (seconds since 1970, UTC) instead of the host's clock\n"
    "  codesigning dump                     print the trust roots and the seeded time";

int services(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        out << oslayer::dumpServices() << '\n';
        return oslayer::tool::exitSuccess;
    }
    // The description is the fifth word, so it can be given only after a start type.
    if (args.size() >= 3 && args.size() <= 5 && args[0] == "add") {
        oslayer::ServiceConfig config;
        config.name = args[1];
        config.binaryPath = args[2];
        // Without a fourth word startType keeps the value that ServiceConfig starts with.
        if (args.size() >= 4) {
            if (args[3] == "demand") {
                config.startType = oslayer::SERVICE_DEMAND_START;
            } else if (args[3] == "auto") {
                config.startType = oslayer::SERVICE_AUTO_START;
            } else if (args[3] == "disabled") {
                config.startType = oslayer::SERVICE_DISABLED;
            } else {
                err << "unknown start type: '" << args[3] << "'\n";
                return oslayer::tool::exitUsage;
            }
        }
        if (args.size() == 5) {
            config.description = args[4];
        }
        // Checked before seedService is called, so a refused name leaves the table unchanged. Both
        // kinds of slash are refused: a/b and a\b are not names.
        if (config.name.empty() || config.name.find_first_of("/\\") != std::string::npos) {
            err << "not a service name: '" << config.name << "'\n";
            return oslayer::tool::exitUsage;
        }
        oslayer::seedService(config);
        return oslayer::tool::exitSuccess;
    }
    err << "usage: " << servicesUsage << '\n';
    return oslayer::tool::exitUsage;
}

// Each form is matched by its first word and its exact word count, so time without a value falls
// through to the usage message.
int codesigning(const Arguments& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && args[0] == "dump") {
        out << "trustRoot\t" << oslayer::codeSigningTrustRoot() << '\n';
        // The time line appears only when a time is seeded; without it the output has the
        // trustRoot line alone and the host's clock applies.
        if (const auto time = oslayer::seededCodeSigningTime()) {
            out << "time\t" << *time << '\n';
        }
        return oslayer::tool::exitSuccess;
    }
    if (args.size() == 2 && args[0] == "time") {
        if (args[1] == "host") {
            // An empty optional removes the seeded time, so dump no longer prints one.
            oslayer::seedCodeSigningTime(std::nullopt);
            return oslayer::tool::exitSuccess;
        }
        // used receives the number of characters stoll read. It separates a good number from both
        // kinds of bad input: it is 0 when stoll throws, and smaller than the word when something
        // follows the digits.
        std::size_t used = 0;
        long long seconds = 0;
        try {
            seconds = std::stoll(args[1], &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // 12x gives used 2 against a size of 3 and is refused; -60 is read whole and means one
        // minute before 1970.
        if (used == 0 || used != args[1].size()) {
            err << "not a time in seconds since 1970: '" << args[1] << "'\n";
            return oslayer::tool::exitUsage;
        }
        oslayer::seedCodeSigningTime(seconds);
        return oslayer::tool::exitSuccess;
    }
    if (args.size() == 2 && args[0] == "trust") {
        // The path is handed on as typed; this command does not open the file itself.
        oslayer::seedCodeSigningTrustRoot(args[1]);
        return oslayer::tool::exitSuccess;
    }
    err << "usage: " << codesigningUsage << '\n';
    return oslayer::tool::exitUsage;
}

const oslayer::tool::ToolCommandRegistration servicesRegistration{"services", servicesUsage, &services};
const oslayer::tool::ToolCommandRegistration codesigningRegistration{"codesigning", codesigningUsage, &codesigning};

} // namespace
