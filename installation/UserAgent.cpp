#include "installation/UserAgent.h"

#include "foundation/windows/OperatingSystem.h"
#include "diagnostics/BuildInformation.h"

#include <Poco/Environment.h>

#include <fmt/format.h>

namespace orv::launcher {

namespace {

/// The system's bitness. On Windows a 32-bit program asks whether it runs under the 64-bit
/// emulation; this host runs the program natively, so the machine's architecture answers.
const char* systemBitness()
{
    return Poco::Environment::osArchitecture().find("64") != std::string::npos ? "64" : "32";
}

} // namespace

std::string buildUserAgent(const std::string& application)
{
    return fmt::format("ORVlauncher/{version} ({app}) ({os} {bit}-bit)",
                       fmt::arg("version", holvex::logging::buildVersionText()), fmt::arg("app", application),
                       fmt::arg("os", holvex::operating_system::toString(holvex::operating_system::detectOperatingSystem())),
                       fmt::arg("bit", systemBitness()));
}

} // namespace orv::launcher
