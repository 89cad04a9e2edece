#pragma once
// The path value that callers pass around when a path must not be empty, the pure path-text
// functions, and the errors that every file-system operation throws.
//
// Paths are UTF-8 texts. A Path keeps its text exactly as given: it is not cleaned, made absolute
// or lower-cased. The normalised (lower-cased) form is for comparing paths only; files are always
// opened by their real names.

#include "foundation/TracedError.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

namespace holvex::file_system {

/// "Failed performing an operation upon the file '<path>'." plus "\nSpecific Reason: <reason>".
struct FileError : error_handling::TracedError {
    FileError(const std::string& path, const std::string& reason);
    FileError(const std::string& path, const std::string& reason, const std::exception& rootException);
};

/// "Failed performing an operation upon the directory '<path>'." plus the reason line.
struct DirectoryError : error_handling::TracedError {
    DirectoryError(const std::string& path, const std::string& reason);
    DirectoryError(const std::string& path, const std::string& reason, const std::exception& rootException);
};

/// "Failed performing an operation upon the path '<path>'." plus the reason line.
struct PathError : error_handling::TracedError {
    PathError(const std::string& path, const std::string& reason);
};

/// "Failed setting flag on file '<path>'." plus the reason line.
struct AttributeError : error_handling::TracedError {
    AttributeError(const std::string& path, const std::string& reason);
};

/// A path text that is never empty.
class Path {
public:
    /// Throws PathError "The path cannot be empty." for an empty text.
    explicit Path(std::string text);

    const std::string& text() const noexcept { return text_; }
    operator const std::string&() const noexcept { return text_; }

    friend bool operator==(const Path& left, const Path& right) { return left.text_ == right.text_; }
    friend bool operator!=(const Path& left, const Path& right) { return left.text_ != right.text_; }
    friend bool operator<(const Path& left, const Path& right) { return left.text_ < right.text_; }

private:
    std::string text_;
};

/// The platform's directory separator (QDir::separator): "/" on this host, a backslash on Windows.
char nativeSeparator();

/// Left text, one native separator, right text; nothing is merged or removed. An empty right-hand
/// text throws PathError.
Path operator/(const Path& left, const Path& right);
Path operator/(const Path& left, const std::string& right);
Path operator/(const Path& left, const char* right);
Path operator/(const Path& left, std::string_view right);

/// Absolute, cleaned (forward slashes, no dot segments, no trailing separator) and lower-cased.
/// For comparing paths only.
Path normalisePath(const std::string& path);

/// The base treated as a directory with the name appended, in the platform's path syntax. Poco's
/// path syntax errors reach the caller.
std::string appendPath(const std::string& base, const std::string& name);
std::string appendPath(const std::string& base, const char* name);

/// The file-name part; empty for a path that ends in a separator, or after a logged failure.
std::string fileNameFromPath(const std::string& path);

/// The parent directory, ending in a separator; empty after a logged failure.
std::string directoryFromPath(const std::string& path);

/// Replaces each %NAME% reference of the pattern by the variable's value, in one left-to-right
/// pass: a value that was inserted is never expanded again. Unset or empty variables stay as they
/// are, with a warning.
std::string expandEnvironmentVariables(const std::string& pattern);

/// A copy of the path with every "/" replaced by the platform's separator.
std::string toNativeSeparators(const std::string& path);

} // namespace holvex::file_system

/// "{}" writes the path's text; "{:n}" writes its normalised form.
template <>
struct fmt::formatter<holvex::file_system::Path> {
    bool normalised = false;

    constexpr auto parse(fmt::format_parse_context& context) -> decltype(context.begin())
    {
        auto it = context.begin();
        if (it != context.end() && *it == 'n') {
            normalised = true;
            ++it;
        }
        if (it != context.end() && *it != '}') {
            throw fmt::format_error("Unknown format specifier.");
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const holvex::file_system::Path& path, FormatContext& context) const -> decltype(context.out())
    {
        if (normalised) {
            return fmt::format_to(context.out(), "{}", holvex::file_system::normalisePath(path.text()).text());
        }
        return fmt::format_to(context.out(), "{}", path.text());
    }
};
