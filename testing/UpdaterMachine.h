#pragma once
// A fake machine with the updater installed in the launcher's data folder, for runs of the real
// ORVupdater.exe: its own machine root, the program and a trust store beside it, and the backend
// endpoints pointed at loopback so that nothing leaves the machine. InstalledLauncher adds both
// components of an update server's releases, recorded as installed by an earlier update.
//
// Header only: it uses the foundation and online libraries, which the tests that include it link
// and the test support library does not.

#include "foundation/windows/KnownFolders.h"
#include "foundation/settings/SettingsFiles.h"
#include "testing/FileContents.h"
#include "environment/EnvironmentSettings.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"
#include "testing/UpdateServer.h"
#include "oslayer/Handles.h"
#include "oslayer/processes/Mutexes.h"
#include "oslayer/processes/Processes.h"

#include <QSettings>
#include <QString>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace testing_support {

class UpdaterMachine {
public:
    /// Installs the program with the trust store; the endpoints given (key to "host:port") and the
    /// problem-report collector (a closed loopback port unless given) go into environment.json.
    explicit UpdaterMachine(const std::string& updaterProgram,
                            const std::string& trustStore = "/etc/ssl/certs/ca-certificates.crt",
                            std::map<std::string, std::string> endpoints = {})
    {
        dataFolder = std::filesystem::path(holvex::file_system::localAppDataFolder()) / "Programs" / "Falkrin Orv" /
                     "ORVlauncher";
        std::filesystem::create_directories(dataFolder / "resources");
        std::filesystem::copy_file(updaterProgram, program());
        std::filesystem::copy_file(trustStore, dataFolder / "resources" / "certificates.pem");
        endpoints.emplace("insights-collector", "127.0.0.1:1");
        std::string json = "{\"endpoints\":{";
        for (const auto& [key, host] : endpoints) {
            json += (json.back() == '{' ? "\"" : ",\"") + key + "\":\"" + host + "\"";
        }
        json += "}}";
        testing_support::writeFile(holvex::environment::environmentSettingsPath(), json);
        // The programs run as a signed-in user does, not elevated (as root they would count as
        // elevated, and a de-elevated start needs a desktop shell this machine has not).
        const ToolResult seeded = runProgram(toolPath().string(), {"processes", "elevated", "no"});
        if (seeded.exitCode != 0) {
            throw std::runtime_error("orv-oslayer could not seed the elevation: " + seeded.err);
        }
    }

    std::filesystem::path program() const { return dataFolder / "ORVupdater.exe"; }
    std::filesystem::path logs() const { return dataFolder / "logs"; }
    std::filesystem::path locks() const { return dataFolder / "locks"; }
    std::filesystem::path downloadFolder() const { return dataFolder / "download"; }
    std::filesystem::path prefetchFolder() const { return dataFolder / "prefetch"; }

    /// Runs the installed program (or the one given) with the arguments; its exit status (0-255).
    int run(const std::vector<std::string>& arguments, const std::filesystem::path& program = {}) const
    {
        return runProgram(program.empty() ? this->program().string() : program.string(), arguments).exitCode;
    }

    /// The content of the log file, empty when there is none.
    std::string log(const std::string& name) const
    {
        const std::filesystem::path file = logs() / name;
        return std::filesystem::exists(file) ? testing_support::readFile(file) : std::string();
    }

    TemporaryMachineRoot machine;
    std::filesystem::path dataFolder;
};

/// The names and sizes of the files (path to content, as InstalledLauncher::files() gives them), for
/// a failure's message: their contents hold programs.
inline std::string namesOf(const std::map<std::string, std::string>& files)
{
    std::string names;
    for (const auto& [name, content] : files) {
        names += name + " (" + std::to_string(content.size()) + " bytes)\n";
    }
    return names;
}

/// The launcher's options for an updater run (the launcher folder for both components).
inline std::vector<std::string> launcherOptions(const std::filesystem::path& launcherFolder,
                                                const std::string& strategy)
{
    return {"/updateClient",
            "/clientUpdatePath=" + launcherFolder.string(),
            "/updateRedist",
            "/redistUpdatePath=" + launcherFolder.string(),
            "/previousClientVersion=2.7.2.46",
            "/updateStrategy=" + strategy,
            "/noElevationRequired"};
}

