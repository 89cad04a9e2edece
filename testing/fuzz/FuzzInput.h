#pragma once
// What fuzz targets share: a scratch folder of their own for readers that take a path, and the
// fuzzer's bytes as text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testing_support::fuzz {

/// A folder of the process's own under the temporary folder, made on the first call and removed
/// when the process ends normally.
inline const std::filesystem::path& scratchFolder()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return std::filesystem::path(pattern);
    }();
    static const bool cleanUp = [] {
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return true;
    }();
    (void)cleanUp;
    return folder;
}

/// Writes the bytes to the file of that name in the scratch folder (replacing it) and answers its path.
inline std::string writeScratchFile(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path path = scratchFolder() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    file.close();
    if (!file) {
        std::abort();
    }
    return path.string();
}

/// Puts the whole emulated machine (registry, data folders) into the scratch folder, so that no real
/// one is read or written. Called before anything asks for the machine root.
inline void useScratchMachine()
{
    ::setenv("ORV_SYSTEM_ROOT", scratchFolder().c_str(), 1);
}

/// Writes the bytes to a file of the scratch machine, given by its full path; aborts when the path
/// lies outside the scratch folder (the machine root did not take).
inline void writeMachineFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path relative = path.lexically_relative(scratchFolder());
    if (relative.empty() || *relative.begin() == "..") {
        std::abort();
    }
    writeScratchFile(relative.string(), data, size);
}

inline std::string textOf(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace testing_support::fuzz
