#include "platform/tests/PreferencesTestSupport.h"

#include "foundation/KnownFolders.h"
#include "oslayer/Processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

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
    std::vector<std::string> texts;
    for (const auto& line : capture.lines()) {
        const auto body = line.text.find("]: ");
        texts.push_back(std::string(1, "?FCEWNIDT"[line.priority]) + ": "
                        + (body == std::string::npos ? line.text : line.text.substr(body + 3)));
    }
    return texts;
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

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

ProbeProcess::ProbeProcess(const std::vector<std::string>& arguments)
{
    static int counter = 0;
    scratch_ = std::filesystem::temp_directory_path()
        / ("orv-preferences-probe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(scratch_);
    const std::string outPath = (scratch_ / "out").string();
    const std::string errPath = (scratch_ / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words{ORV_PREFERENCES_PROBE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int error = posix_spawn(&child, words[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + words[0]);
    }
    pid_ = child;
}

ProbeProcess::~ProbeProcess()
{
    if (!waited_) {
        wait();
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
}

ProbeRun ProbeProcess::wait()
{
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    ProbeRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile((scratch_ / "out").string());
    run.err = readFile((scratch_ / "err").string());
    return run;
}

} // namespace preferences_test
