#pragma once
// A fake machine with the updater installed in the launcher's data folder, for runs of the real
// ORVupdater.exe: its own machine root, the program and a trust store beside it, and the backend
// endpoints pointed at loopback so that nothing leaves the machine.

#include "foundation/KnownFolders.h"
#include "online/environment/EnvironmentSettings.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"
#include "foundation/tests/FileTestSupport.h"

#include <filesystem>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

namespace updater_test {

class UpdaterMachine {
public:
    /// Installs the program with the trust store; the endpoints given (key to "host:port") and the
    /// problem-report collector (a closed loopback port unless given) go into environment.json.
    explicit UpdaterMachine(const std::string& trustStore = "/etc/ssl/certs/ca-certificates.crt",
                            std::map<std::string, std::string> endpoints = {})
    {
        dataFolder = std::filesystem::path(holvex::file_system::localAppDataFolder()) / "Programs" / "Falkrin Orv" /
                     "ORVlauncher";
        std::filesystem::create_directories(dataFolder / "resources");
        std::filesystem::copy_file(ORV_UPDATER_PROGRAM, program());
        std::filesystem::copy_file(trustStore, dataFolder / "resources" / "certificates.pem");
        endpoints.emplace("insights-collector", "127.0.0.1:1");
        std::string json = "{\"endpoints\":{";
        for (const auto& [key, host] : endpoints) {
            json += (json.back() == '{' ? "\"" : ",\"") + key + "\":\"" + host + "\"";
        }
        json += "}}";
        file_test_support::write(holvex::environment::environmentSettingsPath(), json);
        // The programs run as a signed-in user does, not elevated (as root they would count as
        // elevated, and a de-elevated start needs a desktop shell this machine has not).
        const testing_support::ToolResult seeded =
            testing_support::runProgram(testing_support::toolPath().string(), {"processes", "elevated", "no"});
        if (seeded.exitCode != 0) {
            throw std::runtime_error("orv-oslayer could not seed the elevation: " + seeded.err);
        }
    }

    std::filesystem::path program() const { return dataFolder / "ORVupdater.exe"; }
    std::filesystem::path logs() const { return dataFolder / "logs"; }
    std::filesystem::path locks() const { return dataFolder / "locks"; }
    std::filesystem::path downloadFolder() const { return dataFolder / "download"; }
    std::filesystem::path prefetchFolder() const { return dataFolder / "prefetch"; }

    /// Runs the installed program with the arguments in the data folder; its exit status (0-255).
    int run(const std::vector<std::string>& arguments, const std::filesystem::path& program = {}) const
    {
        return testing_support::runProgram(program.empty() ? this->program().string() : program.string(), arguments)
            .exitCode;
    }

    /// The content of the log file, empty when there is none.
    std::string log(const std::string& name) const
    {
        const std::filesystem::path file = logs() / name;
        return std::filesystem::exists(file) ? file_test_support::content(file) : std::string();
    }

    testing_support::TemporaryMachineRoot machine;
    std::filesystem::path dataFolder;
};

} // namespace updater_test
