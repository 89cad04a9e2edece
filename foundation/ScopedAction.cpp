/*
 * Runs a stored function from the destructor, with the function object itself serving as the armed
 * flag.
 */
#include "foundation/ScopedAction.h"

#include "logging/LogTemplate.h"

#include <exception>
#include <utility>

namespace holvex::fundamentals {

ScopedAction::ScopedAction(std::string name, std::function<void()> action)
    : name_(std::move(name)), action_(std::move(action))
{
}

// A moved-from std::function is only "valid but unspecified", so the source is emptied explicitly.
ScopedAction::ScopedAction(ScopedAction&& other) noexcept
    : name_(std::move(other.name_)), action_(std::exchange(other.action_, nullptr))
{
}

ScopedAction::~ScopedAction()
{
    // Empty after disarm(), after a move, or when built from an empty function.
    if (!action_) {
        return;
    }
    logging::logDebug("Executing '{}'.", name_);
    try {
        // Destructors are noexcept by default, so an exception escaping from here would end the
        // process through std::terminate.
        action_();
    } catch (const std::exception& error) {
        logging::logError("Error while destroying '{}': {}", name_, error.what());
    } catch (...) {
        logging::logError("Unknown error while destroying '{}'!", name_);
    }
}

void ScopedAction::disarm() noexcept
{
    action_ = nullptr;
}

} // namespace holvex::fundamentals
