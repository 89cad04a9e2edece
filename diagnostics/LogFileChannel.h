#pragma once
// A log file written line by line and rotated by size, through the OS layer.

#include "oslayer/Handles.h"

#include <Poco/Channel.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace holvex::logging {

/// A log file written line by line and rotated by size.
///
/// Each line, with its line end, is in the file when log returns (one write for the line), so a
/// process killed right after logging loses none of its lines. The file is opened for appending at
/// the first line (or by open) and created if need be; the open shares reading, writing and deletion
/// with every other program.
///
/// When the file has reached the rotation size, the next line first rotates it: the file is renamed
/// to "<path>.0", older rotated files move up by one ("<path>.0" to "<path>.1", ...), a new file is
/// started and the oldest rotated files (by their last write; one written later than now, under a
/// clock since set back, counts as the oldest) beyond the purge count are deleted. A
/// file that cannot be renamed is kept and written on; the next line tries again. A rotated file
/// that cannot be deleted is passed over (the next oldest goes in its place) and tried again at
/// a later rotation.
///
/// Every open, rename, deletion and write goes through the OS layer, by the path each time: a
/// process that refuses paths through links (oslayer/files/RedirectionTrust.h) opens, rotates and purges
/// nothing through a link put on the way to the file at any time, and its lines then reach the
/// other channels alone.
///
/// The channel reads the file's size when it opens it and after a rotation, and adds the length of
/// what it writes in between, so a line costs no question to the file. What another program writes
/// to the same file meanwhile is not counted: its appends make the rotation late by their length, a
/// truncation makes it early. Lines are appended at the file's end whatever its size, so neither
/// loses or overwrites a line.
class LogFileChannel : public Poco::Channel {
public:
    LogFileChannel(std::string path, std::uint64_t rotationSize, int purgeCount);

    /// Opens the file, if it is not open. Throws Poco::OpenFileException with the layer's reason
    /// when it cannot be opened.
    void open() override;
    /// Closes the file; the next line opens it again. Never throws.
    void close() override;
    /// Writes the message's text and a line end, rotating the file first when it has reached the
    /// rotation size. Throws when the file cannot be opened (Poco::OpenFileException) or written
    /// (Poco::WriteFileException, with the layer's reason); after a failed write the next line opens
    /// the file again (a disk that was full may have room by then).
    void log(const Poco::Message& message) override;

    const std::string& path() const;
    /// The size in bytes at which the file is rotated.
    std::uint64_t rotationSize() const;
    /// The number of rotated files kept.
    int purgeCount() const;

protected:
    ~LogFileChannel() override;

private:
    void openFile();
    void closeFile() noexcept;
    void rotate();
    /// Renames the file and the rotated ones up by one; false when a rename failed.
    bool archive() const;
    /// Deletes the oldest rotated files beyond the purge count.
    void purge() const;

    const std::string path_;
    const std::uint64_t rotationSize_;
    const int purgeCount_;
    std::mutex mutex_;
    oslayer::Handle file_ = oslayer::INVALID_HANDLE_VALUE;
    std::uint64_t size_ = 0;
};

} // namespace holvex::logging
