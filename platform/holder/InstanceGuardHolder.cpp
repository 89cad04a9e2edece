// orv-instance-holder: test support. Runs a single-instance guard in a process of its own:
//
//     orv-instance-holder <locks folder> <mutex name> <file name> <report file> lock|detect|running
//
// "lock" locks the guard, reports "locked <pid>" (or "error <message>") and then holds the guard
// until it is killed (at most a minute; it also ends with its parent). "detect" reports what
// detectOtherInstance answers ("true", "false" or "empty"), "running" what isOtherInstanceRunning
// answers. The report is written whole under another name and renamed.

#include "platform/ApplicationInstance.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

void report(const std::string& file, const std::string& text)
{
    const std::string temporary = file + ".part";
    std::ofstream(temporary, std::ios::binary) << text;
    std::error_code ignored;
    std::filesystem::rename(temporary, file, ignored);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: orv-instance-holder <locks folder> <mutex name> <file name> <report file> "
                             "lock|detect|running\n");
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string reportFile = argv[4];
    const std::string mode = argv[5];
    try {
        using namespace holvex::single_instance;
        ApplicationInstance guard(argv[1], InstanceInformation(std::string(argv[2]), std::string(argv[3]), {}, {}));
        if (mode == "lock") {
            auto lockFile = guard.lock();
            report(reportFile, "locked " + std::to_string(::getpid()));
            std::this_thread::sleep_for(std::chrono::minutes(1));
            return 0;
        }
        if (mode == "detect") {
            const auto detected = guard.detectOtherInstance();
            report(reportFile, !detected ? "empty" : *detected ? "true" : "false");
            return 0;
        }
        if (mode == "running") {
            report(reportFile, guard.isOtherInstanceRunning() ? "true" : "false");
            return 0;
        }
        return 2;
    } catch (const holvex::error_handling::TracedError& error) {
        report(reportFile, "error " + error.message());
    } catch (const std::exception& error) {
        report(reportFile, std::string("error ") + error.what());
    }
    return 1;
}
