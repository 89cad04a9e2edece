#pragma once
// Conversions between UTF-8 and UTF-16 (MultiByteToWideChar / WideCharToMultiByte).
//
// Lengths are in code units (bytes for UTF-8, char16_t for UTF-16). An input length of -1 means a
// null-terminated input whose terminator is converted too. An output length of 0 asks for the
// needed length only. Both answer the number of code units written (or needed) and 0 on failure,
// with the reason in the thread's last error:
// - ERROR_INVALID_PARAMETER: unknown code page, null input, input length 0 or below -1, negative
//   output length, null output with a non-zero output length;
// - ERROR_INVALID_FLAGS: a flag other than the reject flag of that direction;
// - ERROR_INSUFFICIENT_BUFFER: the output is too small;
// - ERROR_NO_UNICODE_TRANSLATION: invalid input while the reject flag is given;
// - ERROR_ARITHMETIC_OVERFLOW: the result would not fit an int.
// Without the reject flag each invalid sequence (a maximal ill-formed subpart of UTF-8, or an
// unpaired surrogate) becomes U+FFFD.

#include <cstdint>

namespace oslayer {

inline constexpr std::uint32_t CP_UTF8 = 65001;
inline constexpr std::uint32_t MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr std::uint32_t WC_ERR_INVALID_CHARS = 0x00000080;

int multiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char* input, int inputLength,
                        char16_t* output, int outputLength) noexcept;

int wideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t* input, int inputLength,
                        char* output, int outputLength) noexcept;

} // namespace oslayer