/// The launcher folder with both components installed in a version, recorded in self-update.ini as
/// an earlier update leaves it, and the update server's host as the manifest endpoint.
class InstalledLauncher {
public:
    /// The updater's instance mutex, which every run that changes the install holds.
    static constexpr const char* updaterInstanceMutex = "Local\\ORV_LAUNCHER_UPDATER_SINGLE_INSTANCE_MUTEX";

    /// With `reportsToServer` the problem reports go to the update server too, which records them.
    InstalledLauncher(UpdateServer& server, const std::string& updaterProgram, const ComponentRelease& launcher,
                      const ComponentRelease& updater, bool reportsToServer = false)
        : machine(updaterProgram, server.server().trustStorePath(), endpointsOf(server, reportsToServer))
    {
        install("desktop-orv-launcher", launcher);
        install("desktop-orv-updater", updater);
    }

    /// Installs the release's files that are not there yet and records them, as the updater does.
    void install(const std::string& id, const ComponentRelease& release)
    {
        std::vector<QString> recorded;
        for (const auto& [path, content] : release.files) {
            const std::filesystem::path file = machine.dataFolder / path;
            if (!std::filesystem::exists(file)) {
                testing_support::writeFile(file, content);
            }
            recorded.push_back(QString::fromStdString(file.string()));
        }
        const bool written = holvex::file_system::editSettingsFile(
            (machine.dataFolder / "config" / "self-update.ini").string(),
            [&](QSettings& settings, holvex::file_system::SettingsFileState) {
                settings.setValue(QString::fromStdString("mount-point-" + id + "/version"),
                                  QString::fromStdString(release.version));
                settings.setValue(QString::fromStdString("mount-point-" + id + "/channel"), "master");
                settings.beginWriteArray(QString::fromStdString("update-files-" + id + "/files"));
                for (int index = 0; index < static_cast<int>(recorded.size()); ++index) {
                    settings.setArrayIndex(index);
                    settings.setValue("path", recorded[static_cast<std::size_t>(index)]);
                }
                settings.endArray();
                return true;
            },
            holvex::file_system::DamagedSettingsFile::Refuse);
        if (!written) {
            throw std::runtime_error("self-update.ini could not be written");
        }
    }

