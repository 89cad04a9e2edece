#include "online/HttpClient.h"

#include "foundation/Json.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/HttpDescriptions.h"
#include "online/HttpErrors.h"
#include "online/ResponseReading.h"
#include "online/SessionConnect.h"
#include "online/Url.h"
#include "platform/Preferences.h"
#include "storage/DatabaseErrors.h"
#include "storage/ETagsDb.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace holvex::http {

namespace {

constexpr std::string_view trafficChannel = "HttpTraffic";

std::string logUrlOf(const HttpRequest& request)
{
    try {
        return composeUrl(request, fundamentals::abbreviate);
    } catch (const std::exception&) {
        return request.host;
    }
}

bool trafficLogging()
{
    return environment::isHttpTrafficLoggingEnabled();
}

std::int64_t elapsedMilliseconds(const Poco::Timestamp& start)
{
    return start.elapsed() / 1000;
}

ResponseListener::ErrorType determineResponseErrorType(const std::exception_ptr& failure, bool aborted, bool running)
{
    using ErrorType = ResponseListener::ErrorType;
    try {
        std::rethrow_exception(failure);
    } catch (const internals::BodyReadError& error) {
        return error.cause() ? determineResponseErrorType(error.cause(), aborted, running) : ErrorType::Other;
    } catch (const HttpResponseError&) {
        return ErrorType::Other;
    } catch (const Poco::TimeoutException&) {
        return ErrorType::Timeout;
    } catch (const Poco::Net::HostNotFoundException&) {
        return ErrorType::HostNotFound;
    } catch (const Poco::Net::NetException&) {
        return aborted ? ErrorType::BrokenDueToPauseOrAbort : ErrorType::Other;
    } catch (const Poco::IOException&) {
        return running && aborted ? ErrorType::BrokenDueToPauseOrAbort : ErrorType::Other;
    } catch (const Poco::Exception&) {
        return running ? ErrorType::Other : ErrorType::BrokenDueToPauseOrAbort;
    } catch (const std::exception&) {
        return ErrorType::Other;
    } catch (...) {
        logging::logCritical("Failed to find response error mapping.");
        return ErrorType::Other;
    }
}

std::string pocoMethod(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Get: return Poco::Net::HTTPRequest::HTTP_GET;
    case HttpMethod::Head: return Poco::Net::HTTPRequest::HTTP_HEAD;
    case HttpMethod::Post: return Poco::Net::HTTPRequest::HTTP_POST;
    case HttpMethod::Put: return Poco::Net::HTTPRequest::HTTP_PUT;
    case HttpMethod::Delete: return Poco::Net::HTTPRequest::HTTP_DELETE;
    case HttpMethod::Unknown: break;
    }
    throw std::logic_error(fmt::format("Unsupported http method {}", static_cast<int>(method)));
}

bool hasBody(HttpMethod method)
{
    return method == HttpMethod::Post || method == HttpMethod::Put || method == HttpMethod::Delete;
}

bool isIdempotent(HttpMethod method)
{
    return method == HttpMethod::Get || method == HttpMethod::Head || method == HttpMethod::Put ||
           method == HttpMethod::Delete;
}

/// A line break (or a NUL) inside a header would end the header line early and let the rest be read
/// as headers of its own.
void refuseLineBreaks(const std::string& name, const std::string& value)
{
    constexpr std::string_view breaks("\r\n\0", 3);
    if (name.find_first_of(breaks) != std::string::npos || value.find_first_of(breaks) != std::string::npos) {
        throw std::invalid_argument(
            fmt::format("The header '{}' holds a line break; the request is not sent.", logging::outsideText(name)));
    }
}

