#pragma once
// Reading the layer's small "key=value" files, one setting a line.

#include <istream>
#include <string>

namespace oslayer {

/// Calls handle(key, value) for each line of the stream, split at its first '='; lines without
/// one are passed over. Keys the caller does not know are its to ignore.
template <typename Handler>
void forEachKeyValueLine(std::istream& in, Handler&& handle)
{
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        handle(line.substr(0, equals), line.substr(equals + 1));
    }
}

} // namespace oslayer
