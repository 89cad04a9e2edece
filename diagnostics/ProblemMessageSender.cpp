#include "diagnostics/ProblemMessageSender.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/windows/KnownFolders.h"
#include "foundation/windows/OperatingSystem.h"
#include "foundation/files/Path.h"
#include "foundation/Version.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "connection/BoundedSession.h"
#include "connection/ExchangeDeadline.h"
#include "diagnostics/LoggingSetup.h"
#include "connection/RequestDeadlines.h"
#include "connection/TlsClientContext.h"
#include "environment/ConfigurationProvider.h"
#include "environment/Environment.h"
#include "platform/Preferences.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <sstream>

namespace holvex::problem_reports {

namespace {

constexpr const char* finalisationFailedType = "Database-Session-Finalisation-Failed";
constexpr const char* accessErrorType = "Database-Session-Access-Error";

std::mutex& trustStoreMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& configuredTrustStore()
{
    static std::string path;
    return path;
}

std::string trustStorePath()
{
    std::lock_guard<std::mutex> lock(trustStoreMutex());
    return configuredTrustStore();
}

std::string base64(const std::string& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    encoder.close();
    return out.str();
}

/// The recent log lines; none when the programs' logging (and so the buffer) is not set up.
std::string recentLines()
{
    try {
        return logging::recentLogText();
    } catch (const Poco::Exception&) {
        return {};
    }
}

/// Posts one message; runs on a thread of its own and shares nothing with the sender. The whole
/// exchange, from the name lookup on, ends by the message's deadline.
void postMessage(const std::string& message, const std::string& snippet, const std::string& messageType,
                 const std::string& trustStore)
{
    http::ExchangeDeadline deadline(http::deadlineOf(http::RequestKind::ProblemMessage));
    try {
        const std::string endpoint = configuration::ConfigurationProvider::instance().problemReportsEndpoint(true);
        const Poco::URI uri(fmt::format("{}/problem.php", endpoint));
        // An endpoint that names a port keeps it; otherwise the scheme's port (443).
        http::BoundedSession session(uri.getHost(), uri.getPort(), http::createClientContext(trustStore));
        session.setTimeout(Poco::Timespan(1, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        // One form per connection: the server closes it after its answer.
        request.setKeepAlive(false);
        Poco::Net::HTMLForm form;
        form.setEncoding(Poco::Net::HTMLForm::ENCODING_URL);
        form.set("problem_message", message);
        form.set("log_snippet", base64(snippet));
        form.prepareSubmit(request);
        logging::logInformation("Sending problem report of type {}: {}", messageType, logging::outsideText(message));
        deadline.connect(session, request);
        std::ostream& body = session.sendRequest(request);
        form.write(body);
        body.flush();
        // The answer is of no use, but waiting for it (at most the time-out) lets the connection end
        // in order: closing it with data of the server unread resets it, and the server may then
        // drop the message it has not read yet.
        try {
            Poco::Net::HTTPResponse response;
            session.receiveResponse(response);
        } catch (const Poco::Exception& exception) {
            logging::logDebug("No answer to the problem report of type {}: {}", messageType,
                              deadline.passed() ? deadline.text("problem message") + "."
                                                : logging::outsideText(exception.displayText()));
        }
    } catch (const Poco::Exception& exception) {
        if (deadline.passed()) {
            logging::logError("Error during sending problem report. {}.", deadline.text("problem message"));
        } else {
            logging::logError(exception, "Error during sending problem report.");
        }
    } catch (const std::exception& exception) {
        logging::logError("Failed to send problem report: {}", logging::outsideText(exception.what()));
    } catch (...) {
        logging::logError("Failed to send problem report due to unknown error.");
    }
}

} // namespace

ProblemMessageSender::ProblemMessageSender(preferences::Preferences& preferences,
                                           const fundamentals::SimpleClock& clock)
    : clock_(clock), enabled_(!preferences.disallowProblemReports()), preferences_(preferences)
{
}

ProblemMessageSender::~ProblemMessageSender()
{
    waitForRunningSends();
}

void ProblemMessageSender::send(const std::string& messageType,
                                const fundamentals::JsonMessageBuilder::JsonObject& root,
                                fundamentals::JsonMessageBuilder::JsonObject& arguments,
                                const std::vector<std::string>& logFiles, const std::string& description)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) {
        logging::logInformation("Not sending problem report as the user has disabled it.");
        return;
    }
    auto& limiter = throttle_[messageType];
    if (!limiter) {
        limiter = std::make_unique<IntervalLimiter>(clock_, minimumInterval);
    }
    if (!limiter->allows()) {
        logging::logInformation("Discarding problem report because {}s elapsed since last sending of {} problem.",
                                limiter->elapsedSeconds(), messageType);
        return;
    }

