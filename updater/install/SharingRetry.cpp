#include "updater/install/SharingRetry.h"

#include "logging/LogTemplate.h"
#include "oslayer/WinError.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace orv::updater_components {

namespace {

std::atomic<std::chrono::milliseconds::rep> limitInMilliseconds{sharingRetryLimit.count()};

} // namespace

bool lastErrorIsSharingViolation() noexcept
{
    const oslayer::ErrorCode error = oslayer::getLastError();
    return error == oslayer::ERROR_SHARING_VIOLATION || error == oslayer::ERROR_LOCK_VIOLATION;
}

bool retryWhileShared(const std::string& path, const std::function<bool()>& change, const std::string& otherPath)
{
    if (change()) {
        return true;
    }
    if (!lastErrorIsSharingViolation()) {
        return false;
    }
    const std::string named =
        otherPath.empty() ? fmt::format("'{}'", path) : fmt::format("'{}' or '{}'", path, otherPath);
    holvex::logging::logInformation("{} is in use by another program; trying again for a few seconds.", named);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitInMilliseconds.load());
    std::chrono::milliseconds wait{20};
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            wait, deadline - std::chrono::steady_clock::now()));
        if (change()) {
            holvex::logging::logInformation("{} is free again.", named);
            return true;
        }
        if (!lastErrorIsSharingViolation()) {
            return false;
        }
        wait = std::min(wait * 2, std::chrono::milliseconds(500));
    }
    // The last try answers, its error kept for the caller's message.
    return false;
}

void setSharingRetryLimit(std::chrono::milliseconds limit)
{
    limitInMilliseconds = limit.count();
}

} // namespace orv::updater_components
