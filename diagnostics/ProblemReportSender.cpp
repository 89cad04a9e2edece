/*
 * Posts problem reports in the background and follows each one to its end. A send passes the stop,
 * enabled, throttle and report checks under the sender mutex, then starts one thread for the
 * request and, if none is active, a processing task that collects results. Requests take turns on
 * one session, guarded by its own timed mutex. Where both mutexes are held, the sender mutex is
 * taken first; a request thread takes only the session mutex. Stopping marks the state under the
 * sender mutex, but waits for the threads after releasing it.
 */
#include "diagnostics/ProblemReportSender.h"

#include "connection/BoundedSession.h"
#include "connection/ExchangeDeadline.h"
#include "diagnostics/IntervalLimiter.h"
#include "connection/RequestDeadlines.h"
#include "connection/ResponseBodyStream.h"
#include "connection/TlsClientContext.h"

#include "foundation/json/Json.h"
#include "foundation/ScopedAction.h"
#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "logging/SensitiveValues.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

namespace holvex::problem_reports {

namespace {

using Headers = std::map<std::string, std::string>;

/// Guards the current sender, and every sender's providers, throttle table, pending list and
/// processing loop.
std::mutex& senderMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers hold the sender mutex while they use the returned reference; instance() hands out a
// copy, which keeps a sender alive even after it has been replaced.
std::shared_ptr<ProblemReportSender>& currentSender()
{
    static std::shared_ptr<ProblemReportSender> sender;
    return sender;
}

/// What the requests share with the sender; kept alive by every running request.
struct SharedSession {
    explicit SharedSession(SessionFactory sessionFactory) : factory(std::move(sessionFactory)) {}

