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

namespace {

/// Tries the refused change again, with a growing back-off, until it succeeds, fails otherwise or
/// the deadline has passed.
bool retryUntil(const std::string& named, const std::function<bool()>& change,
                std::chrono::steady_clock::time_point deadline)
{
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

std::string namedFiles(const std::string& path, const std::string& otherPath)
{
    return otherPath.empty() ? fmt::format("'{}'", path) : fmt::format("'{}' or '{}'", path, otherPath);
}

std::chrono::milliseconds changeLimit()
{
    return std::chrono::milliseconds(limitInMilliseconds.load());
}

} // namespace

bool retryWhileShared(const std::string& path, const std::function<bool()>& change, const std::string& otherPath)
{
    if (change()) {
        return true;
    }
    if (!lastErrorIsSharingViolation()) {
        return false;
    }
    const std::string named = namedFiles(path, otherPath);
    holvex::logging::logInformation("{} is in use by another program; trying again for a few seconds.", named);
    return retryUntil(named, change, std::chrono::steady_clock::now() + changeLimit());
}

SharedSharingWait::SharedSharingWait(std::chrono::milliseconds limit) : limit_(limit) {}

bool SharedSharingWait::retry(const std::string& path, const std::function<bool()>& change)
{
    if (change()) {
        return true;
    }
    if (!lastErrorIsSharingViolation()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!deadline_) {
        deadline_ = now + std::min(limit_, changeLimit());
    }
    if (now >= *deadline_) {
        return false;
    }
    const std::string named = namedFiles(path, {});
    holvex::logging::logInformation("{} is in use by another program; trying again for a moment.", named);
    return retryUntil(named, change, *deadline_);
}

void setSharingRetryLimit(std::chrono::milliseconds limit)
{
    limitInMilliseconds = limit.count();
}

} // namespace orv::updater_components
