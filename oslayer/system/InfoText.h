#pragma once
// How the system's information calls (GetGeoInfoW, GetLocaleInfoW) answer a text: into the caller's
// UTF-16 buffer with a terminating NUL, or its size when the buffer size is 0.

#include "oslayer/WinError.h"

#include <optional>
#include <string>

namespace oslayer::internals {

/// `lookup(error)` answers the ASCII text, or nothing with `error` set. Answers the characters
/// written (with the NUL), the size needed when `size` is 0 (data may be null then), or 0 with the
/// last error: ERROR_INVALID_PARAMETER for a negative size or null data with a size, the lookup's
/// error, ERROR_INSUFFICIENT_BUFFER when the size is too small (nothing is written then).
template <typename Lookup>
int answerWideText(char16_t* data, int size, Lookup&& lookup) noexcept
{
    if (size < 0 || (data == nullptr && size != 0)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ErrorCode error = ERROR_SUCCESS;
    std::optional<std::string> text;
    try {
        text = lookup(error);
    } catch (...) {
        error = ERROR_OUTOFMEMORY;
    }
    if (!text) {
        setLastError(error);
        return 0;
    }
    // The texts are ASCII codes: one UTF-16 unit per byte.
    const int needed = static_cast<int>(text->size()) + 1;
    if (size == 0) {
        return needed;
    }
    if (size < needed) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (std::size_t i = 0; i < text->size(); ++i) {
        data[i] = static_cast<char16_t>(static_cast<unsigned char>((*text)[i]));
    }
    data[text->size()] = u'\0';
    return needed;
}

/// The lookup's text as UTF-8; nothing, with the last error set to the lookup's error, without one.
template <typename Lookup>
std::optional<std::string> answerText(Lookup&& lookup)
{
    ErrorCode error = ERROR_SUCCESS;
    auto text = lookup(error);
    if (!text) {
        setLastError(error);
    }
    return text;
}

} // namespace oslayer::internals
