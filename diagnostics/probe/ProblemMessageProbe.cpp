// Test support: sends one problem message with the process-wide sender in a process of its own, on
// the machine root that ORV_SYSTEM_ROOT names, so that the environment type and the preferences it
// reads are read fresh.
//
// orv-problem-message-probe <host:port> <trust store>
//     sends a database finalisation message to the host and waits for it, then prints "sent"

#include "foundation/json/Json.h"
#include "diagnostics/ProblemMessageSender.h"
#include "environment/ConfigurationProvider.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 3) {
        std::cerr << "usage: orv-problem-message-probe <host:port> <trust store>" << std::endl;
        return 2;
    }
    try {
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(
            holvex::json::parseObject(std::string(R"({"end_points": {"problem-reports": ")") + argv[1] + "\"}}"));
        holvex::problem_reports::setProblemMessageTrustStore(argv[2]);
        holvex::problem_reports::sendDatabaseSessionFinalisationFailed("probe", "busy");
        holvex::problem_reports::problemMessageSender().waitForRunningSends();
        std::cout << "sent" << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
