// orv-updater-demo (scripts/run updater): a whole self-update by ORVupdater.exe on a fake machine.
//
// Makes a machine under a temporary ORV_SYSTEM_ROOT, starts a loopback HTTPS update server with an
// authority made for this run, publishes a signed version 2 of a small demo launcher and of the
// updater, installs version 1 (recorded as installed by an earlier update), and runs the updater as
// the launcher does: BackgroundPrefetch, BackgroundNormal from the prefetched copy, Ready, and the
// Move that Ready starts. Each step prints its command, the updater's log lines as they come and
// its exit code; the end prints the installed files and the recorded versions.
//
//     orv-updater-demo [--keep]     --keep leaves the fake machine in place and prints its folder

#include "testing/FileContents.h"
#include "testing/Polling.h"
#include "updater/app/ReturnCodes.h"
#include "updater/install/UpdateStateFile.h"
#include "testing/UpdaterMachine.h"

#include <sys/wait.h>

#include <csignal>
#include <iostream>

namespace {

namespace fs = std::filesystem;
using testing_support::ComponentRelease;

// Both ids serve as the name a release is published under and as part of the settings group that
// showInstall reads; the updater's id also names its folder under the prefetch folder. A changed
// id therefore has to stay the same in all these places.
constexpr const char* launcherId = "desktop-orv-launcher";
constexpr const char* updaterId = "desktop-orv-updater";

// A process hands back only the low eight bits of its exit code, so negative return codes arrive
// as 128 to 255. Going through an unsigned and then a signed byte restores them: 229 becomes -27
// and is printed as "229 (-27)", while 0 to 127, and the -1 that step uses, stay as they are and
// get no brackets.
std::string exitText(int status)
{
    const int code = static_cast<std::int8_t>(static_cast<std::uint8_t>(status));
    std::string text = std::to_string(status);
    if (code != status) {
        text += " (" + std::to_string(code) + ")";
    }
    if (holvex::fundamentals::isValidReturnCode(static_cast<std::int8_t>(code))) {
        text += ": " + holvex::fundamentals::returnCodeMessage(static_cast<holvex::fundamentals::ReturnCode>(code));
    }
    return text;
}

/// The log lines of a run worth showing: what the updater decided and did, without the stamp.
bool worthShowing(const std::string& line)
{
    // The match is case-sensitive and looks for the key anywhere in the line, which is why some
    // words are listed in two spellings.
    for (const char* key : {"strategy", "Update is starting", "Prefetch", "Scheduling update", "Parsed metadata",
                            "download", "Download", "Moving", "Moved", "moved", "Launched", "exited", "Background exit",
                            "Copying", "Verification", "Failed", "failed", "Error", "state file", "Undoing"}) {
        if (line.find(key) != std::string::npos) {
            return true;
        }
    }
    return false;
}

/// Prints the lines of the log file from `offset` on; the new offset.
std::size_t showLog(const fs::path& file, std::size_t offset)
{
    // The log may not exist yet while the updater is starting; the unchanged offset lets the next
    // call try again.
    if (!fs::exists(file)) {
        return offset;
    }
    const std::string text = testing_support::readFile(file);
    std::size_t position = offset;
    while (position < text.size()) {
        const std::size_t end = text.find('\n', position);
        // A last line without its line break is still being written. The position stays at its
        // start, so a later call prints it whole instead of in two pieces.
        if (end == std::string::npos) {
            break;
        }
        std::string line = text.substr(position, end - position);
        position = end + 1;
        // The message starts after the first "]: ", whose three characters are skipped, and is cut
        // at 160 characters. Lines without that mark are passed over, yet the offset still moves
        // beyond them.
        const std::size_t message = line.find("]: ");
        if (message != std::string::npos && worthShowing(line)) {
            std::cout << "      | " << line.substr(message + 3, 160) << "\n";
        }
    }
    std::cout.flush();
    return position;
}

/// Runs one updater step, printing its log as it grows and a line every two seconds while it runs.
int step(testing_support::InstalledLauncher& installed, const std::string& title, const fs::path& program,
         const std::string& strategy, const std::vector<std::string>& extra)
{
    std::vector<std::string> arguments = testing_support::launcherOptions(installed.machine.dataFolder, strategy);
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::cout << "\n== " << title << "\n   " << program.lexically_relative(installed.machine.dataFolder).string();
    for (const std::string& argument : arguments) {
        std::cout << " " << argument;
    }
    std::cout << "\n";
    const fs::path log = installed.machine.logs() / ("ORVupdater-" + strategy + ".log");
    // Each strategy has its own log file, which may already hold lines of an earlier run. Starting
    // at its present size shows only what this run adds.
    std::size_t offset = fs::exists(log) ? fs::file_size(log) : 0;

    const fs::path scratch = installed.machine.machine.path() / "demo-output";
    const pid_t child = testing_support::spawnRedirected(program.string(), arguments, "/dev/null",
                                                         (scratch.string() + ".out"), (scratch.string() + ".err"));
    if (child < 0) {
        std::cout << "   could not start the updater\n";
        // None of the steps expects -1, so a program that did not start counts as a failure in
        // main.
        return -1;
    }
    const auto started = std::chrono::steady_clock::now();
    auto lastTick = started;
    int status = 0;
    for (;;) {
        // WNOHANG makes waitpid return 0 at once while the updater runs, which keeps the loop free
        // to print. The log is read after this call and before the loop ends, so the pass that
        // finds the process gone still shows its last lines.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        offset = showLog(log, offset);
        if (done == child) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastTick >= std::chrono::seconds(2)) {
            lastTick = now;
            std::cout << "      ... still running ("
                      << std::chrono::duration_cast<std::chrono::seconds>(now - started).count() << " s)\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // WEXITSTATUS means something only after a normal exit; an updater ended by a signal is
    // reported as -1.
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::cout << "   exit code " << exitText(exitCode) << "\n";
    return exitCode;
}

void showInstall(const testing_support::InstalledLauncher& installed)
{
    for (const auto& [path, content] : installed.files()) {
        // Contents shorter than 40 bytes are printed in full, so the demo's text files show which
        // version is installed: "demo launcher, version 1" has 24 characters. Larger files show
        // only their size.
        std::cout << "   " << path << "  (" << content.size() << " bytes"
                  << (content.size() < 40 ? ": \"" + content + "\"" : std::string()) << ")\n";
    }
    QSettings settings(QString::fromStdString((installed.machine.dataFolder / "config" / "self-update.ini").string()),
                       QSettings::IniFormat);
    // In an INI file the part of the key before the slash is the section, here "mount-point-" and
    // the id. A version that was not recorded prints as empty text.
    for (const char* id : {launcherId, updaterId}) {
        std::cout << "   recorded " << id << " version: "
                  << settings.value(QString("mount-point-") + id + "/version").toString().toStdString() << "\n";
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Writing to a connection that the other side has closed would otherwise end the whole demo by
    // signal; now the write just fails with an error.
    std::signal(SIGPIPE, SIG_IGN);
    const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
    try {
        std::cout << "== Setting up\n";
        testing_support::UpdateServer server(ORV_TEST_SIGNING_KEY);
        std::cout << "   update server: " << server.server().baseUrl() << " (certificate authority made for this run)\n";

        const std::string program = testing_support::readFile(ORV_TEST_SIGNED_UPDATER);
        const std::string trustStore = testing_support::readFile(server.server().trustStorePath());
        const ComponentRelease updaterV1{"1.0.0.0",
                                         {{"ORVupdater.exe", program}, {"resources/certificates.pem", trustStore}}};
        // Version 2 of the updater carries the same files as version 1, so its update shows in the
        // recorded version and not in the file contents.
        const ComponentRelease updaterV2{"2.0.0.0", updaterV1.files};
        const ComponentRelease launcherV1{
            "1.0.0.0", {{"ORVlauncher.exe", "demo launcher, version 1"}, {"data/strings.txt", "hello"}}};
        // Against version 1 this release has one changed file, one unchanged and one new, so the
        // final listing shows how each kind was handled.
        const ComponentRelease launcherV2{"2.0.0.0",
                                          {{"ORVlauncher.exe", "demo launcher, version 2"},
                                           {"data/strings.txt", "hello"},
                                           {"data/news.txt", "new in version 2"}}};
        server.publish(launcherId, launcherV2);
        server.publish(updaterId, updaterV2);
        std::cout << "   published signed manifests of version 2.0.0.0 for " << launcherId << " and " << updaterId
                  << "\n";

        // The server is declared before the installed launcher and so outlives it: locals are
        // destroyed in reverse order.
        testing_support::InstalledLauncher installed(server, ORV_TEST_SIGNED_UPDATER, launcherV1, updaterV1);
        std::cout << "   fake machine: ORV_SYSTEM_ROOT=" << installed.machine.machine.path().string() << "\n"
                  << "   launcher folder: " << installed.machine.dataFolder.string() << "\n"
                  << "   installed version 1.0.0.0:\n";
        showInstall(installed);

        // Only the path is made here. Step 1 has to put the file there before steps 2 and 3 can
        // run it.
        const fs::path copy = installed.machine.prefetchFolder() / updaterId / "ORVupdater.exe";
        int failures = 0;
        // Each comparison adds 0 or 1, so failures counts the steps that went wrong, and later
        // steps still run after a failed one.
        failures += step(installed, "1. Background prefetch: a runnable copy of the updater in the prefetch folder",
                         installed.machine.program(), "BackgroundPrefetch", {"/silent"}) != 0;
        // This step is expected to end with 1, not 0; a plain check for zero would report a good
        // run as failed.
        failures += step(installed, "2. Background download by the prefetched copy", copy, "BackgroundNormal",
                         {"/silent"}) != 1;
        // The expected 229 is -27 seen as an unsigned byte. Only this code leads to the wait for
        // the Move below.
        const bool ready = step(installed, "3. Ready (the launcher quits): starts the Move and ends", copy, "Ready",
                                {"/disableUpdateMessageBox"}) == 229;
        failures += !ready;

        std::cout << "\n== 4. The Move started by Ready\n";
        const fs::path moveLog = installed.machine.logs() / "ORVupdater-Move.log";
        std::size_t offset = 0;
        if (ready) {
            // The Move is started by the Ready process and is no child of the demo, so waitpid
            // cannot wait for it. Its closing log line is taken as the sign that it ended, for at
            // most 120 seconds, with new log lines shown between looks.
            testing_support::pollUntil(
                [&] {
                    return installed.machine.log("ORVupdater-Move.log").find("The updater exited (Move)") !=
                           std::string::npos;
                },
                [&] {
                    offset = showLog(moveLog, offset);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                },
                std::chrono::seconds(120));
        }
        // Lines written since the last look, the closing one among them, would be lost without
        // this further call.
        showLog(moveLog, offset);
        // The exit code of the Move cannot be collected either, so the result is read from the
        // log. If the wait ran out before that line was written, the Move counts as failed.
        const bool moved =
            installed.machine.log("ORVupdater-Move.log").find("with return code 0,") != std::string::npos;
        failures += !moved;

        std::cout << "\n== Final state\n";
        showInstall(installed);
        const holvex::updater_metadata::UpdateStateFile state(installed.machine.downloadFolder().string());
        // Either the state file or its in-progress marker is enough for "still there". The answer
        // is only printed and does not change the failure count.
        const bool stateLeft = state.exists() || fs::exists(state.inProgressMarkerPath());
        std::cout << "   update state files: " << (stateLeft ? "still there" : "gone") << "\n";
        std::cout << "\n" << (failures == 0 ? "Self-update complete." : "Self-update FAILED.") << "\n";
        if (keep) {
            std::cout << "Kept the fake machine: nothing is removed (ORV_SYSTEM_ROOT above).\n";
            // quick_exit runs no destructors, so the clean-up tied to the machine and server
            // objects does not happen; a plain return would destroy them.
            std::quick_exit(failures == 0 ? 0 : 1);
        }
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::cout << "The demo failed: " << error.what() << "\n";
        return 1;
    }
}
