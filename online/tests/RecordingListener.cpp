// The HTTP tests' recording response listener (online/tests/RecordingListener.h).

#include "online/tests/RecordingListener.h"

#include <utility>

namespace http_test {

void RecordingListener::onResponse(const holvex::http::HttpRequest& request,
                                   const holvex::http::HttpResponse& response)
{
    Outcome outcome;
    outcome.request.emplace(request);
    outcome.hadResponse = true;
    outcome.response = response;
    record(std::move(outcome));
}

void RecordingListener::onError(const holvex::http::HttpRequest& request, ErrorType error,
                                const holvex::fundamentals::Optional<holvex::http::HttpResponse>& response)
{
    Outcome outcome;
    outcome.request.emplace(request);
    outcome.error = error;
    outcome.hadResponse = response.hasValue();
    if (response) {
        outcome.response = *response;
    }
    record(std::move(outcome));
}

void RecordingListener::record(Outcome outcome)
{
    outcome.thread = std::this_thread::get_id();
    const std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    changed_.notify_all();
}

bool RecordingListener::waitFor(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; });
}

std::vector<Outcome> RecordingListener::outcomes() const
{
    const std::lock_guard lock(mutex_);
    return outcomes_;
}

} // namespace http_test
