#include "launcher/games/StoreInterfaces.h"

#include <fmt/format.h>

namespace orv::game_handling {

void throwWhenAborted(const holvex::fundamentals::AbortSignal& abort,
                      const holvex::fundamentals::SupportedPlatform& platform)
{
    if (abort.isAborted()) {
        throw DetectionAbortedError(fmt::format("The detection on '{}' was stopped.", platform));
    }
}

} // namespace orv::game_handling