Poco::Net::HTTPRequest buildPocoRequest(const HttpRequest& request)
{
    const std::string target = urlPathText(parseUrl(composeUrl(request)));
    std::string version;
    if (request.version == HttpVersion::Http10) {
        version = Poco::Net::HTTPMessage::HTTP_1_0;
    } else if (request.version == HttpVersion::Http11) {
        version = Poco::Net::HTTPMessage::HTTP_1_1;
    } else {
        throw std::logic_error(fmt::format("Unsupported http version {}", static_cast<int>(request.version)));
    }
    Poco::Net::HTTPRequest pocoRequest(pocoMethod(request.method), target, version);
    if (hasBody(request.method)) {
        pocoRequest.setContentType("application/x-www-form-urlencoded");
        pocoRequest.setContentLength(static_cast<std::streamsize>(request.body.size()));
    }
    for (const auto& [name, value] : request.headers) {
        refuseLineBreaks(name, value);
        pocoRequest.set(name, value);
    }
    return pocoRequest;
}

/// Breaks the live connection of a request once its deadline has passed, from a thread of its own,
/// so that neither a trickling body nor trickling headers hold the request longer. One watch covers
/// the request and its redirects: each attempt's session is handed to it.
class DeadlineWatch {
public:
    explicit DeadlineWatch(std::chrono::steady_clock::duration deadline)
        : deadline_(deadline), end_(std::chrono::steady_clock::now() + deadline), thread_([this] { run(); })
    {
    }

    ~DeadlineWatch()
    {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    void watch(const std::shared_ptr<internals::HttpSessionPool::PooledSession>& session)
    {
        const std::lock_guard lock(mutex_);
        session_ = session;
        if (expired_) {
            session->abort();
        }
    }

    bool expired() const
    {
        const std::lock_guard lock(mutex_);
        return expired_ || std::chrono::steady_clock::now() >= end_;
    }

    std::chrono::steady_clock::duration remaining() const { return end_ - std::chrono::steady_clock::now(); }
    std::chrono::steady_clock::duration deadline() const { return deadline_; }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, end_, [this] { return done_; })) {
            return;
        }
        expired_ = true;
        if (const auto session = session_.lock()) {
            session->abort();
        }
    }

    const std::chrono::steady_clock::duration deadline_;
    const std::chrono::steady_clock::time_point end_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool expired_ = false;
    std::weak_ptr<internals::HttpSessionPool::PooledSession> session_;
    std::thread thread_;
};

/// The watch of the request that the calling worker thread performs, redirects included; null when
/// it has no deadline.
thread_local DeadlineWatch* currentDeadline = nullptr;

/// The watch for one performed request, current on its thread while it lives.
class ScopedDeadline {
public:
    explicit ScopedDeadline(const std::optional<std::chrono::steady_clock::duration>& deadline)
    {
        if (deadline) {
            watch_.emplace(*deadline);
            currentDeadline = &*watch_;
        }
    }
    ~ScopedDeadline() { currentDeadline = nullptr; }
    ScopedDeadline(const ScopedDeadline&) = delete;
    ScopedDeadline& operator=(const ScopedDeadline&) = delete;

private:
    std::optional<DeadlineWatch> watch_;
};

/// The session's time-out for the next wait: the request's, cut to what is left of its deadline.
Poco::Timespan waitLimit(const HttpRequest& request)
{
    const auto perWait = std::chrono::seconds(request.timeout);
    if (!currentDeadline) {
        return Poco::Timespan(static_cast<long>(request.timeout), 0);
    }
    if (currentDeadline->expired()) {
        throw Poco::TimeoutException("The request's deadline passed");
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::min<std::chrono::steady_clock::duration>(perWait, currentDeadline->remaining()));
    return Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(left.count(), 1000));
}

/// Logs the JSON body of a response, its sensitive values shortened.
void logJsonResponse(const HttpResponse& response)
{
    bool isJson = false;
    for (const auto& header : response.headers) {
        isJson = isJson || header.second == "application/json";
    }
    if (!isJson) {
        return;
    }
    try {
        const std::string prefix = fmt::format("[HTTP RESPONSE BODY][{}]", response.requestId);
        if (response.body.empty()) {
            logging::logChannelDebug(trafficChannel, "{}[EMPTY]", prefix);
        } else {
            logging::logChannelDebug(trafficChannel, "{}\n{}", prefix,
                                     logging::outsideText(json::maskSensitiveValues(response.body)));
        }
    } catch (const Poco::Exception& error) {
        logging::logWarning(error, "Error occurred during logJsonResponse()[{}]", response.requestId);
    }
}

