/*
 * Turns byte samples into a smoothed download speed. Callers add samples from their own threads,
 * and a timer thread periodically folds them into a short window of sums whose average is
 * signalled on change. One mutex guards both samples and window.
 */
#include "online/DownloadSpeedCalculator.h"

#include <numeric>

namespace holvex::http {

DownloadSpeedCalculator::DownloadSpeedCalculator(std::chrono::milliseconds period)
    : timer_(static_cast<long>(period.count()), static_cast<long>(period.count()))
{
    // The speed also travels through queued connections and signal spies, which know types by name.
    static const int registered = qRegisterMetaType<BytesPerSecond>("holvex::http::BytesPerSecond");
    static_cast<void>(registered);
}

DownloadSpeedCalculator::~DownloadSpeedCalculator()
{
    // Stopped before the mutex is taken: a running measurement needs that mutex, and stop() waits
    // for it to end.
    timer_.stop();
    std::lock_guard<std::mutex> lock(mutex_);
    emit downloadSpeedUpdate(0);
}

void DownloadSpeedCalculator::start()
{
    timer_.start(Poco::TimerCallback<DownloadSpeedCalculator>(*this, &DownloadSpeedCalculator::onTimer));
}

void DownloadSpeedCalculator::addSample(std::uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(bytes);
}

void DownloadSpeedCalculator::computeSpeed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t sum = std::accumulate(samples_.begin(), samples_.end(), std::uint64_t{0});
    samples_.clear();
    window_.push_back(sum);
    while (window_.size() > windowLength) {
        window_.pop_front();
    }
    // Sums of 3000, 0 and 0 give 1000. The window holds at least the sum just pushed, so the
    // divisor is not 0, and the first periods average over fewer sums.
    const BytesPerSecond speed = std::accumulate(window_.begin(), window_.end(), std::uint64_t{0}) / window_.size();
    if (speed != lastSpeed_) {
        emit downloadSpeedUpdate(speed);
    }
    lastSpeed_ = speed;
}

void DownloadSpeedCalculator::onTimer(Poco::Timer&)
{
    computeSpeed();
}

} // namespace holvex::http