    // Held for a whole exchange, so reports go out one after another. It is a timed mutex so that
    // a waiting request can give up when its own deadline runs out.
    std::timed_mutex mutex;
    // Null until the first request makes it, and again once no reports are pending. Read and
    // replaced only with the mutex above held.
    std::unique_ptr<http::BoundedSession> session;
    SessionFactory factory;
    /// Signalled by every finished request, so the processing task need not wait out its timeout.
    std::condition_variable wakeUp;
};

// Joins the headers in name order, for example 'A: 1', 'B: 2', with the quotes included. Values
// under sensitive names are abbreviated before they enter the text, so callers can log the result
// as it is.
std::string headersText(const Headers& headers)
{
    std::string text;
    for (const auto& [name, value] : headers) {
        if (!text.empty()) {
            text += ", ";
        }
        text += fmt::format("'{}: {}'", name, logging::isSensitiveKey(name) ? fundamentals::abbreviate(value) : value);
    }
    return text;
}

void logExchange(bool sent, const Headers& headers, const std::string& body, const Poco::Net::HTTPResponse& response,
                 const std::string& responseBody)
{
    // The answer comes from a peer; the body may quote what a report picked up from outside.
    const std::string headerText = logging::outsideText(headersText(headers));
    const std::string bodyText = logging::outsideText(body);
    const std::string reason = logging::outsideText(response.getReason());
    const std::string answer = logging::outsideText(responseBody);
    const int status = static_cast<int>(response.getStatus());
    // A delivered report is logged on the debug channel only; any other answer puts the headers
    // and body in the ordinary log, where the refusal can be studied.
    if (sent) {
        logging::logChannelDebug("HttpTraffic", "Problem report sent with headers: {}.", headerText);
        logging::logChannelDebug("HttpTraffic", "Problem report sent with body: '{}'.", bodyText);
        logging::logChannelDebug("HttpTraffic", "Received problem report response '{} ({})' with the body '{}'.",
                                 reason, status, answer);
    } else {
        logging::logInformation("Problem report sent with headers: {}.", headerText);
        logging::logInformation("Problem report sent with body: '{}'.", bodyText);
        logging::logError("Received problem report response '{} ({})' with the body '{}'.", reason, status,
                          answer);
    }
}

/// The most of an answer's body that is read: the service answers with no body, and one is only
/// logged.
constexpr std::size_t maximumAnswerSize = 65536;

/// The most bytes taken from the connection for the answer's body, its chunks' framing counted: a body
/// of one-byte chunks behind long extensions is bounded as well.
constexpr std::uint64_t maximumAnswerWireSize = 4 * maximumAnswerSize;

/// The answer's body with its line breaks left out; throws Poco::Net::MessageException once it runs
/// past maximumAnswerSize, so that a service's endless answer neither fills the memory nor holds the
/// report until its deadline. The head and the chunks' framing are read by bounded readers for the
/// same reason: Poco's own go on through endless interim answers or an endless chunk size line.
std::string readAnswer(std::istream& stream)
{
    std::string answer;
    char buffer[4096];
    std::size_t total = 0;
    // The last read usually comes up short and sets the fail state, so gcount() decides whether
    // its bytes still count. The total includes line breaks that are later dropped: 16 full
    // buffers make exactly 65536 bytes and pass, and one more byte throws.
    while (stream.read(buffer, sizeof(buffer)) || stream.gcount() > 0) {
        const auto count = static_cast<std::size_t>(stream.gcount());
        total += count;
        if (total > maximumAnswerSize) {
            throw Poco::Net::MessageException(
                fmt::format("The answer's body is longer than {} bytes", maximumAnswerSize));
        }
        std::copy_if(buffer, buffer + count, std::back_inserter(answer), [](char c) { return c != '\n'; });
    }
    return answer;
}

/// One report's exchange, on its own thread; true when the service answered 204. The report's
/// deadline counts from here: waiting for the shared session, the lookup, the connection and its
/// handshake all come out of it.
bool sendRequest(const std::shared_ptr<SharedSession>& shared, const std::string& path, const std::string& body,
                 const Headers& headers)
{
    bool sent = false;
    http::ExchangeDeadline deadline(http::deadlineOf(http::RequestKind::ProblemReport));
    // Deferred, so that the lock is tried inside the try block and a timeout there is logged and
    // reported as a failed send like other errors.
    std::unique_lock<std::timed_mutex> sessionLock(shared->mutex, std::defer_lock);
    // A failure in the middle of an exchange leaves the connection in an unknown state.
    const auto resetSessionIfHeld = [&] {
        // Does nothing when the failure came before the lock was won or after it was released,
        // since the session may then be serving another report. The inner reset() acts on the
        // session object, which stays in place for the next request.
        if (sessionLock.owns_lock()) {
            if (shared->session) {
                shared->session->reset();
            }
            sessionLock.unlock();
        }
    };
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType("application/json");
        for (const auto& [name, value] : headers) {
            request.set(name, value);
        }
        // Counted in bytes and set before the head goes out, because the server finds the end of
        // the body by it.
        request.setContentLength(static_cast<std::streamsize>(body.size()));

        if (!sessionLock.try_lock_for(deadline.remaining())) {
            throw Poco::TimeoutException("The session stayed busy with another report");
        }
        // Made here rather than by the scheduling caller, which must never wait for a running exchange.
        if (!shared->session) {
            shared->session = shared->factory();
            if (!shared->session) {
                throw Poco::NullPointerException("The session factory gave no session.");
            }
        }
        http::BoundedSession& session = *shared->session;
        deadline.connect(session, request);
        std::ostream& requestStream = session.sendRequest(request);
        requestStream << body;
        session.flushRequest();
        Poco::Net::HTTPResponse response;
        http::internals::receiveHead(session, response);
        const http::internals::BodyFraming framing = http::internals::framingOf(response, true);
        http::internals::ResponseBodyStream stream(session, framing, maximumAnswerWireSize);
        const std::string responseBody = readAnswer(stream);
        // A complete answer that arrives too late still counts as a failure, even a 204.
        if (deadline.passed()) {
            throw Poco::TimeoutException(deadline.text("problem report"));
        }
        // Must happen before the unlock, or the next report could start on a connection that
        // cannot carry another exchange.
        if (!framing.reusable) {
            session.reset();
        }
        // Released before logging, so that a waiting report does not spend its deadline on this
        // one's log lines.
        sessionLock.unlock();

        sent = response.getStatus() == Poco::Net::HTTPResponse::HTTP_NO_CONTENT;
        logExchange(sent, headers, body, response, responseBody);
    } catch (const Poco::Exception& exception) {
        resetSessionIfHeld();
        // Once the deadline has passed, its text replaces the exception's own message.
        if (deadline.passed()) {
            logging::logError("Error during sending the problem report. {}.", deadline.text("problem report"));
        } else {
            logging::logError(exception, "Error during sending the problem report.");
        }
        sent = false;
    } catch (const std::exception& exception) {
        resetSessionIfHeld();
        logging::logError("Failed to send the problem report. {}", exception.what());
        sent = false;
    } catch (...) {
        resetSessionIfHeld();
        logging::logError("Failed to send the problem report due to an unknown error.");
        sent = false;
    }
    // Sent on success and failure alike, but just before the future becomes ready. The processing
    // task may therefore wake too early, find the result missing and collect it on its next round.
    shared->wakeUp.notify_all();
    return sent;
}

} // namespace

