/*
 * Turns the build's two text macros into strings made once, on first call, so callers can hold the
 * references.
 */
#include "diagnostics/BuildInformation.h"

#include "diagnostics/GeneratedBuildInformation.h"

namespace holvex::logging {

const std::string& buildVersionText()
{
    static const std::string text = ORV_BUILD_VERSION_TEXT;
    return text;
}

const std::string& buildTimeText()
{
    static const std::string text = ORV_BUILD_TIME_TEXT;
    return text;
}

} // namespace holvex::logging
