/*
 * Stores a T in raw aligned bytes inside the object, next to a flag that tells whether a T lives
 * there. Only construct() and reset() change that flag; the constructors, the assignments and the
 * destructor go through them, so a held T is destroyed exactly when the flag is cleared. Access
 * goes through value(), which checks the flag and throws when nothing is held. The formatter works
 * in two steps: parse() turns the specifier into a mode and a fallback text, and format() then
 * reads both.
 */
#pragma once
// A value that may be absent, and how it is written into messages.
//
// Formatting: "{}" writes the value or "<NULL>"; "{:`text`}" writes the value or the text between
// the backticks; "{:v}" writes "true" when a value is held and "false" otherwise.

#include "foundation/TracedError.h"
#include "logging/QtFormatters.h"

#include <QMetaType>
#include <QString>

#include <fmt/format.h>

#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace holvex::fundamentals {

class BadOptionalAccess : public error_handling::TracedError {
public:
    BadOptionalAccess() : TracedError("Optional has no value") {}
};

// Declared early because IsOptional below has to name it before the class is defined.
template <typename T>
class Optional;

namespace internals {
template <typename U>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<Optional<U>> : std::true_type {};
} // namespace internals

template <typename T>
class Optional {
public:
    Optional() noexcept {}

    /// Engaged with a T built from the argument (a T itself, or what T can be built from). Another
    /// Optional is never taken as the value (an Optional<bool> would otherwise swallow any
    /// Optional as "has a value").
    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&>
                                          && !internals::IsOptional<std::decay_t<U>>::value>>
    Optional(U&& value)
    {
        construct(std::forward<U>(value));
    }

    Optional(const Optional& other)
    {
        // engaged_ starts out false, so copying an empty source needs no work.
        if (other.engaged_) {
            construct(*other.pointer());
        }
    }

    /// Like move assignment, leaves the source empty.
    Optional(Optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
        if (other.engaged_) {
            construct(std::move(*other.pointer()));
            other.reset();
        }
    }

    ~Optional() { reset(); }

    Optional& operator=(const Optional& other)
    {
        if (this == &other) {
            return *this;
        }
        if (!other.engaged_) {
            reset();
        } else if (engaged_) {
            *pointer() = *other.pointer();
        } else {
            construct(*other.pointer());
        }
        return *this;
    }

    Optional& operator=(Optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>
                                                   && std::is_nothrow_move_assignable_v<T>)
    {
        // Without this check a self-move would reach the reset() at the end and lose the value.
        if (this == &other) {
            return *this;
        }
        if (!other.engaged_) {
            reset();
            return *this;
        }
        if (engaged_) {
            *pointer() = std::move(*other.pointer());
        } else {
            construct(std::move(*other.pointer()));
        }
        // Unlike std::optional, which stays engaged with a moved-from value, the source ends up
        // empty here.
        other.reset();
        return *this;
    }

    bool hasValue() const noexcept { return engaged_; }
    explicit operator bool() const noexcept { return engaged_; }

    T& value()
    {
        if (!engaged_) {
            throw BadOptionalAccess();
        }
        return *pointer();
    }

    const T& value() const
    {
        if (!engaged_) {
            throw BadOptionalAccess();
        }
        return *pointer();
    }

    // Goes through value(), so access to an empty Optional throws BadOptionalAccess instead of
    // reading raw storage.
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    /// A copy of the held value, or a default-built T when empty.
    T valueOrDefault() const { return engaged_ ? *pointer() : T{}; }

    // Harmless on an empty Optional, so callers need not check first.
    void reset() noexcept
    {
        if (engaged_) {
            pointer()->~T();
            engaged_ = false;
        }
    }

private:
    // Call it only while empty: a T already in the storage would be overwritten without its
    // destructor running. The flag is set last, so when T's constructor throws, the Optional stays
    // empty and no destructor runs on a half-built value.
    template <typename... Args>
    void construct(Args&&... args)
    {
        ::new (static_cast<void*>(&storage_)) T(std::forward<Args>(args)...);
        engaged_ = true;
    }

