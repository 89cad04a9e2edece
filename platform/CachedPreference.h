#pragma once
// One preference held in memory after its first successful read: the store it comes from, its key,
// the value and whether the value is known. Not locked: the owner serialises its use.

#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/SensitiveValues.h"
#include "platform/PreferenceStore.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace holvex::preferences {

template <typename T>
class CachedPreference {
public:
    CachedPreference(std::unique_ptr<IPreference<T>> store, std::string key)
        : store_(std::move(store)), key_(std::move(key))
    {
    }

    /// The known value; otherwise the stored one, which becomes known, or the default when the store
    /// has none (not remembered, so the next call asks the store again). The store's exceptions
    /// reach the caller.
    T valueOr(const T& defaultValue)
    {
        if (known_) {
            return value_;
        }
        T value = defaultValue;
        if (!store_->read(key_, value)) {
            return defaultValue;
        }
        value_ = value;
        known_ = true;
        return value_;
    }

    /// Stores the value (the store throws on failure), logs the change and remembers the value.
    /// Values of sensitive keys are logged shortened.
    void write(const T& value)
    {
        T previous{};
        const bool found = store_->read(key_, previous);
        store_->write(key_, value);
        const std::string newText = loggable(value);
        if (!found) {
            logging::logInformation("Setting value of setting {} to '{}'", key_, newText);
        } else if (const std::string oldText = loggable(previous); textOf(previous) != textOf(value)) {
            logging::logInformation("Changing value of setting {} from '{}' to '{}'", key_, oldText, newText);
        }
        value_ = value;
        known_ = true;
    }

    /// Forgets the value, so the next use reads the store.
    void clear()
    {
        value_ = T{};
        known_ = false;
    }

    bool known() const noexcept { return known_; }
    const std::string& key() const noexcept { return key_; }
    IPreference<T>& store() noexcept { return *store_; }

private:
    static std::string textOf(const T& value) { return fmt::format("{}", value); }

    std::string loggable(const T& value) const
    {
        const std::string text = textOf(value);
        // Values come from preference files that anyone with access to them may have written.
        return logging::outsideText(logging::isSensitiveKey(key_) ? fundamentals::abbreviate(text) : text);
    }

    std::unique_ptr<IPreference<T>> store_;
    std::string key_;
    T value_{};
    bool known_ = false;
};

} // namespace holvex::preferences
