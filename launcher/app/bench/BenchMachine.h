#pragma once
// The fake machine the start-up benchmark runs the launcher on: a machine root of its own
// (ORV_SYSTEM_ROOT, set for this process and so for the programs it starts), every backend
// endpoint on one loopback host so that no start-up request leaves the machine, a copy of the
// launcher with the page as gui/index.html and the given trust store beside it, a game folder with valid
// configuration files and a game program with a version resource, and the machine's ProgramData
// folder among the generic data locations, as on Windows. Everything is removed again when the
// object goes, unless it is kept for starting the launcher there by hand (a profiler run).

#include "testing/TemporaryDirectory.h"

#include <filesystem>
#include <string>

namespace orv::launcher_bench {

/// Where the launcher's backend requests go and what it trusts there.
struct Services {
    /// "127.0.0.1:<port>", for every endpoint.
    std::string endpointHost;
    /// A PEM file, installed as the launcher's resources/certificates.pem.
    std::filesystem::path trustStore;
};

class BenchMachine {
public:
    /// launcherProgram: the built ORVlauncher.exe; frontendPage: the page to install; gameProgram: a
    /// Windows program file with a version resource; loggingLevel: written to environment.json when
    /// not 0 (otherwise the launcher's default).
    BenchMachine(const std::filesystem::path& launcherProgram, const std::filesystem::path& frontendPage,
                 const std::filesystem::path& gameProgram, const Services& services, int loggingLevel);
    ~BenchMachine();

    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    const std::filesystem::path& root() const { return root_; }
    /// Leaves the machine in place when the object goes.
    void keep()
    {
        kept_ = true;
        folder_.keep();
    }
    std::filesystem::path launcher() const { return root_ / "program" / "ORVlauncher.exe"; }
    std::filesystem::path page() const { return root_ / "program" / "gui" / "index.html"; }
    std::filesystem::path gameDirectory() const { return root_ / "game"; }
    /// Where the bare page load keeps its engine storage (the launcher keeps its own beside its program).
    std::filesystem::path bareStorage() const { return root_ / "bare-web-engine-storage"; }

private:
    void install(const std::filesystem::path& launcherProgram, const std::filesystem::path& frontendPage,
                 const std::filesystem::path& gameProgram, const Services& services, int loggingLevel) const;

    testing_support::TemporaryDirectory folder_{"orv-launcher-bench"};
    std::filesystem::path root_{folder_.path()};
    bool kept_ = false;
};

} // namespace orv::launcher_bench
