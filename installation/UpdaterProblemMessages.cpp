#include "installation/UpdaterProblemMessages.h"

#include "foundation/json/JsonMessageBuilder.h"
#include "foundation/windows/KnownFolders.h"
#include "installation/DesktopClientNames.h"
#include "logging/LogTemplate.h"
#include "diagnostics/ProblemMessageSender.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace holvex::problem_reports {

namespace {

using fundamentals::JsonMessageBuilder;

std::string logName(const char* name)
{
    return std::string(name) + ".log";
}

/// The message with its string arguments, in the sender's form.
void sendMessage(ProblemMessageSender& sender, const char* type,
                 const std::vector<std::pair<const char*, std::string>>& values,
                 const std::vector<std::string>& attachments, const std::string& description)
{
    JsonMessageBuilder::JsonObject root;
    const auto arguments = JsonMessageBuilder::startProblemReport(root, type);
    for (const auto& [key, value] : values) {
        arguments->addString(key, value);
    }
    sender.send(type, root, *arguments, attachments, description);
}

} // namespace

std::vector<std::string> launchingUpdaterFailedAttachments()
{
    struct UpdaterLog {
        std::string name;
        std::filesystem::file_time_type written;
    };
    std::vector<UpdaterLog> found;
    const std::string prefix = desktop_client::updaterName;
    try {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(file_system::logsFolder(), error), end;
             !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            // Links are left out: a link planted in the shared folder must not pull another file
            // into a report.
            if (entry->symlink_status(error).type() == std::filesystem::file_type::regular &&
                name.size() >= prefix.size() + 4 &&
                name.compare(0, prefix.size(), prefix) == 0 && name.compare(name.size() - 4, 4, ".log") == 0) {
                std::error_code unknown;
                const std::filesystem::file_time_type written = entry->last_write_time(unknown);
                found.push_back({name, unknown ? std::filesystem::file_time_type::min() : written});
            }
        }
    } catch (const std::exception& exception) {
        logging::logWarning("Failed listing the desktop client's logs: {}", exception.what());
    }
    if (found.size() > maxUpdaterLogAttachments) {
        // A folder that gathered a log per run for years would make a message no service takes.
        const auto newest = found.begin() + static_cast<std::ptrdiff_t>(maxUpdaterLogAttachments);
        std::partial_sort(found.begin(), newest, found.end(), [](const UpdaterLog& one, const UpdaterLog& other) {
            return one.written != other.written ? one.written > other.written : one.name < other.name;
        });
        found.erase(newest, found.end());
    }
    std::vector<std::string> updaterLogs;
    for (const UpdaterLog& log : found) {
        updaterLogs.push_back(log.name);
    }
    std::sort(updaterLogs.begin(), updaterLogs.end());
    for (const char* name : {desktop_client::clientName, desktop_client::serviceName}) {
        updaterLogs.push_back(logName(name));
    }
    updaterLogs.push_back("ClientServiceInstallation.log");
    updaterLogs.push_back(logName(desktop_client::initializationName));
    updaterLogs.push_back("vs2015-redist-x64.log");
    return updaterLogs;
}

void sendLaunchingUpdaterFailed(ProblemMessageSender& sender, const std::string& message,
                                const std::string& failureReason)
{
    sendMessage(sender, "Launching-Updater-Failed", {{"failureReason", failureReason}},
                launchingUpdaterFailedAttachments(), message);
}

void sendProcessRequireElevationFailure(ProblemMessageSender& sender, const std::string& executable,
                                        const std::string& arguments, const std::string& workingDir)
{
    sendMessage(sender, "Process-Require-Elevation-Failure",
                {{"executable", executable}, {"arguments", arguments}, {"workingDir", workingDir}},
                {logName(desktop_client::serviceName), "ClientServiceInstallation.log"},
                fmt::format("executable: {}\narguments: {}\nworkingDir: {}", executable, arguments, workingDir));
}

void sendUnexpectedElevationRequired(ProblemMessageSender& sender, const std::string& filename,
                                     const std::string& command, const std::string& arguments)
{
    sendMessage(sender, "Unexpected-Elevation-Required",
                {{"filename", filename}, {"command", command}, {"arguments", arguments}},
                {logName(desktop_client::serviceName)},
                fmt::format("filename: {}\ncommand: {}\narguments: {}", filename, command, arguments));
}

} // namespace holvex::problem_reports
