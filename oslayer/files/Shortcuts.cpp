#include "oslayer/files/Shortcuts.h"

#include "oslayer/machine/KeyValueLines.h"
#include "oslayer/WinError.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace oslayer {

namespace {

constexpr const char* header = "ORV-SHORTCUT 1";

bool hasLineBreak(const std::string& value)
{
    return value.find_first_of("\r\n") != std::string::npos;
}

} // namespace

bool isShortcutPath(const std::string& path)
{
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
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            setLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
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
