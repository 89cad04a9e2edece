// Runs a fuzz target's LLVMFuzzerTestOneInput once per input file, so that a committed corpus is
// checked by an ordinary (GCC, sanitizer) build without libFuzzer.
//
//   <replay program> <file or folder>...
//
// Each input is handed over in a heap block of exactly its size, so that AddressSanitizer sees a
// read past its end. Fails when no input was found (a wrong corpus path must not pass silently) or
// when one input takes longer than its share of time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

// A single allocation larger than this is a reader taking more memory than any input here warrants;
// the sanitizer reports it as an error. Options given in ASAN_OPTIONS still win.
extern "C" const char* __asan_default_options()
{
    return "max_allocation_size_mb=512";
}

namespace {

// Generous, since sanitizer builds are unoptimised and CI machines are shared; an endless loop or
// a quadratic blow-up still exceeds it by far.
constexpr auto maxTimePerInput = std::chrono::seconds(20);

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (entry.is_regular_file()) {
                inputs.push_back(entry.path());
            }
        }
        std::sort(inputs.begin(), inputs.end());
    } else if (std::filesystem::is_regular_file(path)) {
        inputs.push_back(path);
    }
    return inputs;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::size_t replayed = 0;
    for (int index = 1; index < argc; ++index) {
        for (const auto& input : inputsOf(argv[index])) {
            std::ifstream file(input, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            if (!file.eof() && file.fail()) {
                std::fprintf(stderr, "cannot read %s\n", input.c_str());
                return 1;
            }
            std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
            const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), copy.get());
            const auto start = std::chrono::steady_clock::now();
            LLVMFuzzerTestOneInput(copy.get(), bytes.size());
            const auto took = std::chrono::steady_clock::now() - start;
            if (took > maxTimePerInput) {
                std::fprintf(stderr, "%s took %lld ms, more than its input warrants\n", input.c_str(),
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
                return 1;
            }
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::fprintf(stderr, "replayed %zu inputs\n", replayed);
    return 0;
}
