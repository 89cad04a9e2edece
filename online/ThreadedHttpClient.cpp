#include "online/ThreadedHttpClient.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <Poco/Exception.h>

#include <fmt/format.h>

#include <exception>

namespace holvex::http {

namespace internals {

namespace {

/// Runs a thread's loop; an exception that escapes it ends the thread with one fatal line.
template <typename Function>
void runWrapped(const std::string& name, Function&& function) noexcept
{
    try {
        function();
    } catch (const Poco::Exception& error) {
        logging::logFatal(error, "Error in wrapper '{}': {} ({})", name, logging::outsideText(error.message()),
                          error.name());
    } catch (const std::exception& error) {
        logging::logFatal("Error in wrapper '{}': {}", name, logging::outsideText(error.what()));
    } catch (...) {
        logging::logFatal("Unknown error thrown in wrapper '{}'!", name);
    }
}

} // namespace

HttpClientThreads::HttpClientThreads(std::uint32_t count)
{
    startThreads(count);
}

HttpClientThreads::~HttpClientThreads()
{
    stop();
    join();
}

void HttpClientThreads::stop()
{
    running_.exchange(false);
    queue_.wakeUpAll();
}

void HttpClientThreads::join()
{
    for (auto& thread : threads_) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (thread.joinable()) {
            thread.detach();
        }
    }
    threads_.clear();
}

void HttpClientThreads::resize(std::uint32_t count)
{
    if (count == threads_.size()) {
        return;
    }
    // Requests handed over meanwhile wait for the new threads.
    ++serving_;
    if (count < threads_.size()) {
        stop();
        join();
        running_.exchange(true);
    }
    startThreads(count);
    --serving_;
}

void HttpClientThreads::startThreads(std::uint32_t count)
{
    const std::size_t original = threads_.size();
    try {
        for (std::size_t index = threads_.size(); index < count; ++index) {
            const std::string name = fmt::format("HttpClient[{}]", index);
            ++serving_;
            try {
                threads_.emplace_back([this, name] {
                    runWrapped(name, [this] { loop(); });
                    --serving_;
                });
            } catch (...) {
                --serving_;
                throw;
            }
        }
    } catch (const std::exception& error) {
        logging::logError(
            "Failed to change the number of HTTP threads ({original} -> {new}, current: {current}): {error}",
            fmt::arg("original", original), fmt::arg("new", count), fmt::arg("current", threads_.size()),
            fmt::arg("error", error.what()));
    }
}

void HttpClientThreads::loop()
{
    while (running_.load()) {
        Poco::Notification::Ptr notification(queue_.waitDequeueNotification(1000));
        if (notification) {
            emit performRequest(notification);
        }
    }
}

} // namespace internals

ThreadedHttpClient::ThreadedHttpClient(const fundamentals::SimpleClock& clock,
                                       fundamentals::Optional<std::string> userAgent,
                                       const fundamentals::Optional<std::uint32_t>& webCacheThreads,
                                       std::uint32_t downloadThreads, std::uint32_t regularThreads,
                                       std::uint32_t highPriorityThreads, std::uint64_t bandwidthLimit,
                                       fundamentals::Optional<std::string> entityTagSuffix,
                                       internals::SessionPoolSettings poolSettings)
    : HttpClient(clock, std::move(userAgent), bandwidthLimit, std::move(entityTagSuffix), std::move(poolSettings))
    , download_(downloadThreads)
    , regular_(regularThreads)
    , highPriority_(highPriorityThreads)
{
    if (webCacheThreads) {
        webCache_ = std::make_unique<internals::HttpClientThreads>(*webCacheThreads);
    }
    connect(&sessionPool(), &internals::HttpSessionPool::downloadSpeedUpdate, this,
            &ThreadedHttpClient::downloadSpeedUpdate, Qt::DirectConnection);
    for (auto* group : groups()) {
        connect(group, &internals::HttpClientThreads::performRequest, this, &HttpClient::performRequest,
                Qt::DirectConnection);
    }
    logging::logInformation("Threads created for HttpClient: download={}, regular={}, high={}", downloadThreads,
                            regularThreads, highPriorityThreads);
}

ThreadedHttpClient::~ThreadedHttpClient()
{
    shutdown();
    stopThreads();
}

void ThreadedHttpClient::stopThreads()
{
    const auto all = groups();
    for (auto* group : all) {
        group->stop();
    }
    for (auto* group : all) {
        group->join();
    }
}

std::list<internals::HttpClientThreads*> ThreadedHttpClient::groups()
{
    std::list<internals::HttpClientThreads*> all;
    if (webCache_) {
        all.push_back(webCache_.get());
    }
    all.push_back(&download_);
    all.push_back(&regular_);
    all.push_back(&highPriority_);
    return all;
}

bool ThreadedHttpClient::isRunning() const
{
    return (webCache_ && webCache_->isRunning()) || download_.isRunning() || regular_.isRunning() ||
           highPriority_.isRunning();
}

template <typename Client>
auto& ThreadedHttpClient::groupOf(Client& client, RequestPriority priority)
{
    switch (priority) {
    case RequestPriority::WebCache: return client.webCache_ ? *client.webCache_ : client.download_;
    case RequestPriority::Download: return client.download_;
    case RequestPriority::Regular: return client.regular_;
    case RequestPriority::HighPriority: return client.highPriority_;
    }
    return client.download_;
}

bool ThreadedHttpClient::servesPriority(RequestPriority priority) const
{
    return groupOf(*this, priority).serves();
}

Poco::NotificationQueue& ThreadedHttpClient::requestQueue(RequestPriority priority)
{
    return groupOf(*this, priority).queue();
}

} // namespace holvex::http
