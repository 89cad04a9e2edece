#pragma once
// The records every HTTP exchange is made of: messages, requests with their shared processing
// state, and responses.

#include "online/HttpEnumerations.h"
#include "online/ServiceEndpoint.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace holvex::http {

/// Orders texts as the system's case-insensitive comparison does: byte by byte after folding the
/// ASCII letters to lower case, so "A" and "a" are one key and "_" sorts before the letters.
struct CaseInsensitiveLess {
    bool operator()(std::string_view left, std::string_view right) const noexcept;
};

/// Header names or query keys to their values: keys compare ignoring ASCII letter case, duplicates
/// are allowed and kept in key order (entries of one key in insertion order).
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using ParameterMap = HeaderMap;

/// What requests and responses have in common.
class HttpMessage {
public:
    HttpMessage() = default;
    HttpMessage(const HttpMessage&) = default;
    HttpMessage(HttpMessage&&) = default;
    HttpMessage& operator=(const HttpMessage&) = default;
    HttpMessage& operator=(HttpMessage&&) = default;
    virtual ~HttpMessage() = default;

    /// Removes every entry of the name (any letter case), then adds the pair.
    void setHeader(const std::string& name, const std::string& value);
    /// The first value of the name (any letter case); empty when there is none.
    std::string header(const std::string& name) const;

    HeaderMap headers;
    std::string body;
    HttpVersion version = HttpVersion::Http11;
};

class HttpRequest : public HttpMessage {
public:
    /// The result of a request's send check.
    enum class ErrorType : std::int32_t {
        Success = 0,
        NotAuthorizedError = 1,
        ServerProblemError = 2,
        ConnectionProblemError = 3,
        RetriesCountReached = 4,
    };

    class ProcessingState;
    using SendCheck = std::function<ErrorType(const HttpRequest&)>;
    /// Takes a successful (2xx) response's body piece by piece as it arrives; a throw fails the
    /// request.
    using BodyConsumer = std::function<void(std::string_view chunk)>;

    /// A new request: the next id of the process-wide counter (the first is 1) and a new processing
    /// state. Copies keep the id and share the state.
    HttpRequest(AuthorisationKind kind, RequestPriority requestPriority);

    /// The client may answer the request from the entity-tag cache.
    bool useETagCache = false;
    /// Query parameters as plain text, in key order; composeUrl escapes them.
    ParameterMap parameters;
    HttpMethod method = HttpMethod::Unknown;
    /// The path after the host, without the leading "/"; may carry a query of its own.
    std::string resource;
    ServiceEndpoint::Scheme scheme = ServiceEndpoint::Scheme::Http;
    std::string host;
    /// 0: no port is written, so the composed URL carries the scheme's default port.
    std::uint16_t port = 80;
    AuthorisationKind authorisationKind;
    /// Per attempt, in seconds.
    std::int64_t timeout = 10;
    /// The session pool may hand out and take back a pooled session for the endpoint.
    bool reuseSession = false;
    /// 1: a plain session; any other value: a download session (bandwidth limit, speed accounting).
    std::int32_t sessionKind = 1;
    ContentEncodings acceptedEncodings = static_cast<ContentEncodings>(ContentEncoding::Gzip);
    std::uint64_t id;
    RequestPriority priority;
    /// Consulted by the client before sending; empty: none.
    SendCheck sendCheck;
    /// Present: a 2xx body goes to it, never into the response's body.
    BodyConsumer bodyConsumer;
    /// Replaces the client's cap on the body (announced or counted, after inflation).
    std::optional<std::uint64_t> maximumBodySize;
    /// The whole exchange, redirects included, ends with a time-out once this has passed since it
    /// started, however steadily bytes arrive; `timeout` still bounds each wait.
    std::optional<std::chrono::steady_clock::duration> deadline;
    /// A redirect to anything but https fails the request.
    bool httpsOnlyRedirects = false;
    std::shared_ptr<ProcessingState> processingState;
};

/// Whether a request was aborted, and how to break its live session. Shared by every copy of one
/// request: the sending thread, the aborting thread and the listener's thread.
///
/// Locking: every operation takes the state's mutex itself, and the mutex is recursive, so a caller
/// may also hold it around several steps (taking a session and installing its abort handler as one
/// step) and call the operations inside. Both ways are safe from any thread.
class HttpRequest::ProcessingState {
public:
    using AbortHandler = std::function<void()>;

    std::recursive_mutex& mutex() const noexcept { return mutex_; }

    /// Stores the handler that breaks the live session, replacing (and destroying) a previous one.
    void setAbortHandler(AbortHandler handler);
    bool isAborted() const;
    /// Logs "Aborting session.", marks the request aborted for good and breaks its live session:
    /// a stored handler is called (under the mutex) and dropped.
    void abort();

private:
    void breakLiveSession();

    mutable std::recursive_mutex mutex_;
    bool aborted_ = false;
    AbortHandler abortHandler_;
};

class HttpResponse : public HttpMessage {
public:
    /// -1 until a status is received.
    std::int32_t status = -1;
    /// The id of the request it answers; 0 when unset.
    std::uint64_t requestId = 0;
};

/// "Success", "NotAuthorizedError", "ServerProblemError", "ConnectionProblemError" or
/// "RetriesCountReached".
std::string_view requestErrorTypeName(HttpRequest::ErrorType error);

} // namespace holvex::http
