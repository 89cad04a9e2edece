#pragma once
// A file held open by another handle, as a write in place holds it while it flushes to a slow disk:
// what reads it through the layer meanwhile meets a sharing violation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testing_support {

/// The file held open for writing from a thread of this process, sharing only what `shareMode`
/// allows (nothing by default): until destroyed, or for at most `atMost`.
class HeldFile {
public:
    HeldFile(const std::string& path, std::chrono::milliseconds atMost, std::uint32_t shareMode = 0);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    /// Whether the file could be held.
    bool held() const { return opened_ == 1; }

private:
    std::atomic<bool> release_{false};
    /// -1 until the open is tried, then 1 when it held the file.
    std::atomic<int> opened_{-1};
    std::thread holder_;
};

} // namespace testing_support
