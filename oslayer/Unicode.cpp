#include "oslayer/Unicode.h"

#include "oslayer/WinError.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace oslayer {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

struct Decoded {
    char32_t codePoint;
    std::size_t length; // code units consumed
    bool valid;
};

/// One code point of well-formed UTF-8 (Unicode's table of well-formed byte sequences); an
/// ill-formed sequence consumes its maximal subpart, at least one byte.
Decoded decodeUtf8(const unsigned char* input, std::size_t available)
{
    const unsigned char lead = input[0];
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t trailing = 0;
    char32_t codePoint = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0; // overlong
        } else if (lead == 0xED) {
            high = 0x9F; // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        codePoint = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90; // overlong
        } else if (lead == 0xF4) {
            high = 0x8F; // above U+10FFFF
        }
    } else {
        return {0, 1, false};
    }
    for (std::size_t index = 1; index <= trailing; ++index) {
        if (index >= available) {
            return {0, index, false};
        }
        const unsigned char byte = input[index];
        const unsigned char min = index == 1 ? low : 0x80;
        const unsigned char max = index == 1 ? high : 0xBF;
        if (byte < min || byte > max) {
            return {0, index, false};
        }
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    return {codePoint, trailing + 1, true};
}

Decoded decodeUtf16(const char16_t* input, std::size_t available)
{
    const char16_t first = input[0];
    if (first < 0xD800 || first > 0xDFFF) {
        return {first, 1, true};
    }
    if (first <= 0xDBFF && available > 1 && input[1] >= 0xDC00 && input[1] <= 0xDFFF) {
        const char32_t codePoint = 0x10000 + ((char32_t(first) - 0xD800) << 10) + (char32_t(input[1]) - 0xDC00);
        return {codePoint, 2, true};
    }
    return {0, 1, false};
}

/// Appends the code units of one code point; with no output it only counts them.
class Utf16Sink {
public:
    explicit Utf16Sink(char16_t* output) : output_(output) {}
    void put(char32_t codePoint)
    {
        if (codePoint < 0x10000) {
            unit(static_cast<char16_t>(codePoint));
        } else {
            codePoint -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        }
    }
    std::size_t count() const { return count_; }

private:
    void unit(char16_t value)
    {
        if (output_ != nullptr) {
            output_[count_] = value;
        }
        ++count_;
    }
    char16_t* output_;
    std::size_t count_ = 0;
};

class Utf8Sink {
public:
    explicit Utf8Sink(char* output) : output_(output) {}
    void put(char32_t codePoint)
    {
        if (codePoint < 0x80) {
            unit(codePoint);
        } else if (codePoint < 0x800) {
            unit(0xC0 | (codePoint >> 6));
            unit(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            unit(0xE0 | (codePoint >> 12));
            unit(0x80 | ((codePoint >> 6) & 0x3F));
            unit(0x80 | (codePoint & 0x3F));
        } else {
            unit(0xF0 | (codePoint >> 18));
            unit(0x80 | ((codePoint >> 12) & 0x3F));
            unit(0x80 | ((codePoint >> 6) & 0x3F));
            unit(0x80 | (codePoint & 0x3F));
        }
    }
    std::size_t count() const { return count_; }

private:
    void unit(char32_t value)
    {
        if (output_ != nullptr) {
            output_[count_] = static_cast<char>(static_cast<unsigned char>(value));
        }
        ++count_;
    }
    char* output_;
    std::size_t count_ = 0;
};

/// Runs the decoder over the input into the sink; false on the first invalid sequence when
/// invalid input is rejected.
template <typename Unit, typename Decoder, typename Sink>
bool transcode(const Unit* input, std::size_t length, bool rejectInvalid, Decoder decode, Sink& sink)
{
    std::size_t position = 0;
    while (position < length) {
        const Decoded decoded = decode(input + position, length - position);
        if (!decoded.valid && rejectInvalid) {
            return false;
        }
        sink.put(decoded.valid ? decoded.codePoint : replacementCharacter);
        position += decoded.length;
    }
    return true;
}

std::size_t terminatedLength(const char* input)
{
    return std::strlen(input);
}

std::size_t terminatedLength(const char16_t* input)
{
    std::size_t length = 0;
    while (input[length] != 0) {
        ++length;
    }
    return length;
}

/// The shared frame of both directions: parameter checks, the size pass, then the write pass.
template <typename InUnit, typename OutUnit, typename Sink, typename Decoder>
int convert(std::uint32_t codePage, std::uint32_t flags, std::uint32_t rejectFlag, const InUnit* input,
            int inputLength, OutUnit* output, int outputLength, Decoder decode)
{
    if (codePage != CP_UTF8 || input == nullptr || inputLength == 0 || inputLength < -1 || outputLength < 0
        || (output == nullptr && outputLength != 0)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~rejectFlag) != 0) {
        setLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const bool rejectInvalid = (flags & rejectFlag) != 0;
    const std::size_t length =
        inputLength == -1 ? terminatedLength(input) + 1 : static_cast<std::size_t>(inputLength);

    Sink counter(nullptr);
    if (!transcode(input, length, rejectInvalid, decode, counter)) {
        setLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (counter.count() > static_cast<std::size_t>(INT_MAX)) {
        setLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    const int needed = static_cast<int>(counter.count());
    if (outputLength == 0) {
        return needed;
    }
    if (needed > outputLength) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    Sink writer(output);
    transcode(input, length, rejectInvalid, decode, writer);
    return needed;
}

} // namespace

int multiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char* input, int inputLength,
                        char16_t* output, int outputLength) noexcept
{
    return convert<char, char16_t, Utf16Sink>(
        codePage, flags, MB_ERR_INVALID_CHARS, input, inputLength, output, outputLength,
        [](const char* at, std::size_t available) {
            return decodeUtf8(reinterpret_cast<const unsigned char*>(at), available);
        });
}

int wideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t* input, int inputLength,
                        char* output, int outputLength) noexcept
{
    return convert<char16_t, char, Utf8Sink>(codePage, flags, WC_ERR_INVALID_CHARS, input, inputLength, output,
                                             outputLength, decodeUtf16);
}

} // namespace oslayer
