#pragma once
// The older form of problem report, the problem message: a small JSON text and a log snippet
// (description, recent log lines, tails of log files) posted as an HTML form to "problem.php" of
// the problem-reports service. The launcher sends database failures this way, after asking the
// low-disk-space gate whether the failure is worth a message.
//
// Messages are throttled per type (one every 600 seconds) and dropped for good when throttled or
// when the user disallows problem reports. Each message is posted on a thread of its own; the
// caller never waits for the service, whose answer is not read. Each post, from the name lookup to
// its answer, ends by the problem-message deadline (connection/RequestDeadlines.h), so waits for
// them end too.

#include "diagnostics/IntervalLimiter.h"
#include "foundation/time/Clock.h"
#include "foundation/json/JsonMessageBuilder.h"
#include "foundation/Optional.h"

#include <chrono>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace holvex::preferences {
class Preferences;
}

namespace holvex::problem_reports {

class ProblemMessageSender {
public:
    /// The least time between two messages of one type.
    static constexpr std::chrono::seconds minimumInterval{600};

    /// Sends unless the preferences disallow problem reports (read now, once). The preferences and
    /// the clock must outlive the sender.
    explicit ProblemMessageSender(preferences::Preferences& preferences,
                                  const fundamentals::SimpleClock& clock = fundamentals::steadyClock());
    /// Waits for the messages still being posted (each ends by its deadline).
    ~ProblemMessageSender();
    ProblemMessageSender(const ProblemMessageSender&) = delete;
    ProblemMessageSender& operator=(const ProblemMessageSender&) = delete;

    /// Completes `arguments` (an object inside `root`) with the facts about the program and the
    /// machine and posts the message with its log snippet: the description, the recent log lines
    /// and the tail of each log file. Never throws for the service's failures.
    void send(const std::string& messageType, const fundamentals::JsonMessageBuilder::JsonObject& root,
              fundamentals::JsonMessageBuilder::JsonObject& arguments, const std::vector<std::string>& logFiles,
              const std::string& description);

    /// "Database-Session-Finalisation-Failed" with "sessionName" and "error"; empty description.
    void sendDatabaseSessionFinalisationFailed(const std::string& sessionName, const std::string& error);
    /// "Database-Session-Access-Error" with "sessionName", "operation" and "error"; the error is the
    /// description.
    void sendDatabaseSessionAccessError(const std::string& sessionName, const std::string& operation,
                                        const std::string& error);

    /// Waits until every message started so far has been posted (or failed): at most the
    /// problem-message deadline after the latest one started.
    void waitForRunningSends();

private:

    std::mutex mutex_;
    const fundamentals::SimpleClock& clock_;
    std::unordered_map<std::string, std::unique_ptr<IntervalLimiter>> throttle_;
    bool enabled_;
    preferences::Preferences& preferences_;
    std::list<std::future<void>> runningSends_;
};

/// The process-wide sender over the process-wide preferences, created on first use.
ProblemMessageSender& problemMessageSender();

/// The PEM trust store that the service's certificate is verified against, host name included (the
/// program gives its shipped one; holvex::http::createClientContext). Empty, as at start: no
/// authority is trusted, so no message reaches a server. Applies to messages started afterwards.
void setProblemMessageTrustStore(const std::string& trustStorePath);

/// The process-wide sender's database messages.
void sendDatabaseSessionFinalisationFailed(const std::string& sessionName, const std::string& error);
void sendDatabaseSessionAccessError(const std::string& sessionName, const std::string& operation,
                                    const std::string& error);

/// "windows: <system's display name> <system's version>".
std::string operatingSystemIdentification();

/// The last 5120 bytes of the log file (a relative path is taken in the logs folder); empty after
/// a logged failure.
fundamentals::Optional<std::string> readLogFile(const std::string& path);

} // namespace holvex::problem_reports
