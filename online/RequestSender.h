#pragma once
// The sending interface that every user of the HTTP layer holds.

#include "online/HttpMessage.h"
#include "online/ResponseListener.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace holvex::http {

/// Header names to values that a provider adds to every request handed over.
using DefaultHeaders = std::unordered_map<std::string, std::string>;
using DefaultHeadersProvider = std::function<DefaultHeaders()>;

class RequestSender {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~RequestSender() = default;
    /// Queues the request; the listener (may be empty) learns the outcome later, on a task of its own.
    virtual void sendRequest(const HttpRequest& request, std::shared_ptr<ResponseListener> listener) = 0;
    virtual void sendRequestAfter(Duration delay, const HttpRequest& request,
                                  std::shared_ptr<ResponseListener> listener) = 0;
    virtual void sendRequestAt(TimePoint timePoint, const HttpRequest& request,
                               std::shared_ptr<ResponseListener> listener) = 0;
    virtual void shutdown() = 0;
    /// Register providers before requests flow: the list is not locked.
    virtual void addDefaultHeadersProvider(DefaultHeadersProvider provider) = 0;
};

} // namespace holvex::http