// The sender's state. The processing task refers to it directly, so it must outlive that task; the
// request threads hold only the shared session and copies of their data.
struct ProblemReportSender::Implementation {
    struct PendingSend {
        ReportKind kind;
        std::future<bool> result;
        bool valid = true;
    };

    Implementation(SessionFactory factory, bool enabledFlag, const fundamentals::SimpleClock& steadyClock)
        : clock(steadyClock), enabled(enabledFlag), shared(std::make_shared<SharedSession>(std::move(factory)))
    {
    }

    std::atomic<bool> aborted{false};
    std::atomic<bool> processing{false};
    const std::chrono::seconds interval = minimumInterval;
    const fundamentals::SimpleClock& clock;
    // One limiter for each kind that has got as far as the throttle check. Entries are not
    // removed, and a new sender starts with an empty table.
    std::map<ReportKind, IntervalLimiter> throttle;
    const bool enabled;
    std::list<PendingSend> pending;
    std::unordered_map<std::string, ValueProvider> providers;
    std::future<void> processingTask;
    std::shared_ptr<SharedSession> shared;
    /// Set by stop: nothing is scheduled afterwards.
    bool stopped = false;

    /// Under the sender mutex.
    void checkPendingReports()
    {
        // Removes finished entries while walking the list; erase() gives the next entry, so the
        // iterator advances by hand only past requests that are still running.
        for (auto entry = pending.begin(); entry != pending.end();) {
            if (!entry->valid || !entry->result.valid()) {
                logging::logWarning("The problem report {} is no longer valid.", entry->kind);
                entry = pending.erase(entry);
                continue;
            }
            // A zero wait only polls. Blocking here would hold the sender mutex and stall whoever
            // schedules a report.
            const bool ready = entry->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            logging::logTrace("Is problem report {} ready: {}.", entry->kind, ready);
            if (!ready) {
                ++entry;
                continue;
            }
            bool sent = false;
            try {
                // Rethrows whatever escaped the request thread, which then counts as not sent.
                sent = entry->result.get();
            } catch (...) {
                sent = false;
            }
            if (sent) {
                logging::logInformation("Successfully sent problem report {}.", entry->kind);
            } else {
                logging::logError("Failed to send problem report {}.", entry->kind);
            }
            entry = pending.erase(entry);
        }
        // With nothing pending, each collected request has returned and let go of the session
        // mutex, so taking it under the sender mutex does not wait for an exchange. Dropping the
        // session closes the idle connection; the next request makes a new one through the
        // factory.
        if (pending.empty()) {
            const std::lock_guard sessionLock(shared->mutex);
            shared->session.reset();
        }
    }

