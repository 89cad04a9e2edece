#pragma once
// A response listener for the HTTP tests that records every outcome it is told, with the request,
// the response and the thread that told it, and lets a test wait for a number of them.

#include "online/ResponseListener.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace http_test {

/// One outcome of a request, as a listener was told it.
struct Outcome {
    std::optional<holvex::http::HttpRequest> request;
    /// Set for onError only.
    std::optional<holvex::http::ResponseListener::ErrorType> error;
    /// False for an error told without a response; the response then stays empty (status -1).
    bool hadResponse = false;
    holvex::http::HttpResponse response;
    std::thread::id thread;
};

class RecordingListener : public holvex::http::ResponseListener {
public:
    void onResponse(const holvex::http::HttpRequest& request, const holvex::http::HttpResponse& response) override;
    void onError(const holvex::http::HttpRequest& request, ErrorType error,
                 const holvex::fundamentals::Optional<holvex::http::HttpResponse>& response) override;

    /// Waits until `count` outcomes arrived; false after the time-out, which only bounds a hang: on
    /// a loaded machine an inflation or a failure's report takes seconds.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    std::vector<Outcome> outcomes() const;

private:
    void record(Outcome outcome);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
};

} // namespace http_test