    // The storage is declared as bytes; std::launder yields a pointer to the T created in them. It
    // may be dereferenced only while engaged_ is true.
    T* pointer() noexcept { return std::launder(reinterpret_cast<T*>(&storage_)); }
    const T* pointer() const noexcept { return std::launder(reinterpret_cast<const T*>(&storage_)); }

    alignas(T) unsigned char storage_[sizeof(T)];
    bool engaged_ = false;
};

/// Both empty, or both engaged with equal values.
template <typename T>
bool operator==(const Optional<T>& left, const Optional<T>& right)
{
    if (left.hasValue() != right.hasValue()) {
        return false;
    }
    // Both flags are equal here, so one check covers both sides: two empty Optionals are equal,
    // and value() is reached only when both hold one.
    return !left.hasValue() || left.value() == right.value();
}

template <typename T>
bool operator!=(const Optional<T>& left, const Optional<T>& right)
{
    return !(left == right);
}

/// An empty Optional equals no text, not even an empty one.
inline bool operator==(const Optional<std::string>& left, const std::string& right)
{
    return left.hasValue() && left.value() == right;
}

inline bool operator==(const std::string& left, const Optional<std::string>& right)
{
    return right == left;
}

inline bool operator!=(const Optional<std::string>& left, const std::string& right)
{
    return !(left == right);
}

inline bool operator!=(const std::string& left, const Optional<std::string>& right)
{
    return !(right == left);
}

} // namespace holvex::fundamentals

template <typename T>
struct fmt::formatter<holvex::fundamentals::Optional<T>> {
    enum class Mode { ValueOrText = 0, ValueOrCustomText = 1, Presence = 2 };

    Mode mode = Mode::ValueOrText;
    // Only a view: custom text points into the format string, which must outlive the formatter.
    std::string_view absentText = "<NULL>";

    constexpr auto parse(fmt::format_parse_context& context) -> decltype(context.begin())
    {
        auto position = context.begin();
        const auto end = context.end();
        if (position == end || *position == '}') {
            mode = Mode::ValueOrText;
            absentText = "<NULL>";
            return position;
        }
        if (*position == '`') {
            const auto textBegin = ++position;
            // For the specifier `none` in backticks the loop stops at the second backtick and
            // absentText becomes the four characters between. A closing brace also ends the scan,
            // so the text can contain neither a brace of that kind nor a backtick.
            while (position != end && *position != '`' && *position != '}') {
                ++position;
            }
            if (position == end || *position != '`') {
                context.on_error("No closing delimiter when formatting Optional<T>");
                return position;
            }
            mode = Mode::ValueOrCustomText;
            absentText = std::string_view(textBegin, static_cast<std::size_t>(position - textBegin));
            // Steps past the closing backtick, since fmt expects the returned position to be at
            // the closing brace.
            return ++position;
        }
        if (*position == 'v') {
            mode = Mode::Presence;
            return ++position;
        }
        context.on_error("Unknown format specifier.");
        return position;
    }

    template <typename FormatContext>
    auto format(const holvex::fundamentals::Optional<T>& optional, FormatContext& context) const
        -> decltype(context.out())
    {
        switch (mode) {
        case Mode::ValueOrText:
        case Mode::ValueOrCustomText:
            if (optional.hasValue()) {
                return fmt::format_to(context.out(), "{}", optional.value());
            }
            // The text is passed as an argument, not as a format string, so an opening brace in it
            // is written as it stands.
            return fmt::format_to(context.out(), "{}", absentText);
        case Mode::Presence:
            return fmt::format_to(context.out(), "{}", optional.hasValue() ? "true" : "false");
        }
        throw fmt::format_error("Unknown formatting mode.");
    }
};

// Lets QVariant carry these types. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(holvex::fundamentals::Optional<QString>)
Q_DECLARE_METATYPE(holvex::fundamentals::Optional<bool>)
Q_DECLARE_METATYPE(holvex::fundamentals::Optional<std::string>)
