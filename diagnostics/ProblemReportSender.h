#pragma once
// The process-wide sender of problem reports to the maker's event service.
//
// Each program initialises it once at start-up and shuts it down before its entry function
// returns. Reports are throttled per kind (type and subtype: one every 600 seconds), posted as
// JSON to "/clients/<client id>/events" on background threads over one shared HTTPS session, and
// watched by a processing task until they finish. Only a 204 answer counts as sent. Headers come
// from registered value providers; sensitive header values appear in log lines only shortened.

#include "foundation/time/Clock.h"
#include "foundation/Optional.h"
#include "foundation/Version.h"
#include "diagnostics/ProblemReport.h"
#include "diagnostics/ProblemReportFields.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace holvex::http {
class BoundedSession;
}

namespace holvex::problem_reports {

using SessionFactory = std::function<std::unique_ptr<http::BoundedSession>()>;

struct ProblemReportSenderConfiguration {
    /// Makes the HTTPS session to the event service; the session must verify the server.
    SessionFactory sessionFactory;
    std::string updateChannel;
    std::string applicationType;
    fundamentals::Version componentVersion;
    /// The OAuth client id placed in the event path.
    std::string_view clientId;
};

/// The value of one header, or nothing to leave the header out.
using ValueProvider = std::function<fundamentals::Optional<std::string>()>;

class ProblemReportSender {
public:
    /// The least time between two reports of one kind.
    static constexpr std::chrono::seconds minimumInterval{600};

    /// Makes a new sender the current one and stores the shared report fields. A previous sender is
    /// shut down first (its running requests are waited for). The clock must outlive the sender.
    static void initialise(const ProblemReportSenderConfiguration& configuration, bool enabled,
                           const fundamentals::SimpleClock& clock = fundamentals::steadyClock());

    /// The current sender; null before initialise and after shutdown.
    static std::shared_ptr<ProblemReportSender> instance();

    /// Stops the current sender (waiting for its running requests) and removes it. Called before
    /// the program's entry function returns, so no send logs after the loggers are gone. Each
    /// request ends by the problem-report deadline counted from its start (its wait for the shared
    /// session, lookup, connection and handshake included), so this ends within it.
    static void shutdown();

    /// Throws TracedError "The key '<name>' already has a registered value provider.".
    void registerValueProvider(const std::string& headerName, ValueProvider provider);
    /// Throws TracedError "The key '<name>' is not registered to a value provider.".
    void unregisterValueProvider(const std::string& headerName);

    /// Builds a report from the arguments and schedules it; true when a request was started.
    template <typename Report, typename... Args>
    bool send(Args&&... args)
    {
        return scheduleSend(Report(std::forward<Args>(args)...));
    }

    /// Reports handed to a request whose end the processing task has not yet collected.
    std::size_t pendingReportCount() const;

    /// Aborts processing and waits for the processing task and every running request. After it,
    /// every report is dropped. Idempotent.
    void stop();

    ~ProblemReportSender();
    ProblemReportSender(const ProblemReportSender&) = delete;
    ProblemReportSender& operator=(const ProblemReportSender&) = delete;

    struct Implementation;

private:
    ProblemReportSender(SessionFactory factory, bool enabled, const fundamentals::SimpleClock& clock);

    bool scheduleSend(const ProblemReport& report);

    std::unique_ptr<Implementation> implementation_;
};

/// A session factory for the event service at the endpoint ("host", "host:port" or an https URL;
/// port 443 unless the endpoint names one) whose sessions verify the server against the PEM trust
/// store, keep their connection alive and time out after the given time. The trust store is read
/// when a session is made, so a missing one fails that send (logged), not the program's start.
SessionFactory makeSessionFactory(const std::string& endpoint, const std::string& trustStorePath,
                                  std::chrono::milliseconds timeout);

} // namespace holvex::problem_reports
