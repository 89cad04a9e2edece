/*
 * Lays out a temporary machine on disk and points this process's environment at it. The
 * constructor sets the machine root variable first and then installs the files, so the paths
 * looked up during installation are asked for with that root in place. The destructor clears the
 * variable unless the machine is kept; the folder member looks after the files.
 */
#include "launcher/app/bench/BenchMachine.h"

#include "foundation/windows/KnownFolders.h"
#include "oslayer/system/KnownFolders.h"
#include "oslayer/machine/MachineRoot.h"
#include "environment/Endpoints.h"
#include "environment/EnvironmentSettings.h"
#include "testing/FileContents.h"

#include <cstdlib>
#include <fstream>

namespace orv::launcher_bench {

namespace {

using testing_support::writeFile;

std::string environmentSettings(const std::string& endpointHost, int loggingLevel)
{
    std::string json = "{\"endpoints\":{";
    for (const auto& endpoint : holvex::configuration::builtInEndpoints()) {
        // The text ends in an opening brace only before the first entry, so later entries get a
        // leading comma: {"a":"host" is followed by ,"b":"host". Keys and host are inserted
        // without escaping.
        json += (json.back() == '{' ? "\"" : ",\"") + std::string(endpoint.key) + "\":\"" + endpointHost + "\"";
    }
    json += "}";
    // At 0 the key is left out altogether, not written as 0.
    if (loggingLevel != 0) {
        json += ",\"loggingLevel\":" + std::to_string(loggingLevel);
    }
    return json + "}";
}

} // namespace

BenchMachine::BenchMachine(const std::filesystem::path& launcherProgram, const std::filesystem::path& frontendPage,
                           const std::filesystem::path& gameProgram, const Services& services, int loggingLevel)
{
    ::setenv(oslayer::machineRootVariable, root_.c_str(), 1);
    // A constructor that throws never gets its destructor run, so the variable has to be cleared
    // here before the exception goes on. The members are already built and are still destroyed.
    try {
        install(launcherProgram, frontendPage, gameProgram, services, loggingLevel);
    } catch (...) {
        ::unsetenv(oslayer::machineRootVariable);
        throw;
    }
}

BenchMachine::~BenchMachine()
{
    // A kept machine leaves the variable set, so programs started later by this process still
    // inherit it.
    if (!kept_) {
        ::unsetenv(oslayer::machineRootVariable);
    }
}

void BenchMachine::install(const std::filesystem::path& launcherProgram, const std::filesystem::path& frontendPage,
                           const std::filesystem::path& gameProgram, const Services& services, int loggingLevel) const
{
    writeFile(holvex::environment::environmentSettingsPath(), environmentSettings(services.endpointHost, loggingLevel));
    // This also creates the program folder above gui, which the launcher's copy on the next line
    // needs, since copy_file makes no directories.
    std::filesystem::create_directories(page().parent_path());
    std::filesystem::copy_file(launcherProgram, launcher());
    std::filesystem::create_directories(launcher().parent_path() / "resources");
    std::filesystem::copy_file(services.trustStore, launcher().parent_path() / "resources" / "certificates.pem");
    std::filesystem::copy_file(frontendPage, page());
    // The game's program, with the version resource the window's version detection reads.
    std::filesystem::create_directories(gameDirectory() / "bin");
    std::filesystem::copy_file(gameProgram, gameDirectory() / "bin" / "Nexvale Prime.exe");
    writeFile(gameDirectory() / "launcher-configuration.json",
              R"({"gameId": "nexvalePrime", "platform": "quv", "executablePath": "bin/Nexvale Prime.exe"})");
    writeFile(gameDirectory() / "launcher-language.json", R"({"languageCode": "en-US"})");
    std::filesystem::create_directories(bareStorage());

    // On Windows the generic data locations include the machine's ProgramData folder, where the
    // store detectors look for their data; Qt reads them from XDG_DATA_DIRS on this host.
    const std::string programData =
        holvex::file_system::shellFolderPath(oslayer::CSIDL_COMMON_APPDATA, "ALLUSERSPROFILE");
    std::filesystem::create_directories(programData);
    // The machine's folder goes in front and the existing list stays behind it; when unset, the
    // usual XDG default takes its place. The joined string is complete before setenv replaces the
    // value this pointer refers to.
    const char* dataDirectories = std::getenv("XDG_DATA_DIRS");
    ::setenv("XDG_DATA_DIRS",
             (programData + ":" + (dataDirectories != nullptr ? dataDirectories : "/usr/local/share:/usr/share")).c_str(), 1);
}

} // namespace orv::launcher_bench
