#include "foundation/files/FileReading.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/Path.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "foundation/windows/InteractiveUser.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/VersionResource.h"
#include "oslayer/WinError.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <thread>

namespace holvex::file_system {
namespace {

constexpr std::int64_t tailLength = 5120;

/// Checks that the path converts to the text Windows calls take; logs and answers false when not.
bool convertsToWide(const std::string& path)
{
    try {
        fundamentals::toWideString(path);
        return true;
    } catch (const std::exception& error) {
        logging::logError("UTF-8/UTF-16 conversion failed for path '{}': {}", path, error.what());
        return false;
    }
}

/// Opens the file for reading once, sharing everything, so a file another handle writes (a live
/// log) can be read. The layer refuses a pipe, device or folder without waiting on it.
/// A file that another handle holds without sharing reading (a durable writer's new file, from its
/// creation until it has taken the old one's place) is tried again for up to a second.
operating_system::UniqueHandle openShared(const std::string& path)
{
    constexpr auto sharingWait = std::chrono::seconds(1);
    constexpr auto pause = std::chrono::milliseconds(5);
    const auto end = std::chrono::steady_clock::now() + sharingWait;
    for (;;) {
        operating_system::UniqueHandle opened(oslayer::createFile(
            path, oslayer::GENERIC_READ,
            oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE, oslayer::OPEN_EXISTING,
            0));
        if (opened.isValid() || oslayer::getLastError() != oslayer::ERROR_SHARING_VIOLATION
            || std::chrono::steady_clock::now() >= end) {
            return opened;
        }
        std::this_thread::sleep_for(pause);
    }
}

} // namespace

std::vector<std::uint8_t> readVersionInfo(const std::string& path)
{
    std::uint32_t handle = 0;
    const std::uint32_t size = oslayer::getFileVersionInfoSize(path, &handle);
    if (size == 0) {
        throw FileError(path, fmt::format("Failed to get file version information size, error {}.", oslayer::getLastError()));
    }
    std::vector<std::uint8_t> block(size, 0);
    if (!oslayer::getFileVersionInfo(path, 0, size, block.data())) {
        throw FileError(path, fmt::format("Failed to get version information, error {}.", oslayer::getLastError()));
    }
    return block;
}

std::string readProductVersion(const std::string& path)
{
    const std::vector<std::uint8_t> block = readVersionInfo(path);

    const void* translation = nullptr;
    std::uint32_t translationLength = 0;
    if (!oslayer::verQueryValue(block.data(), u"\\VarFileInfo\\Translation", &translation, &translationLength)) {
        throw FileError(path, fmt::format("Failed to read translation data from file '{}'.", path));
    }
    // An entry is a language and a code page, 16 bits each; a shorter value holds no entry.
    if (translationLength < 4) {
        throw FileError(path, "No translation data found.");
    }
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;
    std::memcpy(&language, translation, 2);
    std::memcpy(&codePage, static_cast<const std::uint8_t*>(translation) + 2, 2);

    const std::string subBlock = fmt::format("\\StringFileInfo\\{:04x}{:04x}\\ProductVersion", language, codePage);
    const void* value = nullptr;
    std::uint32_t valueLength = 0;
    std::uint16_t valueType = oslayer::VERSION_VALUE_TEXT;
    if (!oslayer::verQueryValue(block.data(), fundamentals::toWideString(subBlock), &value, &valueLength, &valueType)) {
        throw FileError(path, fmt::format("Failed to read ProductVersion string from file '{}'.", path));
    }
    if (valueLength == 0) {
        throw FileError(path, "ProductVersion string not found.");
    }
    // The length counts characters or bytes by the node's type; whatever it says, the copy stays
    // inside the block, and an odd last byte is no character.
    const auto* start = static_cast<const std::uint8_t*>(value);
    const std::uint8_t* const blockEnd = block.data() + block.size();
    if (start < block.data() || start > blockEnd) {
        throw FileError(path, "ProductVersion string not found.");
    }
    const std::size_t bytes =
        std::min(oslayer::versionValueBytes(valueLength, valueType), static_cast<std::size_t>(blockEnd - start));
    std::u16string wide(bytes / 2, u'\0');
    std::memcpy(wide.data(), start, wide.size() * 2);
    std::string text;
    try {
        text = fundamentals::toUtf8String(wide);
    } catch (const fundamentals::StringError& error) {
        throw FileError(path, "The ProductVersion string is not valid UTF-16.", error);
    }
    const auto first = text.find_first_not_of('\0');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of('\0') - first + 1);
}

std::string wholeFileProblem(const std::string& path, std::uint64_t limit)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        return "it does not exist";
    }
    if (!std::filesystem::is_regular_file(status)) {
        return "it is not a regular file";
    }
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return "its size cannot be read";
    }
    if (size > limit) {
        return fmt::format("it is larger than {} bytes", limit);
    }
    return {};
}

