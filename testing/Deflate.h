#pragma once
// Compresses test data with zlib in one go: raw deflate (windowBits -15), zlib (15) or gzip (15 + 16);
// and makes gzip streams that inflate to far more than they hold.

#include <zlib.h>

#include <cstddef>
#include <string>

namespace testing_support {

inline std::string deflateText(const std::string& text, int level, int windowBits)
{
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

/// A gzip stream that inflates to `megabytes` MiB of zeros, built from one fully flushed block
/// repeated (each block is independent of what came before), so it costs little to make.
inline std::string gzipOfZeros(std::size_t megabytes)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out(1 << 20, '\0');
    auto deflateChunk = [&](int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(zeros.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, flush);
        return out.substr(0, out.size() - stream.avail_out);
    };
    const std::string head = deflateChunk(Z_FULL_FLUSH);
    const std::string block = deflateChunk(Z_FULL_FLUSH);
    std::string bomb = head;
    for (std::size_t index = 1; index < megabytes; ++index) {
        bomb += block;
    }
    bomb += deflateChunk(Z_FINISH);
    deflateEnd(&stream);
    return bomb;
}

/// `gzipOfZeros` compressed once more: a few kilobytes that a client undoing both codings inflates to
/// the megabytes.
inline std::string doublyGzippedZeros(std::size_t megabytes)
{
    return deflateText(gzipOfZeros(megabytes), Z_BEST_COMPRESSION, 15 + 16);
}

/// The header of a gzip stream whose blocks are stored ones, without compression.
inline std::string gzipHeader()
{
    return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
}

/// `count` stored blocks of no bytes, none of them the last: after gzipHeader (or a zlib header)
/// they inflate to nothing, and the stream goes on.
inline std::string emptyStoredBlocks(std::size_t count)
{
    std::string blocks;
    blocks.reserve(count * 5);
    for (std::size_t index = 0; index < count; ++index) {
        blocks.append("\x00\x00\x00\xff\xff", 5);
    }
    return blocks;
}

} // namespace testing_support
