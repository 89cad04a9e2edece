// foundation/Compression.h: zlib compression round trips and its errors.

#include "foundation/Compression.h"

#include <gtest/gtest.h>

#include <zlib.h>

using holvex::compression::compressString;
using holvex::compression::decompressString;
using holvex::compression::FailedDecompressionError;

namespace {

std::string decompressionMessage(const std::string& input)
{
    try {
        decompressString(input);
    } catch (const FailedDecompressionError& error) {
        return error.message();
    }
    return "no error";
}

} // namespace

TEST(Compression, RoundTripsAnyBytes)
{
    std::string binary;
    for (int i = 0; i < 100000; ++i) {
        binary += static_cast<char>((i * 7919) % 251);
    }
    const std::string inputs[] = {"", "a", std::string("\0\xFF\0", 3), "hello hello hello hello", binary};
    for (const auto& input : inputs) {
        EXPECT_EQ(decompressString(compressString(input)), input) << input.size();
    }
}

TEST(Compression, OneMegabyteOfZerosCompressesToUnderTwoKilobytes)
{
    const std::string zeros(1 << 20, '\0');
    const std::string compressed = compressString(zeros);
    ASSERT_FALSE(compressed.empty());
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x9C); // the default level
    EXPECT_LT(compressed.size(), 2048u);
    EXPECT_EQ(decompressString(compressed), zeros);
}

TEST(Compression, ProducesExactlyZlibsOneShotFormat)
{
    const std::string input = "The quick brown fox";
    std::string expected(compressBound(input.size()), '\0');
    uLongf length = expected.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(expected.data()), &length,
                       reinterpret_cast<const Bytef*>(input.data()), input.size()),
              Z_OK);
    expected.resize(length);
    EXPECT_EQ(compressString(input), expected);
}

TEST(Compression, BadInputFailsWithZlibsCode)
{
    const std::string valid = compressString(std::string(1000, 'q'));
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"not zlib data at all", "String decompression failed. Error code: -3"},
        {"", "String decompression failed. Error code: -5"},
        {valid.substr(0, valid.size() - 3), "String decompression failed. Error code: -3"},
        {valid.substr(0, 2), "String decompression failed. Error code: -3"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(decompressionMessage(entry.input), entry.expected) << entry.input.size();
    }
}
