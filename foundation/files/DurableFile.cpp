/*
 * Replaces files durably and flushes files, folders and trees by calling the oslayer functions of
 * the same names, adding retries, results and log lines. Both write forms end in the
 * three-argument one, and the tree flush hands what it finds to the file and folder flushes. No
 * state is kept here between calls. A failure's reason travels in the layer's last error, so it
 * has to be read before another layer call can replace it.
 */
#include "foundation/files/DurableFile.h"

#include "logging/LogTemplate.h"
#include "oslayer/files/DurableFile.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/WinError.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace holvex::file_system {

namespace {

/// How long a write waits for another writer of the same file.
constexpr std::chrono::seconds sharingWait{5};

} // namespace

std::string durableTemporaryOf(const std::string& path)
{
    return oslayer::durableTemporaryOf(path);
}

DurableWrite writeFileDurably(const std::string& path, std::string_view bytes, const std::function<bool()>& stillMeant)
{
    // An empty stillMeant selects the layer's two-argument form, so an empty function is never
    // passed on to be called.
    const auto attempt = [&] {
        return stillMeant ? oslayer::writeFileDurably(path, bytes, stillMeant) : oslayer::writeFileDurably(path, bytes);
    };
    // Another writer holds the temporary (or a reader the file) for as long as one write takes:
    // this one waits its turn, as Windows programs retry a sharing violation, within a bound.
    const auto giveUp = std::chrono::steady_clock::now() + sharingWait;
    bool written = attempt();
    // Only a sharing violation is retried; a full disk, for example, ends the loop at once. The
    // deadline is checked between attempts, so at least one is made, and one begun just before the
    // five seconds are up still runs to its end.
    while (!written && oslayer::getLastError() == oslayer::ERROR_SHARING_VIOLATION &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        written = attempt();
    }
    if (written) {
        return DurableWrite::Written;
    }
    const oslayer::ErrorCode error = oslayer::getLastError();
    // Without a stillMeant nothing can have been withdrawn, so a cancelled error then counts as a
    // failure and is logged.
    if (stillMeant && error == oslayer::ERROR_CANCELLED) {
        return DurableWrite::Withdrawn;
    }
    logging::logError("Could not replace '{}' durably: {} ({})", path, oslayer::errorMessage(error), error);
    return DurableWrite::Failed;
}

bool writeFileDurably(const std::string& path, std::string_view bytes)
{
    return writeFileDurably(path, bytes, {}) == DurableWrite::Written;
}

bool flushFolder(const std::string& folder)
{
    if (oslayer::flushFolder(folder)) {
        return true;
    }
    const oslayer::ErrorCode error = oslayer::getLastError();
    logging::logWarning("Could not flush the folder '{}' to the disk: {} ({})", folder, oslayer::errorMessage(error),
                        error);
    return false;
}

bool flushFile(const std::string& path)
{
    // Any handle of the file flushes the file's data, whoever wrote it.
    const oslayer::Handle file =
        oslayer::createFile(path, oslayer::GENERIC_WRITE,
                            oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE,
                            oslayer::OPEN_EXISTING, oslayer::FILE_FLAG_OPEN_REPARSE_POINT);
    const bool flushed = file != oslayer::INVALID_HANDLE_VALUE && oslayer::flushFileBuffers(file);
    // Taken before the handle is closed, since closing may change the last error. After a
    // successful flush the value is not used.
    const oslayer::ErrorCode error = oslayer::getLastError();
    if (file != oslayer::INVALID_HANDLE_VALUE) {
        oslayer::closeHandle(file);
    }
    if (!flushed) {
        logging::logWarning("Could not flush the file '{}' to the disk: {} ({})", path, oslayer::errorMessage(error),
                            error);
    }
    return flushed;
}

bool flushTree(const std::string& folder)
{
    bool flushed = true;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::filesystem::file_status status = entry->symlink_status(error);
        if (std::filesystem::is_regular_file(status)) {
            // The flush stands left of the && so that it runs even after an earlier failure; the
            // other way round, the first failure would skip all later files.
            flushed = flushFile(entry->path().string()) && flushed;
        } else if (std::filesystem::is_directory(status)) {
            flushed = flushFolder(entry->path().string()) && flushed;
        }
    }
    if (error) {
        logging::logWarning("Could not walk the folder '{}' to flush it: {}", folder, error.message());
        flushed = false;
    }
    // The walk yields only what lies below the folder, so the folder itself is flushed here, even
    // when the walk broke off.
    return flushFolder(folder) && flushed;
}

} // namespace holvex::file_system
