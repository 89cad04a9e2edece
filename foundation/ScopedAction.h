#pragma once
// Work that must happen when a scope ends, on every exit path.

#include <functional>
#include <string>

namespace holvex::fundamentals {

/// Runs its named action once, when it is destroyed, logging "Executing '<name>'." first.
/// An exception thrown by the action is logged and swallowed. Moving hands the action over:
/// only the target runs it.
class ScopedAction {
public:
    ScopedAction(std::string name, std::function<void()> action);
    ScopedAction(ScopedAction&& other) noexcept;
    ScopedAction(const ScopedAction&) = delete;
    ScopedAction& operator=(const ScopedAction&) = delete;
    ScopedAction& operator=(ScopedAction&&) = delete;
    ~ScopedAction();

    /// Drops the action: the destructor then runs and logs nothing.
    void disarm() noexcept;
    bool isArmed() const noexcept { return static_cast<bool>(action_); }
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
    std::function<void()> action_;
};

} // namespace holvex::fundamentals