    arguments.addString("applicationType", "Holvex Client");
    arguments.addString("clientVersion", fundamentals::Version(2, 0, 0, 0).toString());
    arguments.addString("osIdentification", operatingSystemIdentification());
    arguments.addString("os", "windows");
    arguments.addString("detectedOsVersion", operating_system::toString(operating_system::detectOperatingSystem()));
    arguments.addString("updateChannel", preferences_.updateChannel());
    {
        operating_system::WineInformation& wine = operating_system::wineInformation();
        std::lock_guard<std::mutex> wineLock(wine.mutex);
        arguments.addBoolean("isRunningOnWine", wine.isWine);
        if (wine.isWine) {
            arguments.addString("detectedWineVersion", wine.text);
        }
    }
    if (!environment::isProductionEnvironment()) {
        arguments.addString("nodeName", Poco::Environment::nodeName());
        arguments.addString("nodeId", Poco::Environment::nodeId());
        arguments.addString("environment", environment::environmentTypeName());
    }

    const std::string message = root.toString();
    std::string snippet = description + "\n\n" + recentLines();
    for (const auto& logFile : logFiles) {
        const fundamentals::Optional<std::string> content = readLogFile(logFile);
        snippet += fmt::format("\n\n'{}' contents:\n{}", logFile, content ? *content : "<failed to retrieve>");
    }

    std::future<void> sending;
    try {
        sending = std::async(std::launch::async, postMessage, message, snippet, messageType, trustStorePath());
    } catch (const std::exception& exception) {
        // No thread to post it on: the message is lost, as when its service fails.
        logging::logError("Failed to send problem report: {}", logging::outsideText(exception.what()));
        return;
    }
    // Only a message on its way closes the interval: a failure above leaves the type free.
    limiter->mark();
    runningSends_.push_back(std::move(sending));
    runningSends_.remove_if([](const std::future<void>& running) {
        return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

void ProblemMessageSender::sendDatabaseSessionFinalisationFailed(const std::string& sessionName,
                                                                 const std::string& error)
{
    fundamentals::JsonMessageBuilder::JsonObject root;
    const auto arguments = fundamentals::JsonMessageBuilder::startProblemReport(root, finalisationFailedType);
    arguments->addString("sessionName", sessionName);
    arguments->addString("error", error);
    send(finalisationFailedType, root, *arguments, {}, "");
}

void ProblemMessageSender::sendDatabaseSessionAccessError(const std::string& sessionName,
                                                          const std::string& operation, const std::string& error)
{
    fundamentals::JsonMessageBuilder::JsonObject root;
    const auto arguments = fundamentals::JsonMessageBuilder::startProblemReport(root, accessErrorType);
    arguments->addString("sessionName", sessionName);
    arguments->addString("operation", operation);
    arguments->addString("error", error);
    send(accessErrorType, root, *arguments, {}, error);
}

void ProblemMessageSender::waitForRunningSends()
{
    std::list<std::future<void>> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running.swap(runningSends_);
    }
    for (auto& send : running) {
        send.wait();
    }
}

ProblemMessageSender& problemMessageSender()
{
    static ProblemMessageSender sender(preferences::Preferences::instance());
    return sender;
}

void setProblemMessageTrustStore(const std::string& path)
{
    std::lock_guard<std::mutex> lock(trustStoreMutex());
    configuredTrustStore() = path;
}

void sendDatabaseSessionFinalisationFailed(const std::string& sessionName, const std::string& error)
{
    problemMessageSender().sendDatabaseSessionFinalisationFailed(sessionName, error);
}

void sendDatabaseSessionAccessError(const std::string& sessionName, const std::string& operation,
                                    const std::string& error)
{
    problemMessageSender().sendDatabaseSessionAccessError(sessionName, operation, error);
}

std::string operatingSystemIdentification()
{
    std::string displayName;
    std::string version;
    try {
        displayName = Poco::Environment::osDisplayName();
        version = Poco::Environment::osVersion();
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Operating system identification failed.");
        displayName.clear();
        version.clear();
    }
    return "windows: " + displayName + " " + version;
}

fundamentals::Optional<std::string> readLogFile(const std::string& path)
{
    try {
        const std::string filePath =
            Poco::Path(path).isAbsolute() ? path : file_system::appendPath(file_system::logsFolder(), path);
        fundamentals::Optional<std::string> content = file_system::readFileTail(filePath);
        if (!content) {
            logging::logWarning("Failed reading from log file '{}'.", path);
            return {};
        }
        return content;
    } catch (const std::exception& exception) {
        logging::logWarning("Failed reading log file '{}' contents: {}", path,
                            logging::outsideText(exception.what()));
        return {};
    }
}

} // namespace holvex::problem_reports
