#include "testing/ReusedProcessIds.h"

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

constexpr const char* lastGivenFile = "/proc/sys/kernel/ns_last_pid";

/// The id the kernel gave last; -1 when it cannot be read.
pid_t lastGiven()
{
    std::ifstream in(lastGivenFile);
    pid_t last = -1;
    return in >> last ? last : -1;
}

bool setLastGiven(pid_t last)
{
    std::ofstream out(lastGivenFile);
    return (out << last) && out.flush();
}

/// Sends the kernel's ids on from where they stood before the wanted one was set: otherwise every
/// process that starts after (other tests' too) gets the ids just above the wanted one, which
/// processes that ended a moment ago had, and a test that counts on a just-ended process's id not
/// being given again at once would meet its id on another process.
void resumeFrom(pid_t before)
{
    const pid_t now = lastGiven();
    if (before > 0 && now >= 0 && now < before) {
        setLastGiven(before);
    }
}

} // namespace

pid_t startWithProcessId(pid_t wanted, const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t before = lastGiven();
    if (!setLastGiven(wanted - 1)) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    resumeFrom(before);
    if (pid == wanted || pid < 0) {
        return pid;
    }
    // Another process took the id meanwhile. It is not waited for to end: its id would then be
    // given to this start while what holds it (another test's handle) still counts on it.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

bool processIdInUse(pid_t id)
{
    std::error_code error;
    return std::filesystem::exists("/proc/" + std::to_string(id), error);
}

} // namespace testing_support
