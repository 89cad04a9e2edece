#pragma once
// The download speed: the bytes of each 5 ms slice summed per period (a second) and averaged over
// the last three periods, reported whenever the average changes.

#include <QObject>

#include <Poco/Timer.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace holvex::http {

/// A byte rate.
using BytesPerSecond = std::uint64_t;

class DownloadSpeedCalculator : public QObject {
    Q_OBJECT

public:
    /// The number of periods the average spans.
    static constexpr std::size_t windowLength = 3;

    /// Measures once per period (first after one period) once started.
    explicit DownloadSpeedCalculator(std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    /// Stops the timer (waiting for a running measurement) and reports a speed of 0.
    ~DownloadSpeedCalculator() override;

    void start();
    /// One slice's byte count.
    void addSample(std::uint64_t bytes);
    /// One period's measurement, as the timer runs it: sums and clears the samples, keeps the sum
    /// of the last three periods, and emits their average when it differs from the last speed.
    void computeSpeed();

signals:
    /// Emitted on the timer's thread; receivers connect directly.
    void downloadSpeedUpdate(holvex::http::BytesPerSecond speed);

private:
    void onTimer(Poco::Timer& timer);

    std::mutex mutex_;
    Poco::Timer timer_;
    std::vector<std::uint64_t> samples_;
    std::deque<std::uint64_t> window_;
    BytesPerSecond lastSpeed_ = 0;
};

} // namespace holvex::http
