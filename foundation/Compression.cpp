/*
 * Wraps zlib's one-shot calls for whole strings and turns its result codes, and a failed
 * allocation, into exceptions that carry the code. Compression sizes its buffer once from an upper
 * bound; decompression cannot know the result size and retries with growing buffers.
 */
#include "foundation/Compression.h"

#include <zlib.h>

#include <limits>
#include <new>

namespace holvex::compression {

namespace {

[[noreturn]] void throwDecompressionError(int code)
{
    throw FailedDecompressionError("String decompression failed. Error code: " + std::to_string(code));
}

} // namespace

std::string compressString(const std::string& bytes)
{
    std::string output;
    uLongf outputLength = compressBound(static_cast<uLong>(bytes.size()));
    int result = Z_OK;
    try {
        output.assign(outputLength, '\0');
        // outputLength goes in as the room available and comes back as the bytes written, hence
        // the resize below.
        result = compress(reinterpret_cast<Bytef*>(output.data()), &outputLength,
                          reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()));
    } catch (const std::bad_alloc&) {
        result = Z_MEM_ERROR;
    }
    if (result != Z_OK) {
        throw FailedCompressionError("String compression failed. Error Code: " + std::to_string(result));
    }
    output.resize(outputLength);
    return output;
}

std::string decompressString(const std::string& compressed)
{
    // zlib answers an empty input with Z_BUF_ERROR; growing would never help.
    if (compressed.empty()) {
        throwDecompressionError(Z_BUF_ERROR);
    }
    std::string output;
    std::size_t capacity = compressed.size();
    for (;;) {
        // Tested before doubling, so the product can neither overflow uLongf nor exceed max_size,
        // where resize would throw a length_error that the bad_alloc handler does not catch.
        if (capacity > std::numeric_limits<uLongf>::max() / 2 || capacity > output.max_size() / 2) {
            throwDecompressionError(Z_MEM_ERROR);
        }
        // Ten compressed bytes get 20 bytes of room first, then 40, then 80; each try decompresses
        // from the start again.
        capacity *= 2;
        uLongf outputLength = static_cast<uLongf>(capacity);
        int result = Z_OK;
        try {
            output.resize(capacity);
            result = uncompress(reinterpret_cast<Bytef*>(output.data()), &outputLength,
                                reinterpret_cast<const Bytef*>(compressed.data()),
                                static_cast<uLong>(compressed.size()));
        } catch (const std::bad_alloc&) {
            result = Z_MEM_ERROR;
        }
        if (result == Z_OK) {
            output.resize(outputLength);
            return output;
        }
        if (result != Z_BUF_ERROR) {
            throwDecompressionError(result);
        }
        // The output was too small: go on from what zlib filled, which must mean growth.
        if (outputLength < capacity) {
            // Room was left over, so a larger buffer would not help; stopping here keeps the loop
            // finite.
            throwDecompressionError(result);
        }
        capacity = outputLength;
    }
}

} // namespace holvex::compression
