#include "diagnostics/LogFileChannel.h"

#include "oslayer/security/AccessRights.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace holvex::logging {

namespace {

/// Other programs (a second instance, a viewer, a user emptying the file) may read, write, rename
/// and delete the file while it is open.
constexpr std::uint32_t sharedWithAll =
    oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE;

std::string rotatedName(const std::string& path, int number)
{
    return path + "." + std::to_string(number);
}

bool entryAt(const std::string& path)
{
    return oslayer::getFileAttributes(path) != oslayer::INVALID_FILE_ATTRIBUTES;
}

std::string lastErrorText()
{
    const oslayer::ErrorCode error = oslayer::getLastError();
    return fmt::format("{} ({})", oslayer::errorMessage(error), error);
}

/// Every byte, in as few writes as the layer takes (one for any line shorter than 1 GiB).
bool writeAll(oslayer::Handle file, const std::string& bytes)
{
    constexpr std::size_t largestWrite = std::size_t{1} << 30;
    for (std::size_t written = 0; written < bytes.size();) {
        const auto count = static_cast<std::uint32_t>(std::min(bytes.size() - written, largestWrite));
        std::uint32_t put = 0;
        if (!oslayer::writeFile(file, bytes.data() + written, count, &put)) {
            return false;
        }
        written += put;
    }
    return true;
}

} // namespace

LogFileChannel::LogFileChannel(std::string path, std::uint64_t rotationSize, int purgeCount)
    : path_(std::move(path)), rotationSize_(rotationSize), purgeCount_(purgeCount)
{
}

LogFileChannel::~LogFileChannel()
{
    closeFile();
}

void LogFileChannel::open()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    openFile();
}

void LogFileChannel::close()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    closeFile();
}

void LogFileChannel::log(const Poco::Message& message)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    openFile();
    if (size_ >= rotationSize_) {
        rotate();
    }
    std::string line = message.getText();
    line += '\n';
    if (!writeAll(file_, line)) {
        // The next line opens the file anew, so that lines reach it again once the disk has room.
        const std::string reason = lastErrorText();
        closeFile();
        throw Poco::WriteFileException(path_, reason);
    }
    size_ += line.size();
}

const std::string& LogFileChannel::path() const
{
    return path_;
}

std::uint64_t LogFileChannel::rotationSize() const
{
    return rotationSize_;
}

int LogFileChannel::purgeCount() const
{
    return purgeCount_;
}

void LogFileChannel::openFile()
{
    if (file_ != oslayer::INVALID_HANDLE_VALUE) {
        return;
    }
    const oslayer::Handle file =
        oslayer::createFile(path_, oslayer::FILE_APPEND_DATA, sharedWithAll, oslayer::OPEN_ALWAYS, 0);
    if (file == oslayer::INVALID_HANDLE_VALUE) {
        throw Poco::OpenFileException(path_, lastErrorText());
    }
    std::int64_t size = 0;
    if (!oslayer::getFileSizeEx(file, &size)) {
        const std::string reason = lastErrorText();
        oslayer::closeHandle(file);
        throw Poco::OpenFileException(path_, reason);
    }
    file_ = file;
    size_ = static_cast<std::uint64_t>(size);
}

void LogFileChannel::closeFile() noexcept
{
    if (file_ != oslayer::INVALID_HANDLE_VALUE) {
        oslayer::closeHandle(file_);
        file_ = oslayer::INVALID_HANDLE_VALUE;
    }
    size_ = 0;
}

void LogFileChannel::rotate()
{
    // The file is closed while it is renamed, as Windows needs; renamed or not, the lines go on
    // into the file at the path (a new one after a rename).
    closeFile();
    if (archive()) {
        purge();
    }
    openFile();
}

bool LogFileChannel::archive() const
{
    int free = 0;
    while (entryAt(rotatedName(path_, free))) {
        ++free;
    }
    for (int number = free; number > 0; --number) {
        if (!oslayer::moveFileEx(rotatedName(path_, number - 1), rotatedName(path_, number),
                                 oslayer::MOVEFILE_REPLACE_EXISTING)) {
            return false;
        }
    }
    return oslayer::moveFileEx(path_, rotatedName(path_, 0), oslayer::MOVEFILE_REPLACE_EXISTING);
}

void LogFileChannel::purge() const
{
    namespace fs = std::filesystem;
    const fs::path file(path_);
    const std::string prefix = file.filename().string() + ".";
    struct Rotated {
        std::string path;
        fs::file_time_type written;
    };
    std::vector<Rotated> rotated;
    std::error_code error;
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    // A last write later than now was made under a clock since set back, before every file this
    // run rotates: it counts as the oldest, or each purge would delete the file just rotated.
    const fs::file_time_type now = fs::file_time_type::clock::now();
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code unknown;
            const fs::file_time_type written = fs::last_write_time(entry->path(), unknown);
            rotated.push_back({entry->path().string(), unknown || written > now ? fs::file_time_type::min() : written});
        }
    }
    std::stable_sort(rotated.begin(), rotated.end(),
                     [](const Rotated& left, const Rotated& right) { return left.written < right.written; });
    const std::size_t kept = static_cast<std::size_t>(std::max(purgeCount_, 0));
    // One that cannot be deleted stays the oldest at every later purge: it is passed over, so that
    // it keeps neither the others beyond the count nor a new one at each rotation.
    std::size_t left = rotated.size();
    for (const Rotated& file : rotated) {
        if (left <= kept) {
            return;
        }
        if (oslayer::deleteFile(file.path)) {
            --left;
        }
    }
}

} // namespace holvex::logging
