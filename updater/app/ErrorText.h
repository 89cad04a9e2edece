#pragma once
// The text of a caught exception for a log line or a report: a traced error's own message, without
// the stack trace that its what() carries.

#include "foundation/TracedError.h"

#include <exception>
#include <string>

namespace holvex::updater_shared {

inline std::string errorText(const std::exception& error)
{
    if (const auto* traced = dynamic_cast<const error_handling::TracedError*>(&error)) {
        return traced->message();
    }
    return error.what();
}

} // namespace holvex::updater_shared
