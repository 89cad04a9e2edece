/*
 * Chooses the text by the exception's dynamic type: the pointer cast gives null for anything but a
 * TracedError.
 */
#include "updater/app/ExceptionText.h"

#include "foundation/TracedError.h"

namespace holvex::updater_shared {

std::string exceptionText(const std::exception& exception)
{
    if (const auto* traced = dynamic_cast<const error_handling::TracedError*>(&exception)) {
        return traced->message();
    }
    return exception.what();
}

} // namespace holvex::updater_shared
