#pragma once
// The pace that the downloads of one downloader keep together. It is counted for the link (every
// byte that any of the downloads receives), never per file: several files share a slow link, and a
// bandwidth limit holds them all, so a file may take far longer than its size alone suggests while
// the link is busy and healthy. A link that receives nothing for the stall limit, or less than the
// floor rate over a window, is given up: every download still outstanding is cut, and fails as any
// failed download does (the caller's retries then meet the same pace).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace orv::updater_components {

struct DownloadPace {
    /// No byte for this long while downloads are outstanding: the link has stalled.
    std::chrono::milliseconds stallLimit = std::chrono::minutes(1);
    /// The least the link must average over each window while downloads are outstanding.
    std::uint64_t floorBytesPerSecond = 1024;
    std::chrono::milliseconds window = std::chrono::minutes(5);

    /// The floor that applies under a bandwidth limit (bytes per second, 0: none): never more than
    /// half of the limit, so that a link held to the limit is never cut.
    std::uint64_t floorUnder(std::uint64_t bandwidthLimit) const;
    /// The most that one wait of a download may last (its connection, its handshake, each read of
    /// its answer), in whole seconds as a request's time-out is: a little over the stall limit. A
    /// link that pauses as a whole, for any time short of the stall limit, thus loses no download,
    /// and one that stalls is cut by the watch, which counts every download together; a wait ends
    /// a download only when its own connection stalled while the link carried on.
    std::chrono::seconds waitLimit() const;
};

namespace internals {

/// Counts a downloader's link and cuts its downloads when the link falls behind the pace. A thread
/// of its own looks at the link a few times per stall limit and window.
class LinkWatch {
public:
    using Clock = std::chrono::steady_clock;
    /// Cuts one download: it must end, with its failure, soon after.
    using Cut = std::function<void()>;
    /// The bandwidth limit in force (bytes per second, 0: none), asked at every look.
    using BandwidthLimit = std::function<std::uint64_t()>;

    LinkWatch(DownloadPace pace, BandwidthLimit bandwidthLimit);
    /// Stops the thread; a cut it is making meanwhile is finished first.
    ~LinkWatch();
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

    /// Starts the thread unless it runs; throws std::system_error when it cannot start (no download
    /// may begin then: nothing would bound it).
    void start();

    /// A download is outstanding from begin until end (or until it was cut). When the link was idle,
    /// its stall limit and window start now.
    void begin(std::uint64_t number, Cut cut);
    void end(std::uint64_t number);
    /// Bytes that one of the downloads received.
    void received(std::size_t bytes);

    /// The time by which, without further progress (a byte received, a download begun, ended or
    /// cut), every outstanding download will have been cut and had a stall limit more to report.
    Clock::time_point outcomeDeadline() const;

private:
    void run();
    /// The downloads to cut now, with the reason logged; empty when the link keeps the pace.
    std::vector<Cut> takeCuts(Clock::time_point now);

    const DownloadPace pace_;
    const BandwidthLimit bandwidthLimit_;
    const Clock::duration period_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::uint64_t, Cut> outstanding_;
    std::uint64_t receivedTotal_ = 0;
    /// Since when the link is watched: its first download, or its last cut.
    Clock::time_point busySince_;
    Clock::time_point lastByte_;
    Clock::time_point lastProgress_;
    /// The byte count at each look since busySince_, oldest first: what the window looks back at.
    std::vector<std::pair<Clock::time_point, std::uint64_t>> samples_;
    std::optional<std::thread> thread_;
};

} // namespace internals

} // namespace orv::updater_components
