#pragma once
// The content of a file that durable writes keep replacing, one generation after another
// (DurableFileTest, and orv-file-holder's "durable" call that writes them).

#include <algorithm>
#include <string>

namespace oslayer_tests {

/// The bytes of one generation of a file that durable writes keep replacing: the generation's
/// number on the first line, then one letter to the size, so that any mix of two is seen.
inline std::string generationBytes(unsigned generation, std::size_t size)
{
    std::string bytes = "generation " + std::to_string(generation) + "\n";
    bytes.resize(std::max(size, bytes.size()), static_cast<char>('a' + generation % 26));
    return bytes;
}

} // namespace oslayer_tests
