#include "testing/ReusedProcessIds.h"

#include <fstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

pid_t startWithProcessId(pid_t wanted, const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    for (int attempt = 0; attempt < 100; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            if (!(last << wanted - 1) || !last.flush()) {
                return -1;
            }
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid == wanted || pid < 0) {
            return pid;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

} // namespace testing_support