bool isRedirect(int status)
{
    return status == 301 || status == 302;
}

bool carriesAuthorisation(const HttpRequest& request)
{
    return request.authorisationKind != AuthorisationKind::None || !request.header("Authorization").empty();
}

} // namespace

std::string currentHttpDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[128];
    const std::size_t length = std::strftime(text, sizeof(text), "%a, %d %b %Y %X GMT", &utc);
    return std::string(text, length);
}

HttpClient::RequestContext::RequestContext(const HttpRequest& caller, std::shared_ptr<ResponseListener> callerListener)
    : url(composeUrl(caller))
    , logUrl(logUrlOf(caller))
    , request(caller)
    , listener(std::move(callerListener))
    , entityTag(url, "", "", std::chrono::time_point_cast<sql_fundamentals::Ticks>(std::chrono::system_clock::now()))
{
}

HttpClient::HttpClient(const fundamentals::SimpleClock& clock, fundamentals::Optional<std::string> userAgent,
                       std::uint64_t bandwidthLimit, fundamentals::Optional<std::string> entityTagSuffix,
                       internals::SessionPoolSettings poolSettings)
    : sessionPool_(std::make_unique<internals::HttpSessionPool>(bandwidthLimit, std::move(poolSettings)))
    , clock_(clock)
    , userAgent_(std::move(userAgent))
    , entityTagSuffix_(std::move(entityTagSuffix))
{
}

HttpClient::~HttpClient()
{
    shutdown();
}

void HttpClient::addDefaultHeaders(HttpRequest& request) const
{
    if (userAgent_ && !request.headers.count("User-Agent")) {
        request.headers.emplace("User-Agent", *userAgent_);
    }
    request.headers.emplace("X-Schedule-Time", currentHttpDate());
    request.headers.emplace("Accept-Encoding", acceptEncodingValue(request.acceptedEncodings));
    for (const auto& provider : headerProviders_) {
        for (const auto& [name, value] : provider()) {
            request.headers.emplace(name, value);
        }
    }
}

void HttpClient::sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    HttpRequest copy(request);
    addDefaultHeaders(copy);
    enqueue(RequestContext::Ptr(new RequestContext(copy, std::move(listener))));
}

void HttpClient::sendRequestAfter(Duration delay, const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    sendRequestAt(clock_.now() + delay, request, std::move(listener));
}

void HttpClient::sendRequestAt(TimePoint timePoint, const HttpRequest& request, std::shared_ptr<ResponseListener> listener)
{
    HttpRequest copy(request);
    addDefaultHeaders(copy);
    const std::lock_guard lock(scheduledMutex_);
    scheduledRequests_.emplace(timePoint, ScheduledRequest(std::move(copy), std::move(listener)));
}

void HttpClient::addDefaultHeadersProvider(DefaultHeadersProvider provider)
{
    headerProviders_.push_back(std::move(provider));
}

void HttpClient::enqueue(RequestContext::Ptr context)
{
    if (shuttingDown_.load()) {
        logging::logInformation("Won't add new request (ID: {}) to the queue, because client is shutting down.",
                                context->request.id);
        if (context->listener) {
            context->listener->onError(context->request, ResponseListener::ErrorType::BrokenDueToPauseOrAbort, {});
        }
        return;
    }
    requestQueue(context->request.priority).enqueueNotification(Poco::Notification::Ptr(context.get(), true));
}