    /// Every regular file below the launcher folder but the updater's own state and logs.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(machine.dataFolder)) {
            const std::string relative = entry.path().lexically_relative(machine.dataFolder).generic_string();
            const std::string top = relative.substr(0, relative.find('/'));
            if (entry.is_regular_file() && top != "logs" && top != "config" && top != "download" &&
                top != "prefetch" && top != "locks") {
                found[relative] = testing_support::readFile(entry.path());
            }
        }
        return found;
    }

    /// Waits up to the time-out for the log file to hold the text.
    bool waitForLog(const std::string& name, const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (machine.log(name).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::filesystem::path prefetchedProgram() const
    {
        return machine.prefetchFolder() / "desktop-orv-updater" / "ORVupdater.exe";
    }

    /// Waits until no updater program of this machine runs any more (a run that Ready or a failure
    /// started detached included); false after the time-out.
    ///
    /// A process on its way out gives up its program and then its files to the eye of /proc before
    /// the kernel has dropped its locks: a run killed just now can show neither and still hold the
    /// updater's instance mutex, which the next start then finds taken. So a run counts as running
    /// until it has ended (its process gone or a zombie), and any run while that mutex still exists.
    ///
    /// A run may start another (a DisplayError run after a failure) and end at once. One look lists
    /// /proc first and reads each process's program after: a run that ended between the two shows no
    /// program, and the run it started may have come after the list. So the wait ends only at a look
    /// whose list was made after every run seen earlier was found ended.
    bool waitForUpdaters(std::chrono::milliseconds timeout = std::chrono::seconds(120)) const
    {
        const std::string folder = machine.dataFolder.string() + "/";
        const std::string root = machine.machine.path().string() + "/";
        const std::string self = std::to_string(::getpid());
        const auto under = [](const std::filesystem::path& link, const std::string& prefix) {
            std::error_code error;
            return std::filesystem::read_symlink(link, error).string().rfind(prefix, 0) == 0 && !error;
        };
        // The state and start time of a process ("" when it is gone); the start time tells a run
        // from a later process that got its id.
        const auto stateOf = [](const std::filesystem::path& process) -> std::pair<char, std::string> {
            std::ifstream file(process / "stat");
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const auto nameEnd = text.rfind(')');
            if (nameEnd == std::string::npos || nameEnd + 2 >= text.size()) {
                return {'\0', {}};
            }
            std::istringstream fields(text.substr(nameEnd + 2));
            std::string field;
            std::vector<std::string> values;
            while (fields >> field) {
                values.push_back(field);
            }
            // After the name: state (3rd field of the line), ..., start time (22nd).
            return {values.empty() ? '\0' : values[0][0], values.size() > 19 ? values[19] : std::string()};
        };
        std::map<std::string, std::string> seen; // process id to start time
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            bool running = false;
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                // This process (a test may hold files of the machine itself) under its number and
                // under "self" and "thread-self", and whatever else is no process.
                const std::string name = entry.path().filename().string();
                if (name == self || name.find_first_not_of("0123456789") != std::string::npos) {
                    continue;
                }
                bool ours = under(entry.path() / "exe", folder);
                std::error_code error;
                for (std::filesystem::directory_iterator fd(entry.path() / "fd", error), end; !ours && !error && fd != end;
                     fd.increment(error)) {
                    ours = under(fd->path(), root);
                }
                if (ours) {
                    seen.emplace(entry.path().filename().string(), stateOf(entry.path()).second);
                    running = true;
                }
            }
            // A run found ended in this look may have started one that this look's list missed.
            bool ended = false;
            for (auto run = seen.begin(); !running && run != seen.end();) {
                const auto [state, started] = stateOf(std::filesystem::path("/proc") / run->first);
                if (state == '\0' || state == 'Z' || state == 'X' || started != run->second) {
                    run = seen.erase(run);
                    ended = true;
                } else {
                    running = true;
                }
            }
            if (!running && ended) {
                continue;
            }
            if (!running) {
                const oslayer::Handle mutex = oslayer::openMutex(oslayer::SYNCHRONIZE, false, updaterInstanceMutex);
                if (mutex != oslayer::NULL_HANDLE) {
                    oslayer::closeHandle(mutex);
                    running = true;
                }
            }
            if (!running) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    /// The launcher's next start with the update check due, as its scheduler runs the updater:
    /// BackgroundPrefetch by the installed program; only when that answers 0, BackgroundNormal by
    /// the prefetched copy; only when that answers 1, Ready by the copy (as at the launcher's quit),
    /// and the run it starts, waited for. The exit statuses (0-255) of the runs waited for.
    std::vector<int> nextStart()
    {
        std::vector<int> codes;
        const auto run = [&](const std::string& strategy, const std::filesystem::path& program,
                             const std::string& extra) {
            std::vector<std::string> arguments = launcherOptions(machine.dataFolder, strategy);
            arguments.push_back(extra);
            codes.push_back(machine.run(arguments, program));
            return codes.back();
        };
        if (run("BackgroundPrefetch", machine.program(), "/silent") != 0) {
            return codes;
        }
        if (run("BackgroundNormal", prefetchedProgram(), "/silent") != 1) {
            return codes;
        }
        run("Ready", prefetchedProgram(), "/disableUpdateMessageBox");
        if (!waitForUpdaters()) {
            throw std::runtime_error("the updater runs that Ready started did not end");
        }
        return codes;
    }

    UpdaterMachine machine;

private:
    static std::map<std::string, std::string> endpointsOf(const UpdateServer& server, bool reportsToServer)
    {
        std::map<std::string, std::string> endpoints{{"changelog", server.host()}, {"files", server.host()}};
        if (reportsToServer) {
            endpoints.emplace("insights-collector", server.host());
        }
        return endpoints;
    }
};

} // namespace testing_support
