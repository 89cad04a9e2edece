/*
 * Provides header storage that ignores letter case, process-wide request numbers and the abort
 * state that copies of one request share. Whoever opens a session stores a handler in that state;
 * abort() sets the mark and then calls the handler, all under the state's recursive mutex. An
 * abort that comes before a handler is stored leaves only the mark, so code installing a handler
 * has to check isAborted() under the same hold of the mutex.
 */
#include "online/HttpMessage.h"

#include "logging/LogTemplate.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace holvex::http {

namespace {

std::atomic<std::uint64_t> nextRequestId{1};

unsigned char foldAscii(char character)
{
    // Compared as unsigned, bytes above 127 sort after the ASCII letters whether or not the
    // platform's char is signed.
    const auto byte = static_cast<unsigned char>(character);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

} // namespace

bool CaseInsensitiveLess::operator()(std::string_view left, std::string_view right) const noexcept
{
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t index = 0; index < common; ++index) {
        const unsigned char a = foldAscii(left[index]);
        const unsigned char b = foldAscii(right[index]);
        if (a != b) {
            return a < b;
        }
    }
    // A prefix sorts first, "Accept" before "Accept-Encoding"; equal lengths give false both ways,
    // which makes the two texts one key.
    return left.size() < right.size();
}

void HttpMessage::setHeader(const std::string& name, const std::string& value)
{
    // A multimap would keep the old entry beside the new one. With "Accept" stored, setting
    // "ACCEPT" leaves a single entry, spelled "ACCEPT".
    headers.erase(name);
    headers.emplace(name, value);
}

std::string HttpMessage::header(const std::string& name) const
{
    const auto found = headers.find(name);
    return found != headers.end() ? found->second : std::string();
}

HttpRequest::HttpRequest(AuthorisationKind kind, RequestPriority requestPriority)
    : authorisationKind(kind),
      id(nextRequestId.fetch_add(1)),
      priority(requestPriority),
      processingState(std::make_shared<ProcessingState>())
{
}

void HttpRequest::ProcessingState::setAbortHandler(AbortHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    abortHandler_ = std::move(handler);
}

bool HttpRequest::ProcessingState::isAborted() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return aborted_;
}

void HttpRequest::ProcessingState::abort()
{
    // Stays held while the handler runs; being recursive, it lets the handler call isAborted() on
    // this thread.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    logging::logDebug("Aborting session.");
    aborted_ = true;
    breakLiveSession();
}

void HttpRequest::ProcessingState::breakLiveSession()
{
    logging::logDebug("Breaking live session.");
    if (!abortHandler_) {
        return;
    }
    logging::logInformation("Breaking session that is in progress.");
    // Dropped before the call, so a handler that throws is not called a second time.
    const AbortHandler handler = std::exchange(abortHandler_, nullptr);
    handler();
}

std::string_view requestErrorTypeName(HttpRequest::ErrorType error)
{
    switch (error) {
    case HttpRequest::ErrorType::Success: return "Success";
    case HttpRequest::ErrorType::NotAuthorizedError: return "NotAuthorizedError";
    case HttpRequest::ErrorType::ServerProblemError: return "ServerProblemError";
    case HttpRequest::ErrorType::ConnectionProblemError: return "ConnectionProblemError";
    case HttpRequest::ErrorType::RetriesCountReached: return "RetriesCountReached";
    }
    internals::throwUnrecognisedConversion("HttpRequest::ErrorType", static_cast<long long>(error));
}

} // namespace holvex::http
