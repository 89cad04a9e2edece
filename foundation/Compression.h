#pragma once
// Whole byte strings compressed to and from the zlib format (header, deflate data, checksum) with
// zlib's one-shot functions at the default level.

#include "foundation/TracedError.h"

#include <string>

namespace holvex::compression {

class FailedCompressionError : public error_handling::TracedError {
public:
    explicit FailedCompressionError(const std::string& message) : TracedError(message) {}
};

class FailedDecompressionError : public error_handling::TracedError {
public:
    explicit FailedDecompressionError(const std::string& message) : TracedError(message) {}
};

/// Throws FailedCompressionError "String compression failed. Error Code: " and zlib's result code.
std::string compressString(const std::string& bytes);

/// Throws FailedDecompressionError "String decompression failed. Error code: " and zlib's result
/// code: -3 for data that is not zlib data, -5 for an empty input, -4 when memory runs out.
std::string decompressString(const std::string& compressed);

} // namespace holvex::compression
