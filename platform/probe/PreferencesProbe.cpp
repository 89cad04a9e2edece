// Test support: works with the preferences in a process of its own, on the machine root that
// ORV_SYSTEM_ROOT names, so that once-per-process values start fresh and several processes can
// write one file at the same time.
//
// orv-preferences-probe update-channel          prints "updateChannel: <channel>"
// orv-preferences-probe http-traffic            prints "httpTraffic: true|false"
// orv-preferences-probe write <key> <count>     writes "<key>-<i>" under the key of the per-user
//                                               file for i = 1..count, then prints "written: <count>"
// orv-preferences-probe write-machine <key> <count> <user SID>
//                                               the same in the machine-wide file, as a process of
//                                               that user in session 1 (which it seeds itself as);
//                                               a count of 0 writes until the process is ended

#include "oslayer/seeds/ProcessSeeds.h"
#include "platform/Preferences.h"

#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "update-channel" && argc == 2) {
            std::cout << "updateChannel: " << holvex::preferences::Preferences::instance().updateChannel() << std::endl;
            return 0;
        }
        if (command == "http-traffic" && argc == 2) {
            std::cout << "httpTraffic: " << (holvex::environment::isHttpTrafficLoggingEnabled() ? "true" : "false")
                      << std::endl;
            return 0;
        }
        if (command == "write-machine" && argc == 5) {
            oslayer::ProcessRecord self;
            self.processId = static_cast<oslayer::ProcessId>(::getpid());
            self.exeFile = "ORVlauncher.exe";
            self.sessionId = 1;
            self.userSid = argv[4];
            oslayer::seedProcess(self);
            const std::string key = argv[2];
            const int count = std::stoi(argv[3]);
            holvex::preferences::PreferenceFile<std::string, holvex::preferences::SystemStoragePolicy> file;
            for (int index = 1; count == 0 || index <= count; ++index) {
                file.write(key, key + "-" + std::to_string(index));
            }
            std::cout << "written: " << count << std::endl;
            return 0;
        }
        if (command == "write" && argc == 4) {
            const std::string key = argv[2];
            const int count = std::stoi(argv[3]);
            holvex::preferences::PreferenceFile<std::string, holvex::preferences::LocalStoragePolicy> file;
            for (int index = 1; index <= count; ++index) {
                file.write(key, key + "-" + std::to_string(index));
            }
            std::cout << "written: " << count << std::endl;
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: orv-preferences-probe update-channel | http-traffic | write <key> <count> | "
                 "write-machine <key> <count> <user SID>"
              << std::endl;
    return 2;
}