fundamentals::Optional<std::string> readFile(const std::string& path, std::uint64_t limit)
{
    bool missing = false;
    return readFile(path, limit, missing);
}

namespace {

/// readFile; with `around`, what the handle told of the file around the read (asked only then: the
/// attributes it includes cost a call more).
fundamentals::Optional<std::string> readWhole(const std::string& path, std::uint64_t limit, bool& missing,
                                              FileAroundRead* around)
{
    missing = false;
    if (!convertsToWide(path) || (path.empty() && !fileExists(path))) {
        return {};
    }
    // Opened once, and only what was opened is looked at: the layer refuses a pipe, device or
    // folder without waiting on it, so a file swapped for one after any earlier look cannot block.
    const operating_system::UniqueHandle opened = openShared(path);
    const oslayer::Handle file = opened.get();
    if (!opened.isValid()) {
        const oslayer::ErrorCode error = oslayer::getLastError();
        missing = isMissingEntry(error);
        if (error == oslayer::ERROR_CANT_ACCESS_FILE
            || (error == oslayer::ERROR_ACCESS_DENIED && directoryExists(path))) {
            logging::logWarning("The file '{}' is not read: it is not a regular file.", logging::outsideText(path));
        }
        return {};
    }
    oslayer::FileInformation before;
    std::int64_t size = 0;
    if (around != nullptr) {
        if (!oslayer::getFileInformationByHandle(file, &before)
            || before.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return {};
        }
        size = static_cast<std::int64_t>(before.size);
    } else if (!oslayer::getFileSizeEx(file, &size) || size < 0) {
        return {};
    }
    const auto tooLarge = [&path, limit] {
        logging::logWarning("The file '{}' is not read: it is larger than {} bytes.", logging::outsideText(path), limit);
    };
    if (static_cast<std::uint64_t>(size) > limit) {
        tooLarge();
        return {};
    }
    // One read of the size taken and one byte more, which a file that did not change fills short:
    // a file costs no more memory than its size. What comes after that (a file that grew since its
    // size was taken) is read on up to one byte beyond the limit, so a file grown past it is refused.
    // The end is asked for in a buffer of its own, so the text is not grown for the read that finds it.
    const std::uint64_t firstRead =
        std::min<std::uint64_t>({static_cast<std::uint64_t>(size), limit, std::numeric_limits<std::uint32_t>::max() - 1}) + 1;
    std::string content(static_cast<std::size_t>(firstRead), '\0');
    std::uint32_t got = 0;
    if (!oslayer::readFile(file, content.data(), static_cast<std::uint32_t>(content.size()), &got)) {
        return {};
    }
    // The layer's read stops short only at the end of the file: then there is nothing more to ask.
    const bool ended = got < firstRead;
    content.resize(got);
    std::array<char, 4096> more{};
    while (!ended && content.size() <= limit) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(more.size(), limit + 1 - content.size()));
        if (!oslayer::readFile(file, more.data(), static_cast<std::uint32_t>(piece), &got)) {
            return {};
        }
        if (got == 0) {
            break;
        }
        content.append(more.data(), got);
    }
    if (content.size() > limit) {
        tooLarge();
        return {};
    }
    if (around != nullptr) {
        oslayer::FileInformation after;
        if (!oslayer::getFileInformationByHandle(file, &after)) {
            return {};
        }
        *around = {before, after};
    }
    return content;
}

} // namespace

fundamentals::Optional<std::string> readFile(const std::string& path, std::uint64_t limit, bool& missing)
{
    return readWhole(path, limit, missing, nullptr);
}

fundamentals::Optional<std::string> readFile(const std::string& path, std::uint64_t limit, bool& missing,
                                             FileAroundRead& around)
{
    return readWhole(path, limit, missing, &around);
}

fundamentals::Optional<std::string> readFileTail(const std::string& path)
{
    if (!fileExists(path)) {
        logging::logError("Could not open file '{}' as it doesn't exist or is not a file.", path);
        return {};
    }
    if (!convertsToWide(path)) {
        return {};
    }
    const operating_system::UniqueHandle opened = openShared(path);
    if (!opened.isValid()) {
        logging::logError("Could not open file '{}'.", path);
        return {};
    }
    std::int64_t size = 0;
    std::int64_t position = 0;
    if (!oslayer::getFileSizeEx(opened.get(), &size)
        || !oslayer::setFilePointerEx(opened.get(), size > tailLength ? size - tailLength : 0, &position,
                                      oslayer::FILE_BEGIN)) {
        logging::logError("Seeking to the beginning the file '{}' failed.", path);
        return {};
    }
    std::string buffer(static_cast<std::size_t>(tailLength), '\0');
    std::uint32_t got = 0;
    if (!oslayer::readFile(opened.get(), buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got)) {
        logging::logError("Failed to read file '{}'.", path);
        return {};
    }
    buffer.resize(got);
    return buffer;
}

} // namespace holvex::file_system
