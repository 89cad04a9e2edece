#include "updater/fetch/LinkWatch.h"

#include "logging/LogTemplate.h"

#include <algorithm>
#include <iterator>

namespace orv::updater_components {

std::uint64_t DownloadPace::floorUnder(std::uint64_t bandwidthLimit) const
{
    return bandwidthLimit == 0 ? floorBytesPerSecond : std::min(floorBytesPerSecond, bandwidthLimit / 2);
}

std::chrono::seconds DownloadPace::waitLimit() const
{
    // The watch looks at the link at least once a second, so it cuts a stalled link within a
    // second of the stall limit; the wait lasts beyond that.
    return std::chrono::ceil<std::chrono::seconds>(stallLimit) + std::chrono::seconds(2);
}

namespace internals {

namespace {

using Milliseconds = std::chrono::milliseconds;

/// A few looks per stall limit and window, so that a cut comes close to its moment; never more
/// than a look per second, nor more often than every 5 ms.
LinkWatch::Clock::duration lookPeriod(const DownloadPace& pace)
{
    const Milliseconds shortest = std::min(pace.stallLimit, pace.window) / 8;
    return std::clamp(shortest, Milliseconds(5), Milliseconds(1000));
}

long long millisecondsOf(LinkWatch::Clock::duration duration)
{
    return std::chrono::duration_cast<Milliseconds>(duration).count();
}

} // namespace

LinkWatch::LinkWatch(DownloadPace pace, BandwidthLimit bandwidthLimit)
    : pace_(pace), bandwidthLimit_(std::move(bandwidthLimit)), period_(lookPeriod(pace_)),
      busySince_(Clock::now()), lastByte_(busySince_), lastProgress_(busySince_)
{
}

LinkWatch::~LinkWatch()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_ && thread_->joinable()) {
        thread_->join();
    }
}

void LinkWatch::start()
{
    const std::lock_guard lock(mutex_);
    if (!thread_) {
        thread_.emplace([this] { run(); });
    }
}

void LinkWatch::begin(std::uint64_t number, Cut cut)
{
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (outstanding_.empty()) {
        busySince_ = now;
        samples_.assign(1, {now, receivedTotal_});
    }
    outstanding_[number] = std::move(cut);
    lastProgress_ = now;
}

void LinkWatch::end(std::uint64_t number)
{
    const std::lock_guard lock(mutex_);
    outstanding_.erase(number);
    lastProgress_ = Clock::now();
}

void LinkWatch::received(std::size_t bytes)
{
    const std::lock_guard lock(mutex_);
    receivedTotal_ += bytes;
    lastByte_ = lastProgress_ = Clock::now();
}

LinkWatch::Clock::time_point LinkWatch::outcomeDeadline() const
{
    const std::lock_guard lock(mutex_);
    return lastProgress_ + 2 * pace_.stallLimit;
}

void LinkWatch::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (stopped_.wait_for(lock, period_, [this] { return stopping_; })) {
            break;
        }
        std::vector<Cut> cuts = takeCuts(Clock::now());
        if (cuts.empty()) {
            continue;
        }
        // Cutting runs the downloads' abort handlers, which may report and begin retries here.
        lock.unlock();
        for (const Cut& cut : cuts) {
            cut();
        }
        lock.lock();
    }
}

std::vector<LinkWatch::Cut> LinkWatch::takeCuts(Clock::time_point now)
{
    if (outstanding_.empty()) {
        return {};
    }
    samples_.emplace_back(now, receivedTotal_);
    const Clock::duration silence = now - std::max(lastByte_, busySince_);
    bool cut = false;
    if (silence >= pace_.stallLimit) {
        holvex::logging::logWarning("The downloads received nothing for {} ms; the {} outstanding are cut.",
                                    millisecondsOf(silence), outstanding_.size());
        cut = true;
    } else if (now - busySince_ >= pace_.window) {
        // The count at the latest look that lies a whole window back; older looks are no longer needed.
        const auto latest = std::find_if(samples_.rbegin(), samples_.rend(), [&](const auto& sample) {
            return now - sample.first >= pace_.window;
        });
        // The first look (when the link got busy) always lies a whole window back here.
        samples_.erase(samples_.begin(), latest == samples_.rend() ? samples_.begin() : std::prev(latest.base()));
        const Clock::duration span = now - samples_.front().first;
        const std::uint64_t bytes = receivedTotal_ - samples_.front().second;
        const std::uint64_t floor = pace_.floorUnder(bandwidthLimit_ ? bandwidthLimit_() : 0);
        const auto milliseconds = static_cast<std::uint64_t>(millisecondsOf(span));
        if (bytes * 1000 < floor * milliseconds) {
            holvex::logging::logWarning(
                "The downloads received {} bytes in the last {} ms, less than {} bytes per second; the {} outstanding "
                "are cut.",
                bytes, milliseconds, floor, outstanding_.size());
            cut = true;
        }
    }
    if (!cut) {
        return {};
    }
    std::vector<Cut> cuts;
    for (auto& [number, each] : outstanding_) {
        static_cast<void>(number);
        cuts.push_back(std::move(each));
    }
    outstanding_.clear();
    // Retries meet a fresh stall limit and window.
    busySince_ = lastProgress_ = now;
    samples_.assign(1, {now, receivedTotal_});
    return cuts;
}

} // namespace internals

} // namespace orv::updater_components