void HttpClient::processScheduledRequests()
{
    std::vector<ScheduledRequest> unsendable;
    {
        const std::lock_guard lock(scheduledMutex_);
        while (!scheduledRequests_.empty() && scheduledRequests_.begin()->first <= clock_.now()) {
            auto& [request, listener] = scheduledRequests_.begin()->second;
            try {
                enqueue(RequestContext::Ptr(new RequestContext(request, listener)));
            } catch (const std::exception& error) {
                // A request whose URL does not compose would stay due forever and fail every pass.
                logging::logError("Scheduled request (requestId: {}) can't be sent: {}", request.id,
                                  logging::outsideText(error.what()));
                unsendable.push_back(std::move(scheduledRequests_.begin()->second));
            }
            scheduledRequests_.erase(scheduledRequests_.begin());
        }
    }
    for (auto& [request, listener] : unsendable) {
        if (!listener) {
            continue;
        }
        // Like every outcome, told on a task of its own, never on the thread that drives the schedule.
        const std::lock_guard lock(listenerTasksMutex_);
        listenerTasks_.push_back(std::async(std::launch::async, [request = std::move(request), listener = listener] {
            listener->onError(request, ResponseListener::ErrorType::Other, {});
        }));
    }
    std::unique_lock lock(listenerTasksMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    listenerTasks_.remove_if([](const std::future<void>& task) {
        return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

std::size_t HttpClient::pendingListenerTasks() const
{
    const std::lock_guard lock(listenerTasksMutex_);
    return listenerTasks_.size();
}

void HttpClient::shutdown()
{
    const bool wasShuttingDown = shuttingDown_.exchange(true);
    {
        const std::lock_guard lock(scheduledMutex_);
        scheduledRequests_.clear();
    }
    queue_.wakeUpAll();
    sessionPool_->resetAllSessions();
    if (!wasShuttingDown) {
        compactEntityTagDatabase();
    }
}

void HttpClient::performRequest(Poco::Notification::Ptr notification)
{
    RequestContext::Ptr context = notification.cast<RequestContext>();
    if (!context) {
        return;
    }
    if (context->request.priority != RequestPriority::Download && context->request.processingState->isAborted()) {
        return;
    }
    lookUpEntityTag(*context);
    const Poco::Timestamp start;
    {
        const ScopedDeadline deadline(context->request.deadline);
        executeRequest(*context, start, 0);
    }
    startListenerTask(context);
}

void HttpClient::startListenerTask(const RequestContext::Ptr& context)
{
    if (!context->listener) {
        return;
    }
    const std::lock_guard lock(listenerTasksMutex_);
    listenerTasks_.push_back(std::async(std::launch::async, [context = RequestContext::Ptr(context)]() mutable {
        if (context->request.processingState->isAborted()) {
            context->error = ResponseListener::ErrorType::BrokenDueToPauseOrAbort;
        }
        if (!context->error) {
            context->listener->onResponse(context->request, context->response);
        } else if (!context->withResponse) {
            context->listener->onError(context->request, *context->error, {});
        } else {
            context->listener->onError(context->request, *context->error, context->response);
        }
    }));
}

std::shared_ptr<internals::HttpSessionPool::PooledSession> HttpClient::createAbortablePooledSession(
    RequestContext& context)
{
    auto& state = *context.request.processingState;
    const std::lock_guard lock(state.mutex());
    if (state.isAborted()) {
        logging::logDebug("Request was aborted or paused before creating session.");
        return nullptr;
    }
    auto pooled = sessionPool_->getSession(context.request);
    if (pooled) {
        std::weak_ptr<internals::HttpSessionPool::PooledSession> weak = pooled;
        state.setAbortHandler([weak] {
            if (auto session = weak.lock()) {
                session->abort();
            }
        });
    }
    return pooled;
}

void HttpClient::executeRequest(RequestContext& context, const Poco::Timestamp& start, int depth)
{
    HttpRequest& request = context.request;
    std::shared_ptr<internals::HttpSessionPool::PooledSession> pooled;
    try {
        // A send check that returns no known value must not end the worker thread.
        if (request.resource.empty() && request.sendCheck) {
            using CheckResult = HttpRequest::ErrorType;
            const HttpRequest::ErrorType checked = request.sendCheck(request);
            switch (checked) {
            case CheckResult::Success: break;
            case CheckResult::NotAuthorizedError: context.error = ResponseListener::ErrorType::NotAuthorizedError; return;
            case CheckResult::ServerProblemError: context.error = ResponseListener::ErrorType::ServerProblemError; return;
            case CheckResult::ConnectionProblemError:
                context.error = ResponseListener::ErrorType::ConnectionProblemError;
                return;
            case CheckResult::RetriesCountReached: context.error = ResponseListener::ErrorType::RetriesCountReached; return;
            default:
                internals::throwUnrecognisedConversion("HttpRequest::ErrorType", static_cast<long long>(checked));
            }
        }
        logging::logChannelInformation(trafficChannel, "Sending {} priority request, {}, with {} pending.",
                                       request.priority, logUrlOf(request), requestQueue(request.priority).size());

        pooled = createAbortablePooledSession(context);
        if (!pooled) {
            context.error = ResponseListener::ErrorType::BrokenDueToPauseOrAbort;
            return;
        }
        if (!context.entityTag.eTag().empty()) {
            request.setHeader("If-None-Match", context.entityTag.eTag());
        }
        if (currentDeadline) {
            currentDeadline->watch(pooled);
        }
        auto& session = pooled->session();
        session.setTimeout(waitLimit(request));

        request.setHeader("X-Send-Time", currentHttpDate());
        Poco::Net::HTTPRequest pocoRequest = buildPocoRequest(request);
        if (trafficLogging()) {
            logging::logChannelInformation(trafficChannel, "{}", describeRequest(request));
        }
        // The server may close a kept connection at any time after its last answer; an idempotent
        // request that got nothing back on one goes once more over a new connection.
        const bool keptConnection = session.connected();
        Poco::Net::HTTPResponse pocoResponse;
        std::istream* answer = nullptr;
        for (bool retried = false; answer == nullptr;) {
            try {
                internals::connectWithin(session, waitLimit(request));
                std::ostream& requestStream = session.sendRequest(pocoRequest);
                // Connected now: from here on an abort or a shutdown can break the connection.
                pooled->trackConnection();
                if (hasBody(request.method)) {
                    requestStream << request.body;
                }
                if (request.processingState->isAborted()) {
                    logging::logInformation("Request was aborted after send Request.");
                    pooled->abort();
                    context.error = ResponseListener::ErrorType::BrokenDueToPauseOrAbort;
                    return;
                }
                session.setTimeout(waitLimit(request));
                answer = &session.receiveResponse(pocoResponse);
            } catch (const Poco::IOException& error) {
                // A time-out is no IOException: a slow server is not asked twice.
                if (retried || !keptConnection || !isIdempotent(request.method) ||
                    request.processingState->isAborted()) {
                    throw;
                }
                retried = true;
                logging::logInformation("The kept connection of request (requestId: {}) failed ({}); sending it again "
                                        "on a new connection.",
                                        request.id, logging::outsideText(error.displayText()));
                session.reset();
                pocoResponse.clear();
            }
        }
        HttpResponse received = internals::readResponse(session, *answer, pocoResponse, request);
        const int status = received.status;

        if (isRedirect(status)) {
            if (depth < maximumRedirects) {
                if (followRedirect(context, pocoResponse.get("Location"))) {
                    pooled.reset();
                    executeRequest(context, start, depth + 1);
                    return;
                }
            } else {
                logging::logWarning("Maximum number of redirects ({}) exceeded for request [{}]: {}",
                                    maximumRedirects, request.id, logUrlOf(request));
            }
            copyResponse(context, std::move(received));
            return;
        }
        if (status == 406) {
            emit receivedNotAcceptableResponse();
        }
        copyResponse(context, std::move(received));
        storeEntityTag(context);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        if (currentDeadline && currentDeadline->expired()) {
            // The watch broke the connection: whatever the read reported, the cause is the deadline,
            // a time-out while reading.
            const auto deadline =
                std::chrono::duration_cast<std::chrono::milliseconds>(currentDeadline->deadline()).count();
            logging::logWarning("The request's deadline of {} ms passed (requestId: {}, url: {}).", deadline,
                                request.id, logUrlOf(request));
            const Poco::TimeoutException timeout(fmt::format("The request's deadline of {} ms passed", deadline));
            failure = std::make_exception_ptr(
                internals::BodyReadError(std::string(), timeout, std::make_exception_ptr(timeout)));
        }
        handleFailure(context, start, failure);
        if (pooled) {
            pooled->session().reset();
        } else {
            logging::logWarning("Unexpected null session after HTTP exception.");
        }
    }
}

bool HttpClient::followRedirect(RequestContext& context, const std::string& location)
{
    HttpRequest& request = context.request;
    // A relative reference is resolved against the URL the redirect answered.
    const UrlParts parts = internals::redirectTarget(request, location);
    const std::string absolute = composeUrlFromParts(parts);
    const ServiceEndpoint target(parts.scheme, parts.host, parts.port);
    if (request.httpsOnlyRedirects && target.scheme != ServiceEndpoint::Scheme::Https) {
        const std::string refused = logging::outsideText(maskUrl(location, fundamentals::abbreviate));
        logging::logWarning("Refused redirect of request [{}] from '{}' to '{}': only https is followed.", request.id,
                            logUrlOf(request), refused);
        throw std::runtime_error(fmt::format("Redirect to '{}' refused", refused));
    }
    if (request.scheme == ServiceEndpoint::Scheme::Https && target.scheme == ServiceEndpoint::Scheme::Http &&
        carriesAuthorisation(request)) {
        logging::logWarning("Refused redirect of authorised request [{}] from '{}' to plain http '{}'.", request.id,
                            logUrlOf(request), logging::outsideText(maskUrl(absolute, fundamentals::abbreviate)));
        return false;
    }
    const std::string oldUrl = logUrlOf(request);
    const std::uint16_t oldPort = request.port == 0 ? (request.scheme == ServiceEndpoint::Scheme::Https ? 443 : 80)
                                                    : request.port;
    const bool otherOrigin = target.scheme != request.scheme || target.host != request.host || target.port != oldPort;
    if (otherOrigin && carriesAuthorisation(request) && hasBody(request.method) && !request.body.empty()) {
        // The body of an authorised request may hold secrets of its own (a refresh token).
        logging::logWarning("Refused redirect of authorised request [{}] with a body from '{}' to another origin '{}'.",
                            request.id, oldUrl, logging::outsideText(maskUrl(absolute, fundamentals::abbreviate)));
        return false;
    }
    if (otherOrigin) {
        // The credentials were meant for the original origin only.
        request.headers.erase("Authorization");
    }
    internals::retarget(request, parts);
    logging::logChannelInformation(trafficChannel, "Received redirect for requestId {} from '{}' to '{}'.", request.id,
                                   oldUrl, logUrlOf(request));
    return true;
}

void HttpClient::copyResponse(RequestContext& context, HttpResponse received)
{
    context.response.status = received.status;
    context.response.requestId = context.request.id;
    context.response.headers = std::move(received.headers);
    context.response.body = std::move(received.body);
    context.response.version = received.version;
    if (trafficLogging()) {
        logging::logChannelInformation(trafficChannel, "{}", logging::outsideText(describeResponse(context.response)));
        logJsonResponse(context.response);
    }
}

void HttpClient::handleFailure(RequestContext& context, const Poco::Timestamp& start, std::exception_ptr failure)
{
    using ErrorType = ResponseListener::ErrorType;
    const bool aborted = context.request.processingState->isAborted();
    const bool running = isRunning();
    bool logIt = true;
    try {
        std::rethrow_exception(failure);
    } catch (const HttpResponseError& error) {
        context.error = determineResponseErrorType(failure, aborted, running);
        context.response.body = error.partialBody();
        context.response.requestId = context.request.id;
    } catch (const Poco::IOException&) {
        if (!running) {
            context.error = ErrorType::Other;
            logIt = false;
        } else {
            context.error = aborted ? ErrorType::BrokenDueToPauseOrAbort : ErrorType::Other;
        }
    } catch (const Poco::Exception&) {
        if (!running) {
            // The client stopped under the request: nothing it received is worth handing on.
            context.error = ErrorType::BrokenDueToPauseOrAbort;
            context.withResponse = false;
        } else {
            context.error = ErrorType::Other;
        }
    } catch (const std::exception&) {
        context.error = determineResponseErrorType(failure, aborted, running);
    } catch (...) {
        context.error = determineResponseErrorType(failure, aborted, running);
    }
    if (logIt) {
        logRequestError(context, start, failure);
    }
}

void HttpClient::logRequestError(const RequestContext& context, const Poco::Timestamp& start,
                                 std::exception_ptr failure)
{
    const auto error = *context.error;
    const std::uint64_t requestId = context.request.id;
    const std::int64_t elapsed = elapsedMilliseconds(start);
    const std::string url = context.logUrl;
    try {
        std::rethrow_exception(failure);
    } catch (const Poco::Exception& exception) {
        if (error == ResponseListener::ErrorType::BrokenDueToPauseOrAbort) {
            logging::logInformation(
                "Network exception occurred while aborting/pausing a request (requestId: {}), url: {}, after: {} ms. {}",
                requestId, url, elapsed, logging::outsideText(exception.displayText()));
            return;
        }
        std::string format = "An error occurred, {}, while performing request (requestId: {}) for URL '{}' after {} ms.";
        if (exception.code() == 10013) {
            format += " Firewall suspected.";
        }
        if (isRunning()) {
            logging::logError(exception, format, error, requestId, url, elapsed);
        } else {
            logging::logWarning(exception, format, error, requestId, url, elapsed);
        }
    } catch (const std::exception& exception) {
        const std::string text = logging::outsideText(exception.what());
        if (error == ResponseListener::ErrorType::BrokenDueToPauseOrAbort) {
            logging::logInformation(
                "Network exception occurred while aborting/pausing a request (requestId: {}), url: {}, after: {} ms. {}",
                requestId, url, elapsed, text);
            return;
        }
        const char* format = "An error occurred, {}, while performing request (requestId: {}) for URL '{}' after {} ms. {}";
        if (isRunning()) {
            logging::logError(format, error, requestId, url, elapsed, text);
        } else {
            logging::logWarning(format, error, requestId, url, elapsed, text);
        }
    } catch (...) {
        logging::logError("An error occurred, {}, while performing request (requestId: {}) for URL '{}' after {} ms.",
                          error, requestId, url, elapsed);
    }
}

bool HttpClient::cachesRequest(const HttpRequest& request) const
{
    return entityTagSuffix_.hasValue() && request.method == HttpMethod::Get && request.useETagCache;
}

void HttpClient::lookUpEntityTag(RequestContext& context)
{
    if (!cachesRequest(context.request)) {
        return;
    }
    const std::string& hash = context.entityTag.urlHash();
    try {
        etags_caching::ETagsDb database(etags_caching::eTagsUseName("HttpClient::performRequest Retrieve ETag", context.url),
                                        *entityTagSuffix_);
        etags_caching::ETag stored(etags_caching::RequestUrlHash{hash}, "", "", context.entityTag.requestedAt());
        if (stored.exists(database.session()) &&
            stored.retrieve(database.session()).result == sql_fundamentals::DatabaseOperationResult::Retrieved) {
            context.entityTag = stored;
            logging::logChannelInformation(trafficChannel, "Found ETag '{}' for request '{}' (hash={}).",
                                           logging::outsideText(stored.eTag()), context.logUrl, hash);
        } else {
            logging::logChannelInformation(trafficChannel,
                                           "Request '{}' (hash={}) has no ETag stored. Proceeding without it.",
                                           context.logUrl, hash);
        }
    } catch (const std::exception& error) {
        logging::logError("Failed to retrieve ETag for request '{}' (hash={}): {}. Proceeding without ETag.",
                          context.logUrl, hash, logging::outsideText(error.what()));
    }
}

void HttpClient::storeEntityTag(RequestContext& context)
{
    if (!cachesRequest(context.request)) {
        return;
    }
    const std::int32_t status = context.response.status;
    const std::uint64_t requestId = context.request.id;
    const std::string& hash = context.entityTag.urlHash();
    bool cacheHit = false;
    try {
        if (status == 200 || status == 202) {
            const std::string eTag = context.response.header("ETag");
            if (eTag.empty()) {
                logging::logChannelInformation(trafficChannel, "Received no ETag for request [{}] '{}'.", requestId,
                                               context.logUrl);
                return;
            }
            logging::logChannelInformation(trafficChannel, "Storing ETag '{}' for request [{}] '{}' ({}).",
                                           logging::outsideText(eTag), requestId, context.logUrl, hash);
            const etags_caching::ETag fresh(etags_caching::RequestUrlHash{hash}, eTag, context.response.body,
                                            std::chrono::time_point_cast<sql_fundamentals::Ticks>(
                                                std::chrono::system_clock::now()));
            etags_caching::ETagsDb database(
                etags_caching::eTagsUseName("HttpClient::performRequest Store ETag", context.url), *entityTagSuffix_);
            fresh.store(database.session());
        } else if (status == 304) {
            if (context.entityTag.eTag().empty()) {
                logging::logWarning("Received HTTP 304 (Not Modified) without sending an ETag for request [{}] '{}'.",
                                    requestId, context.logUrl);
                return;
            }
            cacheHit = true;
            const etags_caching::ETag refreshed(etags_caching::RequestUrlHash{hash}, context.entityTag.eTag(),
                                                context.entityTag.response(),
                                                std::chrono::time_point_cast<sql_fundamentals::Ticks>(
                                                    std::chrono::system_clock::now()));
            etags_caching::ETagsDb database(
                etags_caching::eTagsUseName("HttpClient::performRequest Update ETag Timestamp", context.url),
                *entityTagSuffix_);
            refreshed.store(database.session());
        }
    } catch (const sql_fundamentals::GeneralDatabaseError& error) {
        logging::logWarning("Can't store eTag to database during performRequest. Database access failed. Error: {}",
                            logging::outsideText(error.what()));
    } catch (const Poco::Data::DataException& error) {
        // The database layer's own failures (a read-only or damaged file) are cache failures too.
        logging::logWarning("Can't store eTag to database during performRequest. Database access failed. Error: {}",
                            logging::outsideText(error.displayText()));
    }
    if (cacheHit) {
        context.response.body = context.entityTag.response();
        context.response.status = 200;
    }
}

void HttpClient::compactEntityTagDatabase()
{
    if (!entityTagSuffix_) {
        return;
    }
    logging::logInformation("VACUUMing ETags DB.");
    try {
        etags_caching::ETagsDb database("VACUUM at shutdown", *entityTagSuffix_);
        auto statement = etags_caching::makeVacuumStatement(database.session());
        *statement << "VACUUM", Poco::Data::Keywords::now;
    } catch (const Poco::Exception& error) {
        logging::logError("Error while VACUUMing ETags DB: {} ({})", error.name(), logging::outsideText(error.message()));
    } catch (const std::exception& error) {
        logging::logError("Error while VACUUMing ETags DB: {}", logging::outsideText(error.what()));
    }
}

} // namespace holvex::http
