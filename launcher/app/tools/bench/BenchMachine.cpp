/*
 * Builds a throwaway machine root in the temporary folder and points this process at it through
 * the machine-root environment variable. The constructor fills the root with settings whose
 * endpoints all lead to a closed local port, copies of the launcher and its page, and a game
 * folder; the destructor unsets the variable and deletes the tree. The variable belongs to the
 * whole process, so two such objects must not be alive at the same time.
 */
#include "launcher/app/tools/bench/BenchMachine.h"

#include "oslayer/MachineRoot.h"
#include "online/environment/Endpoints.h"
#include "online/environment/EnvironmentSettings.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orv::launcher_bench {

namespace {

// Nothing listens on port 1 of the loopback address: every request fails at once, and locally.
constexpr const char* closedLoopbackHost = "127.0.0.1:1";

void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing brings out a failed open or a buffered write error here; the stream's destructor
    // would drop it silently.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string environmentSettings(int loggingLevel)
{
    std::string json = "{\"endpoints\":{";
    for (const auto& endpoint : holvex::configuration::builtInEndpoints()) {
        json += (json.back() == '{' ? "\"" : ",\"") + std::string(endpoint.key) + "\":\"" + closedLoopbackHost + "\"";
    }
    json += "}";
    if (loggingLevel != 0) {
        json += ",\"loggingLevel\":" + std::to_string(loggingLevel);
    }
    return json + "}";
}

} // namespace

BenchMachine::BenchMachine(const std::filesystem::path& launcherProgram, const std::filesystem::path& frontendPage,
                           int loggingLevel)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-launcher-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string afterwards holds the folder's real
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create the benchmark's machine root");
    }
    root_ = pattern;
    ::setenv(oslayer::machineRootVariable, root_.c_str(), 1);

    writeFile(holvex::environment::environmentSettingsPath(), environmentSettings(loggingLevel));
    std::filesystem::create_directories(page().parent_path());
    std::filesystem::copy_file(launcherProgram, launcher());
    // The launcher's trust store lies beside it in the build.
    const std::filesystem::path trustStore = launcherProgram.parent_path() / "resources" / "certificates.pem";
    if (std::filesystem::exists(trustStore)) {
        std::filesystem::create_directories(launcher().parent_path() / "resources");
        std::filesystem::copy_file(trustStore, launcher().parent_path() / "resources" / "certificates.pem");
    }
    std::filesystem::copy_file(frontendPage, page());
    writeFile(gameDirectory() / "launcher-configuration.json",
              R"({"gameId": "nexvalePrime", "platform": "quv", "executablePath": "bin/Nexvale Prime.exe"})");
    writeFile(gameDirectory() / "launcher-language.json", R"({"languageCode": "en-US"})");
    std::filesystem::create_directories(bareStorage());
}

BenchMachine::~BenchMachine()
{
    ::unsetenv(oslayer::machineRootVariable);
    // The error code keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

} // namespace orv::launcher_bench
