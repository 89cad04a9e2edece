/*
 * Converts a Shortcut to line-based text in a file and back. Writing checks the fields before it
 * opens the path, because opening already empties an existing file. Reading loads the whole file
 * through the layer's handle calls, checks the first line, then gathers the fields in a local
 * Shortcut, so the caller's object stays untouched unless the file proves valid. Both directions
 * report failure as false plus the last error, and an exception on the way becomes
 * ERROR_NOT_ENOUGH_MEMORY.
 */
#include "oslayer/files/Shortcuts.h"

#include "oslayer/files/FileHandles.h"
#include "oslayer/machine/KeyValueLines.h"
#include "oslayer/WinError.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace oslayer {

namespace {

constexpr const char* header = "ORV-SHORTCUT 1";

// Each value takes one line, so arguments of "a\ntarget=/x" would otherwise add a second target
// line to the file.
bool hasLineBreak(const std::string& value)
{
    return value.find_first_of("\r\n") != std::string::npos;
}

} // namespace

bool isShortcutPath(const std::string& path)
{
    // Keeps size() - 4 below from wrapping around; ".lnk" alone has 4 characters and passes.
    if (path.size() < 4) {
        return false;
    }
    std::string ending = path.substr(path.size() - 4);
    for (char& c : ending) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ending == ".lnk";
}

bool writeShortcut(const std::string& path, const Shortcut& shortcut) noexcept
{
    try {
        if (shortcut.target.empty() || hasLineBreak(shortcut.target) || hasLineBreak(shortcut.arguments)
            || hasLineBreak(shortcut.workingDirectory)) {
            setLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            setLastError(fromErrno(errno));
            return false;
        }
        out << header << '\n'
            << "target=" << shortcut.target << '\n'
            << "arguments=" << shortcut.arguments << '\n'
            << "workingDirectory=" << shortcut.workingDirectory << '\n';
        // Writes are buffered, so a failure may show only when close flushes them; hence the
        // second test of the stream.
        out.close();
        if (!out) {
            setLastError(ERROR_DISK_FULL);
            return false;
        }
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool readShortcut(const std::string& path, Shortcut& shortcut) noexcept
{
    try {
        // Opened as Windows opens it: a pipe or device at the path is refused at once, where a
        // stream would wait for a writer of the pipe for good.
        const Handle file = createFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       OPEN_EXISTING, 0);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        std::string text;
        char buffer[4096];
        std::uint32_t got = 0;
        bool readable = false;
        // A successful read of 0 bytes is the end of the file; a failed read ends the loop too,
        // and readable tells the two apart.
        while ((readable = readFile(file, buffer, sizeof buffer, &got)) && got != 0) {
            text.append(buffer, got);
        }
        // Saved first, so that closing the handle cannot replace the reason of a failed read.
        const ErrorCode error = getLastError();
        closeHandle(file);
        if (!readable) {
            setLastError(error);
            return false;
        }
        std::istringstream in(text);
        std::string line;
        if (!std::getline(in, line) || line != header) {
            setLastError(ERROR_INVALID_DATA);
            return false;
        }
        Shortcut read;
        forEachKeyValueLine(in, [&read](const std::string& key, const std::string& value) {
            if (key == "target") {
                read.target = value;
            } else if (key == "arguments") {
                read.arguments = value;
            } else if (key == "workingDirectory") {
                read.workingDirectory = value;
            }
        });
        if (read.target.empty()) {
            setLastError(ERROR_INVALID_DATA);
            return false;
        }
        shortcut = std::move(read);
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

} // namespace oslayer