    void processReports()
    {
        std::unique_lock<std::mutex> lock(senderMutex());
        // Declared after the lock, so it runs before the mutex is released. Finding the list empty
        // and clearing the flag thus happen in one locked stretch, and a report scheduled
        // afterwards sees the flag down and starts a new task.
        const fundamentals::ScopedAction finished("Finished processing report", [this] { processing = false; });
        try {
            for (;;) {
                // The wait releases the sender mutex, which lets reports be scheduled meanwhile.
                // Requests notify without holding that mutex, so a signal can be missed; the 300
                // ms limit then brings the next check.
                shared->wakeUp.wait_for(lock, std::chrono::milliseconds(300));
                if (aborted) {
                    break;
                }
                checkPendingReports();
                if (pending.empty()) {
                    break;
                }
            }
            if (aborted) {
                logging::logDebug("Aborted clearing problem reports remaining statuses will be unknown.");
            } else {
                logging::logDebug("Finished clearing problem reports.");
            }
        } catch (const std::exception& exception) {
            logging::logError("Failure during the problem report clearing. {}", exception.what());
        }
    }
};

ProblemReportSender::ProblemReportSender(SessionFactory factory, bool enabled, const fundamentals::SimpleClock& clock)
    : implementation_(std::make_unique<Implementation>(std::move(factory), enabled, clock))
{
}

// Waits for the processing task before the members go away, since that task uses the
// implementation by reference.
ProblemReportSender::~ProblemReportSender()
{
    stop();
}

void ProblemReportSender::initialise(const ProblemReportSenderConfiguration& configuration, bool enabled,
                                     const fundamentals::SimpleClock& clock)
{
    // Declared outside the locked block because stop() takes the sender mutex itself, and so does
    // the destructor through it. The old sender is moved out and replaced under the lock, then
    // stopped once the lock is free; calling it inside would lock the same mutex twice.
    std::shared_ptr<ProblemReportSender> previous;
    {
        std::lock_guard<std::mutex> lock(senderMutex());
        previous = std::move(currentSender());
        currentSender().reset(new ProblemReportSender(configuration.sessionFactory, enabled, clock));
        setReportFields(configuration.applicationType, configuration.updateChannel, configuration.componentVersion,
                        std::string(configuration.clientId));
    }
    if (previous) {
        previous->stop();
    }
}

std::shared_ptr<ProblemReportSender> ProblemReportSender::instance()
{
    std::lock_guard<std::mutex> lock(senderMutex());
    return currentSender();
}

void ProblemReportSender::shutdown()
{
    std::shared_ptr<ProblemReportSender> previous;
    {
        std::lock_guard<std::mutex> lock(senderMutex());
        previous = std::move(currentSender());
        currentSender().reset();
    }
    if (previous) {
        previous->stop();
    }
}

void ProblemReportSender::registerValueProvider(const std::string& headerName, ValueProvider provider)
{
    std::lock_guard<std::mutex> lock(senderMutex());
    // emplace() leaves an existing entry untouched, so a duplicate name throws and the first
    // provider stays in use.
    if (!implementation_->providers.emplace(headerName, std::move(provider)).second) {
        throw error_handling::TracedError("The key '" + headerName + "' already has a registered value provider.");
    }
}

void ProblemReportSender::unregisterValueProvider(const std::string& headerName)
{
    std::lock_guard<std::mutex> lock(senderMutex());
    if (implementation_->providers.erase(headerName) == 0) {
        throw error_handling::TracedError("The key '" + headerName + "' is not registered to a value provider.");
    }
}

std::size_t ProblemReportSender::pendingReportCount() const
{
    std::lock_guard<std::mutex> lock(senderMutex());
    return implementation_->pending.size();
}

// Moves the task and the pending list into locals under the lock, then waits for them without it.
// A second call finds an invalid future and an empty list, and so returns without waiting for them
// again.
void ProblemReportSender::stop()
{
    std::future<void> processingTask;
    std::list<Implementation::PendingSend> running;
    {
        std::lock_guard<std::mutex> lock(senderMutex());
        Implementation& state = *implementation_;
        state.stopped = true;
        state.aborted = true;
        state.shared->wakeUp.notify_all();
        processingTask = std::move(state.processingTask);
        running = std::move(state.pending);
        state.pending.clear();
    }
    // Waited for without the sender mutex, which the processing task needs to see the abort.
    if (processingTask.valid()) {
        processingTask.wait();
    }
    // The processing task leaves without collecting these, so their outcome is waited for here but
    // not read.
    for (Implementation::PendingSend& entry : running) {
        if (entry.result.valid()) {
            entry.result.wait();
        }
    }
    const std::lock_guard sessionLock(implementation_->shared->mutex);
    implementation_->shared->session.reset();
}

