/*
 * Turns two conditions met during detection, a raised abort signal and a sharing violation, into
 * exceptions of their own types.
 */
#include "launcher/games/StoreInterfaces.h"

#include "logging/OutsideText.h"
#include "oslayer/WinError.h"

#include <fmt/format.h>

namespace orv::game_handling {

void throwWhenAborted(const holvex::fundamentals::AbortSignal& abort,
                      const holvex::fundamentals::SupportedPlatform& platform)
{
    if (abort.isAborted()) {
        throw DetectionAbortedError(fmt::format("The detection on '{}' was stopped.", platform));
    }
}

void throwWhenHeld(const std::string& what, const std::string& path)
{
    // Call this straight after the failed read, before another layer call can replace the last
    // error; other errors return normally and stay the caller's to report.
    if (oslayer::getLastError() == oslayer::ERROR_SHARING_VIOLATION) {
        throw StoreBusyError(fmt::format("The {} '{}' is held by another program.", what,
                                         holvex::logging::outsideText(path)));
    }
}

} // namespace orv::game_handling
