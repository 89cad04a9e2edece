#pragma once
// Another program may hold any file the update touches (the game still running, an editor, a virus
// scanner that opens each new name as it appears) without sharing its deletion: Windows then
// refuses to rename, replace or delete it with a sharing violation (ERROR_SHARING_VIOLATION) or a
// lock violation (ERROR_LOCK_VIOLATION), most often for a few moments only. The install's changes
// to names go through here, so that such a refusal is tried again, with a short back-off, for a
// bounded time per change; any other failure answers at once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orv::updater_components {

/// How long one change is tried again at most, from its first refusal.
inline constexpr std::chrono::milliseconds sharingRetryLimit{6000};

/// Whether the layer's last error is a sharing or lock violation.
bool lastErrorIsSharingViolation() noexcept;

/// Calls `change` (which answers false with the layer's last error set) until it succeeds, fails
/// with another error, or the limit has passed since the first refusal; the waits between tries
/// grow from 20 ms to half a second. The first refusal is logged (information) naming `path` (and
/// `otherPath`, for a change of two files either of which may be held). Answers what the last call
/// answered, its last error kept.
bool retryWhileShared(const std::string& path, const std::function<bool()>& change,
                      const std::string& otherPath = {});

/// Replaces the limit for the whole process (a test's shorter one); the default when not given.
void setSharingRetryLimit(std::chrono::milliseconds limit = sharingRetryLimit);

/// How long a pass over leftovers (files that a later run tries to delete again anyway) waits in
/// all for the programs that hold them.
inline constexpr std::chrono::milliseconds leftoverWaitLimit{1500};

/// One bounded wait shared by every change of a pass, so that many held files cost the pass no
/// more than one: the pass's first refusal starts it, each change is tried again as
/// retryWhileShared does until it has ended, and a change refused after its end is tried once.
/// It lasts `limit`, or the process's limit of one change when that is shorter.
class SharedSharingWait {
public:
    explicit SharedSharingWait(std::chrono::milliseconds limit = leftoverWaitLimit);

    /// retryWhileShared within the shared wait.
    bool retry(const std::string& path, const std::function<bool()>& change);

private:
    std::chrono::milliseconds limit_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

} // namespace orv::updater_components