// Runs the cheap refusals first and gathers headers and body only for a report that will go out.
// Everything after the first two log lines happens under the sender mutex, including the report's
// own shouldSend() and toJson(), so neither may call a sender method that locks it.
bool ProblemReportSender::scheduleSend(const ProblemReport& report)
{
    const ReportKind kind = report.kind();
    logging::logInformation("Scheduling problem report {}.", kind);
    logging::logDebug("Problem report data: {}", report);

    std::lock_guard<std::mutex> lock(senderMutex());
    Implementation& state = *implementation_;
    if (state.stopped) {
        logging::logInformation("Not sending the problem report as the sender has been shut down.");
        return false;
    }
    if (!state.enabled) {
        logging::logInformation("Not sending the problem report as the user has disabled sending reports.");
        return false;
    }
    try {
        // The limiter is made on the first report of a kind and found again later. With the 600 s
        // interval, a report 120 s after a started one of the same kind is dropped, while another
        // subtype has its own limiter.
        auto limiter = state.throttle.find(kind);
        if (limiter == state.throttle.end()) {
            limiter = state.throttle.emplace(kind, IntervalLimiter(state.clock, state.interval)).first;
        }
        if (!limiter->second.allows()) {
            logging::logInformation("Discarding the problem report, '{}', because {}s has elapsed since sending the "
                                    "last report.",
                                    kind, limiter->second.elapsedSeconds());
            return false;
        }
        if (!report.shouldSend()) {
            logging::logInformation("Not sending the problem report as the report determined it should not be sent.");
            return false;
        }

        Headers headers;
        // Providers run with the sender mutex held, so they must be quick and must not register,
        // unregister or send from inside the call. One that throws stops this report, and the
        // catch below returns false.
        for (const auto& [name, provider] : state.providers) {
            fundamentals::Optional<std::string> value = provider();
            if (value.hasValue()) {
                headers[name] = value.value();
            }
        }
        const std::string body = json::stringify(report.toJson());
        const std::string path = fmt::format("/clients/{}/events", clientId());

        // The thread gets its own copies of the path, body and headers and a share in the session,
        // so it depends on neither the report nor the sender. The interval closes when the request
        // starts, so a refused delivery also uses it up.
        state.pending.push_back(
            {kind, std::async(std::launch::async, sendRequest, state.shared, path, body, headers), true});
        // Only a report on its way closes the interval: a failure above leaves the kind free.
        limiter->second.mark();

        if (!state.processing) {
            // The previous task has cleared the flag and only has to return, so replacing its
            // future waits for nothing that needs this lock.
            state.processingTask = std::async(std::launch::async, [&state] { state.processReports(); });
            // Setting the flag after the start is sound because the new task first needs the
            // sender mutex, held here until return, and so cannot clear the flag too early. If
            // starting the thread throws, the flag stays down and the next report tries again.
            state.processing = true;
        }
        return true;
    } catch (const std::exception& exception) {
        logging::logError("Failed to schedule problem report. {}", exception.what());
        return false;
    }
}

SessionFactory makeSessionFactory(const std::string& endpoint, const std::string& trustStorePath,
                                  std::chrono::milliseconds timeout)
{
    const Poco::URI uri(endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint);
    const std::string host = uri.getHost();
    const Poco::UInt16 port = uri.getPort();
    // Captures copies, because the factory runs later on request threads, when the arguments may
    // be gone.
    return [host, port, trustStorePath, timeout] {
        auto session = std::make_unique<http::BoundedSession>(host, port, http::createClientContext(trustStorePath));
        // Timespan takes microseconds: 5000 ms becomes 5000000.
        session->setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
        session->setKeepAlive(true);
        return session;
    };
}

} // namespace holvex::problem_reports
