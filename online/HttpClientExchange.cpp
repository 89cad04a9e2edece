// One request performed on a worker thread: the request written to a pooled session under its
// deadline, the answer's head and body read, redirects followed and the response taken over.

#include "online/HttpClient.h"

#include "connection/SessionConnect.h"
#include "foundation/time/DeadlineWatch.h"
#include "foundation/json/Json.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/HttpClientInternal.h"
#include "online/HttpDescriptions.h"
#include "online/ResponseReading.h"
#include "online/Url.h"
#include "platform/Preferences.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace holvex::http {

namespace {

bool trafficLogging()
{
    return environment::isHttpTrafficLoggingEnabled();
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

/// The watch of the request that the calling worker thread performs, redirects included; null when
/// it has no deadline.
thread_local scheduling::DeadlineWatch* currentDeadline = nullptr;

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
    std::optional<scheduling::DeadlineWatch> watch_;
};

/// The session's time-out for the next wait: the request's, cut to what is left of its deadline. A
/// wait cut to the deadline lasts a little beyond it, so that the watch, not a wait that the clocks'
/// rounding may end a hair earlier, ends the exchange there and it is reported as the deadline.
Poco::Timespan waitLimit(const HttpRequest& request)
{
    constexpr auto beyondDeadline = std::chrono::milliseconds(50);
    const auto perWait = std::chrono::seconds(request.timeout);
    if (!currentDeadline) {
        return Poco::Timespan(static_cast<long>(request.timeout), 0);
    }
    if (currentDeadline->expired()) {
        throw Poco::TimeoutException("The request's deadline passed");
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::min<std::chrono::steady_clock::duration>(perWait, currentDeadline->remaining() + beyondDeadline));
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
            logging::logChannelDebug(internals::trafficChannel, "{}[EMPTY]", prefix);
        } else {
            logging::logChannelDebug(internals::trafficChannel, "{}\n{}", prefix,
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

/// Runs the request's send check, if it has one; false, with the context's error set, when the
/// check refuses the request. A send check that returns no known value must not end the worker
/// thread: it throws instead.
bool passesSendCheck(HttpClient::RequestContext& context)
{
    HttpRequest& request = context.request;
    if (request.resource.empty() && request.sendCheck) {
        using CheckResult = HttpRequest::ErrorType;
        const HttpRequest::ErrorType checked = request.sendCheck(request);
        switch (checked) {
        case CheckResult::Success: break;
        case CheckResult::NotAuthorizedError: context.error = ResponseListener::ErrorType::NotAuthorizedError; return false;
        case CheckResult::ServerProblemError: context.error = ResponseListener::ErrorType::ServerProblemError; return false;
        case CheckResult::ConnectionProblemError:
            context.error = ResponseListener::ErrorType::ConnectionProblemError;
            return false;
        case CheckResult::RetriesCountReached: context.error = ResponseListener::ErrorType::RetriesCountReached; return false;
        default:
            internals::throwUnrecognisedConversion("HttpRequest::ErrorType", static_cast<long long>(checked));
        }
    }
    return true;
}

/// Lets the current deadline, if any, break the session's connection.
void breakAtDeadline(const std::shared_ptr<internals::HttpSessionPool::PooledSession>& pooled)
{
    if (currentDeadline) {
        // One watch covers the request and its redirects: it breaks the connection of the
        // attempt in progress, so that neither trickling headers nor a trickling body hold it.
        currentDeadline->setAction([session = std::weak_ptr(pooled)] {
            if (const auto live = session.lock()) {
                live->abort();
            }
        });
    }
}

/// Sends the request on the pooled session and reads the head of the answer into pocoResponse;
/// false, with the context's error set, when the request was aborted once sent.
bool sendAndReceiveHead(HttpClient::RequestContext& context, internals::HttpSessionPool::PooledSession& pooled,
                        Poco::Net::HTTPRequest& pocoRequest, Poco::Net::HTTPResponse& pocoResponse)
{
    HttpRequest& request = context.request;
    auto& session = pooled.session();
    // The server may close a kept connection at any time after its last answer; an idempotent
    // request that got nothing back on one goes once more over a new connection.
    const bool keptConnection = session.connected();
    for (bool retried = false, answered = false; !answered;) {
        try {
            // From the lookup on, an abort, a shutdown or the deadline can cut the connection.
            pooled.connect(waitLimit(request));
            std::ostream& requestStream = session.sendRequest(pocoRequest);
            if (hasBody(request.method)) {
                requestStream << request.body;
            }
            session.flushRequest();
            if (request.processingState->isAborted()) {
                logging::logInformation("Request was aborted after send Request.");
                pooled.abort();
                context.error = ResponseListener::ErrorType::BrokenDueToPauseOrAbort;
                return false;
            }
            applyTimeout(session, waitLimit(request));
            internals::receiveHead(session, pocoResponse);
            answered = true;
        } catch (const Poco::Net::MessageException&) {
            // Some answer came back (a head cut short or malformed): the server had the request.
            throw;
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
    return true;
}

/// The failure to report for the request: once its deadline has passed, whatever the read
/// reported, the deadline as a time-out while reading; otherwise the failure itself.
std::exception_ptr deadlineAsCause(const HttpRequest& request, std::exception_ptr failure)
{
    if (currentDeadline && currentDeadline->expired()) {
        // The watch broke the connection: whatever the read reported, the cause is the deadline,
        // a time-out while reading.
        const auto deadline =
            std::chrono::duration_cast<std::chrono::milliseconds>(currentDeadline->deadline()).count();
        logging::logWarning("The request's deadline of {} ms passed (requestId: {}, url: {}).", deadline,
                            request.id, internals::logUrlOf(request));
        const Poco::TimeoutException timeout(fmt::format("The request's deadline of {} ms passed", deadline));
        failure = std::make_exception_ptr(
            internals::BodyReadError(std::string(), timeout, std::make_exception_ptr(timeout)));
    }
    return failure;
}

} // namespace

void HttpClient::performRequest(Poco::Notification::Ptr notification)
{
    RequestContext::Ptr context = notification.cast<RequestContext>();
    if (!context) {
        return;
    }
    if (context->request.priority != RequestPriority::Download && context->request.processingState->isAborted()) {
        return;
    }
    try {
        lookUpEntityTag(*context);
        const Poco::Timestamp start;
        const ScopedDeadline deadline(context->request.deadline);
        executeRequest(*context, start, 0);
    } catch (const std::exception& error) {
        // The deadline's watch thread that could not start, among others: the request fails, and
        // its worker thread carries on.
        logging::logError("Request (requestId: {}) could not be performed: {}", context->request.id,
                          logging::outsideText(error.what()));
        context->error = ResponseListener::ErrorType::Other;
    } catch (...) {
        logging::logError("Request (requestId: {}) could not be performed.", context->request.id);
        context->error = ResponseListener::ErrorType::Other;
    }
    // Only the hand-over is left: a caller that the outcome wakes and that sends its next request
    // at once leaves it to this thread rather than starting another.
    internals::returningSoon();
    startListenerTask(context);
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
    // Looked at once the pool knows the session: a shutdown that came before it did broke the
    // sessions handed out without this one, and one that comes later breaks it.
    if (pooled && shuttingDown_.load()) {
        logging::logDebug("The client shut down before the request got its session.");
        return nullptr;
    }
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
        if (!passesSendCheck(context)) {
            return;
        }
        logging::logChannelInformation(internals::trafficChannel, "Sending {} priority request, {}, with {} pending.",
                                       request.priority, internals::logUrlOf(request), requestQueue(request.priority).size());

        pooled = createAbortablePooledSession(context);
        if (!pooled) {
            context.error = ResponseListener::ErrorType::BrokenDueToPauseOrAbort;
            return;
        }
        if (!context.entityTag.eTag.empty()) {
            request.setHeader("If-None-Match", context.entityTag.eTag);
        }
        breakAtDeadline(pooled);
        auto& session = pooled->session();
        applyTimeout(session, waitLimit(request));

        request.setHeader("X-Send-Time", currentHttpDate());
        Poco::Net::HTTPRequest pocoRequest = buildPocoRequest(request);
        if (trafficLogging()) {
            logging::logChannelInformation(internals::trafficChannel, "{}", describeRequest(request));
        }
        Poco::Net::HTTPResponse pocoResponse;
        if (!sendAndReceiveHead(context, *pooled, pocoRequest, pocoResponse)) {
            return;
        }
        HttpResponse received = internals::readResponse(session, pocoResponse, request);
        if (currentDeadline && currentDeadline->expired()) {
            // The watch may have broken the connection under a body that ends with it: what was read
            // cannot be told from a whole body.
            throw Poco::TimeoutException("The request's deadline passed");
        }
        if (shuttingDown_.load()) {
            // So may a shutdown, which cuts the connections of the requests in progress.
            throw Poco::Net::ConnectionAbortedException("The client shut down while the answer was read");
        }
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
                                    maximumRedirects, request.id, internals::logUrlOf(request));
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
        handleFailure(context, start, deadlineAsCause(request, std::current_exception()));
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
                            internals::logUrlOf(request), refused);
        throw std::runtime_error(fmt::format("Redirect to '{}' refused", refused));
    }
    if (request.scheme == ServiceEndpoint::Scheme::Https && target.scheme == ServiceEndpoint::Scheme::Http &&
        carriesAuthorisation(request)) {
        logging::logWarning("Refused redirect of authorised request [{}] from '{}' to plain http '{}'.", request.id,
                            internals::logUrlOf(request), logging::outsideText(maskUrl(absolute, fundamentals::abbreviate)));
        return false;
    }
    const std::string oldUrl = internals::logUrlOf(request);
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
    logging::logChannelInformation(internals::trafficChannel, "Received redirect for requestId {} from '{}' to '{}'.", request.id,
                                   oldUrl, internals::logUrlOf(request));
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
        logging::logChannelInformation(internals::trafficChannel, "{}", logging::outsideText(describeResponse(context.response)));
        logJsonResponse(context.response);
    }
}

} // namespace holvex::http
