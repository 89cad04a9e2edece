// Test support: sets logging up in a process of its own, as a program's entry function does, and
// writes a few lines, so that tests can check the files, the console and the levels it leaves.
//
// orv-logging-probe --dir <folder> --file <name> [--logger <name>] [--level <n>] [--console <n>]
//                   [--files <n>] [--size <n>] [--split] [--channel <name>[:<level>]]...
//                   [--lines <n>] [--again] [--levels] [--recent] [--report]
//
// --lines writes "probe line <i>" at information level for i = 1..n and one "probe channel line"
// on each configured channel; --again calls the set-up a second time with level 1, console 0 and no
// channels; --levels prints "level <logger> <n>" for the program's logger and each channel; --recent
// prints the recent log lines after the marker line "--- recent ---"; --report prints the body of a
// self-update failure report as "report <json>".

#include "foundation/json/Json.h"
#include "foundation/files/Path.h"
#include "diagnostics/ClientSelfUpdateFailed.h"
#include "logging/LogTemplate.h"
#include "diagnostics/LoggingSetup.h"
#include "diagnostics/ProblemReportSender.h"

#include <Poco/Logger.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string directory;
    std::string file;
    std::string logger = "orv-probe";
    holvex::logging::LoggingConfiguration configuration;
    int lines = 0;
    bool again = false;
    bool levels = false;
    bool recent = false;
    bool report = false;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        const auto value = [&]() -> std::string {
            if (index + 1 >= argc) {
                std::cerr << "Missing value after " << argument << "\n";
                std::exit(2);
            }
            return argv[++index];
        };
        if (argument == "--dir") {
            directory = value();
        } else if (argument == "--file") {
            file = value();
        } else if (argument == "--logger") {
            logger = value();
        } else if (argument == "--level") {
            configuration.level = std::stoi(value());
        } else if (argument == "--console") {
            configuration.consoleMode = std::stoi(value());
        } else if (argument == "--files") {
            configuration.maxLogFiles = std::stoi(value());
        } else if (argument == "--size") {
            configuration.maxLogFileSize = std::stoi(value());
        } else if (argument == "--split") {
            configuration.splitLogs = true;
        } else if (argument == "--channel") {
            const std::string text = value();
            const std::size_t colon = text.find(':');
            holvex::logging::LogChannel channel;
            channel.name = text.substr(0, colon);
            channel.level = colon == std::string::npos ? configuration.level : std::stoi(text.substr(colon + 1));
            configuration.channels.push_back(channel);
        } else if (argument == "--lines") {
            lines = std::stoi(value());
        } else if (argument == "--again") {
            again = true;
        } else if (argument == "--levels") {
            levels = true;
        } else if (argument == "--recent") {
            recent = true;
        } else if (argument == "--report") {
            report = true;
        } else {
            std::cerr << "Unknown argument " << argument << "\n";
            return 2;
        }
    }
    if (directory.empty() || file.empty()) {
        std::cerr << "--dir and --file are required\n";
        return 2;
    }

    const holvex::file_system::Path logDirectory(directory);
    holvex::logging::initialiseLogging(logger, file, configuration, logDirectory);
    if (again) {
        holvex::logging::LoggingConfiguration other;
        other.level = 1;
        other.consoleMode = 0;
        holvex::logging::initialiseLogging("orv-other", "other.log", other, logDirectory);
    }

    for (int line = 1; line <= lines; ++line) {
        holvex::logging::logInformation("probe line {}", line);
    }
    if (lines > 0) {
        for (const holvex::logging::LogChannel& channel : configuration.channels) {
            holvex::logging::logChannelInformation(channel.name, "probe channel line");
        }
    }

    if (levels) {
        std::cout << "level " << logger << " " << Poco::Logger::get(logger).getLevel() << "\n";
        for (const holvex::logging::LogChannel& channel : configuration.channels) {
            std::cout << "level " << channel.name << " " << Poco::Logger::get(channel.name).getLevel() << "\n";
        }
    }
    if (recent) {
        std::cout << "--- recent ---\n" << holvex::logging::recentLogText();
    }
    if (report) {
        holvex::problem_reports::ProblemReportSenderConfiguration senderConfiguration;
        senderConfiguration.updateChannel = "live";
        senderConfiguration.applicationType = "ORVprobe";
        senderConfiguration.componentVersion = holvex::fundamentals::Version(1, 2, 3, 4);
        senderConfiguration.clientId = "probe";
        holvex::problem_reports::ProblemReportSender::initialise(senderConfiguration, false);
        const holvex::problem_reports::ClientSelfUpdateFailed failure({}, {}, {}, {}, {}, {}, {}, {}, {}, {},
                                                                      "probe_failed");
        std::cout << "report " << holvex::json::stringify(failure.toJson()) << "\n";
        holvex::problem_reports::ProblemReportSender::shutdown();
    }
    std::cout.flush();
    // Releases the loggers and closes their channels.
    Poco::Logger::shutdown();
    return 0;
}
