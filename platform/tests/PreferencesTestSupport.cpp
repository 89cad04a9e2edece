// The preferences tests' shared machine and probe runs (platform/tests/PreferencesTestSupport.h).

#include "platform/tests/PreferencesTestSupport.h"

#include "foundation/windows/KnownFolders.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "testing/ToolRunner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace preferences_test {

MachineTest::MachineTest()
{
    oslayer::seedActiveConsoleSession(1);
    oslayer::ProcessRecord shell;
    shell.processId = 4100;
    shell.exeFile = "explorer.exe";
    shell.sessionId = 1;
    shell.userSid = interactiveUserSid;
    oslayer::seedProcess(shell);
    capture.clear();
}

std::vector<std::string> MachineTest::logged() const
{
    return testing_support::levelTaggedLines(capture);
}

std::vector<std::string> MachineTest::loggedContaining(const std::string& text) const
{
    std::vector<std::string> found;
    for (const auto& line : logged()) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

std::string MachineTest::userFilePath()
{
    return holvex::file_system::localAppDataFolder() + "/QuvCorp/Holvex/Configuration/config.json";
}

std::string MachineTest::machineFilePath()
{
    return holvex::file_system::machineMakerDataFolder() + "/Holvex/config.json";
}

ProbeProcess::ProbeProcess(const std::vector<std::string>& arguments)
{
    const std::string outPath = scratch_.file("out");
    const std::string errPath = scratch_.file("err");
    const std::string program = ORV_PREFERENCES_PROBE;
    pid_ = testing_support::spawnRedirected(program, arguments, "/dev/null", outPath, errPath);
    if (pid_ < 0) {
        throw std::runtime_error("cannot start " + program);
    }
}

ProbeProcess::~ProbeProcess()
{
    if (!waited_) {
        wait();
    }
}

void ProbeProcess::kill()
{
    ::kill(pid_, SIGKILL);
}

ProbeRun ProbeProcess::wait()
{
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    ProbeRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(scratch_.file("out"));
    run.err = readFile(scratch_.file("err"));
    return run;
}

} // namespace preferences_test
