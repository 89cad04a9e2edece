/*
 * Keeps registry hives as text files, one per hive, and runs key and value operations on them with
 * Win32-style error codes as results. An operation loads the whole file, parses it into sections,
 * builds a tree of nodes from them and works on that tree; no tree is kept between calls. Reads
 * take no lock and rely on the file being replaced by rename, while changes go through
 * registryUpdateHive, which holds a lock from the load until the new text is in place. Ordinary
 * operations check the right in force at the key, whereas the seeding ones ignore rights. A
 * callback that returns an error ends an update before the hive file is written.
 */
#include "oslayer/RegistryStore.h"

#include "oslayer/MachineRoot.h"

#include <Poco/UTF8String.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {

namespace {

// Case is folded by Poco's UTF-8 rules, so "Run" and "RUN" are one name; findNamed, and through it
// the lookups of keys and values, rest on this.
bool sameName(const std::string& left, const std::string& right)
{
    return Poco::UTF8::icompare(left, right) == 0;
}

// Orders without regard to case and falls back to a plain comparison on a tie, so that "A" and "a"
// still have a fixed order.
bool nameLess(const std::string& left, const std::string& right)
{
    const int order = Poco::UTF8::icompare(left, right);
    return order != 0 ? order < 0 : left < right;
}

/// The item (sub key or value) with the name, compared without case; null when there is none.
template <typename Item>
Item* findNamed(std::vector<Item>& items, const std::string& wanted)
{
    // The result points into the vector, so it must be used before items are added or removed.
    const auto found =
        std::find_if(items.begin(), items.end(), [&](const Item& item) { return sameName(item.name, wanted); });
    return found == items.end() ? nullptr : &*found;
}

/// Removes the item with the name; false when there is none.
template <typename Item>
bool removeNamed(std::vector<Item>& items, const std::string& wanted)
{
    Item* found = findNamed(items, wanted);
    if (found == nullptr) {
        return false;
    }
    items.erase(items.begin() + (found - items.data()));
    return true;
}

// Cuts at each backslash and keeps empty pieces, so that components can refuse them: "A\B" gives A
// and B, "A\" gives A and an empty piece. An empty path means the hive's root and gives no pieces.
std::vector<std::string> splitComponents(const std::string& subKey)
{
    std::vector<std::string> components;
    if (subKey.empty()) {
        return components;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = subKey.find('\\', start);
        components.push_back(subKey.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return components;
}

/// The components of a key's path; ERROR_BAD_PATHNAME when one is empty, ERROR_INVALID_PARAMETER
/// when the key lies deeper than a tree may go.
ErrorCode components(const RegistryPath& key, std::vector<std::string>& result)
{
    result = splitComponents(key.subKey);
    if (result.size() > maxRegistryKeyDepth) {
        return ERROR_INVALID_PARAMETER;
    }
    for (const auto& component : result) {
        if (component.empty()) {
            return ERROR_BAD_PATHNAME;
        }
    }
    return ERROR_SUCCESS;
}

/// Walks to a key, tracking the right in force. Null when a component is missing.
template <typename Node>
Node* walk(Node& root, const std::vector<std::string>& path, RegistryAccess& access,
           std::size_t* existingDepth = nullptr)
{
    Node* node = &root;
    // A root without a right of its own counts as FullControl, and below it the nearest right on
    // the path wins. With A ReadOnly, A\B unset and A\B\C FullControl, the right in force is
    // ReadOnly at A and A\B and FullControl again at C.
    access = root.access.value_or(RegistryAccess::FullControl);
    std::size_t depth = 0;
    for (const auto& component : path) {
        Node* next = node->findSubKey(component);
        // When the walk stops early, access holds the right of the deepest key that exists and
        // existingDepth the number of components found: for A\B\C with just A present, 1.
        // registryCreateKey builds on this.
        if (next == nullptr) {
            if (existingDepth != nullptr) {
                *existingDepth = depth;
            }
            return nullptr;
        }
        node = next;
        access = node->access.value_or(access);
        ++depth;
    }
    if (existingDepth != nullptr) {
        *existingDepth = depth;
    }
    return node;
}

bool grants(RegistryAccess access, RegistryAccessNeeded needed)
{
    switch (needed) {
    case RegistryAccessNeeded::Read: return access != RegistryAccess::NoAccess;
    case RegistryAccessNeeded::Write: return access == RegistryAccess::FullControl;
    }
    return false;
}

/// Finds a key that must exist and grant the access.
template <typename Node>
ErrorCode findKey(Node& root, const RegistryPath& key, RegistryAccessNeeded needed, Node*& node)
{
    std::vector<std::string> path;
    if (const ErrorCode error = components(key, path); error != ERROR_SUCCESS) {
        return error;
    }
    RegistryAccess access = RegistryAccess::FullControl;
    node = walk(root, path, access);
    if (node == nullptr) {
        // Absence is reported before rights are looked at, so a missing key below a NoAccess key
        // still gives ERROR_FILE_NOT_FOUND.
        return ERROR_FILE_NOT_FOUND;
    }
    // node is set even when access is denied, so callers must test the returned code before they
    // use it.
    return grants(access, needed) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Tells whether a whole tree may be deleted, where inherited is the right in force at the parent
// of top. One ReadOnly or NoAccess key at any depth makes the answer false.
bool treeGrantsWrite(const RegistryKeyNode& top, RegistryAccess inherited)
{
    // Every key of the tree must be FullControl by its own right or its parent's; a key that is
    // FullControl hands that on, so each key is checked on its own (without recursion).
    if (top.access.value_or(inherited) != RegistryAccess::FullControl) {
        return false;
    }
    std::vector<const RegistryKeyNode*> pending{&top};
    while (!pending.empty()) {
        const RegistryKeyNode* node = pending.back();
        pending.pop_back();
        for (const auto& child : node->subKeys) {
            if (child.access.value_or(RegistryAccess::FullControl) != RegistryAccess::FullControl) {
                return false;
            }
            pending.push_back(&child);
        }
    }
    return true;
}

// ---- files ----

std::filesystem::path dataHome()
{
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask; otherwise the
    // location would depend on the working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/") / ".local" / "share";
}

ErrorCode errorOf(const std::error_code& error)
{
    return error ? fromErrno(error.value()) : ERROR_SUCCESS;
}

// Reads a whole file into content. A path that does not exist, or has a non-directory on the way,
// counts as success with missing set and content left alone, so that a hive without a file can
// load as empty.
ErrorCode readFile(const std::filesystem::path& path, std::string& content, bool& missing)
{
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            missing = true;
            return ERROR_SUCCESS;
        }
        return fromErrno(errno);
    }
    content.clear();
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // close may overwrite errno, so the value is saved first.
            const int error = errno;
            ::close(fd);
            return fromErrno(error);
        }
        if (count == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return ERROR_SUCCESS;
}

// Writes a temporary file beside the target and renames it over the target. The shared directory
// keeps both on one file system, which rename needs, and a reader that opens the path gets either
// the old text or the new one whole. The temporary name is fixed, so two writers of one path must
// not overlap; registryUpdateHive holds a HiveLock for that.
ErrorCode writeFileAtomically(const std::filesystem::path& path, const std::string& content, mode_t mode)
{
    const std::filesystem::path temporary = path.string() + ".tmp";
    // A temporary file left by a crash would keep its old mode: start from a new one.
    ::unlink(temporary.c_str());
    // O_EXCL makes the call fail if the name has come back, so the file is one created here with
    // this mode, less the bits the umask takes away.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return fromErrno(errno);
    }
    // The error is taken before the clean-up can change errno; the temporary file goes.
    const auto failed = [&temporary](int error) {
        ::unlink(temporary.c_str());
        return fromErrno(error);
    };
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
        // write may take fewer bytes than offered. With 10 bytes and a first count of 6, the next
        // call offers the remaining 4.
        written += static_cast<std::size_t>(count);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    // An error from close counts as well, since some file systems report a failed write that late;
    // the || then keeps the rename from running.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        return failed(errno);
    }
    return ERROR_SUCCESS;
}

/// Machine-wide keys are readable by every account, as on the system. A user's hive can hold
/// secrets (the client's refresh token lives under HKEY_USERS\<SID>) and, as on the system, is
/// readable by its owner only; HKEY_USERS keeps every user's keys in one file, so only the account
/// that writes it (and root) may read it.
mode_t hiveFileMode(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? 0644 : 0600;
}

/// Holds an exclusive flock on a hive's lock file.
class HiveLock {
public:
    // Waits until the lock is free. The lock has a file of its own because writeFileAtomically
    // replaces the hive file: a lock on that would stay with the old file while the next process
    // locked the new one.
    explicit HiveLock(const std::filesystem::path& hivePath)
    {
        const std::filesystem::path lockPath = hivePath.string() + ".lock";
        fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = fromErrno(errno);
            return;
        }
        // A signal can interrupt the wait, which then starts again. A flock belongs to the open
        // file, not to the process, so a second HiveLock on the same hive waits even within one
        // process; a change callback that updates its own hive would block forever.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error = fromErrno(errno);
                return;
            }
        }
    }
    ~HiveLock()
    {
        if (fd >= 0) {
            ::close(fd); // releases the lock
        }
    }
    // A copy would close the same descriptor a second time and release the lock while the other
    // object still relies on it.
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

    // Must be tested after construction: a failed open or flock is reported here and not thrown,
    // and the lock is held only when this is ERROR_SUCCESS.
    ErrorCode error = ERROR_SUCCESS;

private:
    int fd = -1;
};

// Turns hive text into a tree; empty text gives the bare root. Sections may come in any order,
// since missing parents are created on the way. A key that occurs twice is merged: later values
// replace earlier ones of the same name, and a later section without access leaves the right
// alone.
ErrorCode buildTree(RegistryHive hive, const std::string& text, RegistryKeyNode& root)
{
    root = RegistryKeyNode{hiveName(hive), std::nullopt, {}, {}};
    std::vector<RegistrySection> sections;
    try {
        sections = parseRegistryText(text);
    } catch (const std::invalid_argument&) {
        return ERROR_BADDB;
    }
    for (auto& section : sections) {
        // A file holds one hive, so a section of another hive marks it as damaged instead of being
        // skipped.
        if (section.key.hive != hive) {
            return ERROR_BADDB;
        }
        std::vector<std::string> path;
        // The parser has already refused empty names, so what can still fail here is the depth.
        if (components(section.key, path) != ERROR_SUCCESS) {
            return ERROR_BADDB;
        }
        RegistryKeyNode* node = &root;
        for (const auto& component : path) {
            node = &node->subKey(component);
        }
        if (section.access) {
            node->access = section.access;
        }
        for (auto& value : section.values) {
            node->setValue(std::move(value));
        }
    }
    return ERROR_SUCCESS;
}

// Needs no lock, because a rename swaps the file as a whole. The tree dies when this returns, so
// the callback must copy what it wants to keep.
ErrorCode readHive(RegistryHive hive, const std::function<ErrorCode(const RegistryKeyNode&)>& read)
{
    RegistryKeyNode root;
    if (const ErrorCode error = registryLoadHive(hive, root); error != ERROR_SUCCESS) {
        return error;
    }
    return read(root);
}

// ---- text ----

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

const char hexDigits[] = "0123456789abcdef";

// The high half comes first and there are two digits even for small bytes: 10 becomes "0a".
void appendHex(std::string& out, unsigned char byte)
{
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xf];
}

// Makes a name fit between the brackets of a section line: "a]b" becomes "a%5db". The first ']'
// ends the header for the parser, a line feed would end the line, and '%' must be escaped so that
// unescapeKeyName does not take it for an escape.
std::string escapeKeyName(const std::string& name)
{
    std::string result;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '%' || c == ']' || isControl(c)) {
            result += '%';
            appendHex(result, c);
        } else {
            result += ch;
        }
    }
    return result;
}

// Inverse of readQuoted. A raw quote or line feed would end the text early, so these get short
// escapes; other controls become \x and two digits, such as \x01. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 text readable.
std::string quote(const std::string& text)
{
    std::string result = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': result += "\\\""; break;
        case '\\': result += "\\\\"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default:
            if (isControl(c)) {
                result += "\\x";
                appendHex(result, c);
            } else {
                result += ch;
            }
        }
    }
    result += '"';
    return result;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// The byte written as two hex digits at the position, or -1 when they are not there.
int hexByte(const std::string& text, std::size_t position)
{
    // Each position is checked against the size, so an escape cut off by the end of the text gives
    // -1 and no read past it.
    const int high = position < text.size() ? hexValue(text[position]) : -1;
    const int low = position + 1 < text.size() ? hexValue(text[position + 1]) : -1;
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Leaves the parser by exception. buildTree turns it into ERROR_BADDB, whereas a direct caller of
// parseRegistryText gets the message with the line number.
[[noreturn]] void malformed(std::size_t lineNumber, const std::string& reason)
{
    throw std::invalid_argument("registry text line " + std::to_string(lineNumber) + ": " + reason);
}

std::string unescapeKeyName(const std::string& text, std::size_t lineNumber)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        const int byte = hexByte(text, i + 1);
        if (byte < 0) {
            malformed(lineNumber, "bad %-escape in key name");
        }
        result += static_cast<char>(byte);
        // Skips the two digits, and the loop's own step skips the rest: in "a%5db" the index goes
        // from 1 to 3 and then to the 'b' at 4.
        i += 2;
    }
    return result;
}

/// Reads a quoted text starting at position (the opening quote); moves position past the closing one.
std::string readQuoted(const std::string& line, std::size_t& position, std::size_t lineNumber)
{
    if (position >= line.size() || line[position] != '"') {
        malformed(lineNumber, "expected '\"'");
    }
    std::string result;
    for (std::size_t i = position + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // Ends one past the first unescaped quote, so that the caller can check what follows.
            // On failure position is left unchanged.
            position = i + 1;
            return result;
        }
        if (c != '\\') {
            result += c;
            continue;
        }
        if (++i >= line.size()) {
            // A backslash at the very end has nothing to escape and leads to the unterminated
            // error below.
            break;
        }
        switch (line[i]) {
        case '"': result += '"'; break;
        case '\\': result += '\\'; break;
        case 'n': result += '\n'; break;
        case 'r': result += '\r'; break;
        case 't': result += '\t'; break;
        case 'x': {
            const int byte = hexByte(line, i + 1);
            if (byte < 0) {
                malformed(lineNumber, "bad \\x escape");
            }
            result += static_cast<char>(byte);
            i += 2;
            break;
        }
        default: malformed(lineNumber, std::string("unknown escape \\") + line[i]);
        }
    }
    malformed(lineNumber, "unterminated text");
}

// Refuses what strtoull would let pass: signs, leading blanks, trailing text and numbers above
// maximum. "0x1F" gives 31, while "-1", which strtoull would wrap round to a huge number, is
// malformed.
std::uint64_t parseNumber(const std::string& text, std::uint64_t maximum, std::size_t lineNumber)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
        malformed(lineNumber, "bad number '" + text + "'");
    }
    // Decimal, or hexadecimal after "0x"; a leading zero does not make the number octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Cutting the prefix can bring a sign or blank to the front again: "0x-1" leaves "-1", which
    // strtoull would accept.
    if (!std::isxdigit(static_cast<unsigned char>(digits[0]))) {
        malformed(lineNumber, "bad number '" + text + "'");
    }
    // On overflow strtoull returns a number that could also be a valid one, so errno tells them
    // apart and has to be cleared first. The test of *end catches a tail such as the x in "12x"
    // and letters in a decimal number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == nullptr || *end != '\0' || number > maximum) {
        malformed(lineNumber, "bad number '" + text + "'");
    }
    return number;
}

// Parses one line: "Port"=dword:0x50 gives a value named Port with the number 80. An @ instead of
// the quoted name means the default value, whose name is empty. The line must not be empty or
// start with blanks, which parseRegistryText ensures.
RegistryValue parseValueLine(const std::string& line, std::size_t lineNumber)
{
    RegistryValue value;
    std::size_t position = 0;
    if (line[0] == '@') {
        position = 1;
    } else {
        value.name = readQuoted(line, position, lineNumber);
    }
    if (position >= line.size() || line[position] != '=') {
        malformed(lineNumber, "expected '=' after the value name");
    }
    // The search starts after the '=', so a colon in the name does not count; the first colon ends
    // the type, so text data may hold colons of its own.
    const std::size_t colon = line.find(':', position + 1);
    if (colon == std::string::npos) {
        malformed(lineNumber, "expected '<type>:' after '='");
    }
    const std::string type = line.substr(position + 1, colon - position - 1);
    const std::string data = line.substr(colon + 1);
    if (type == "sz" || type == "expand_sz") {
        std::size_t at = colon + 1;
        value.type = type == "sz" ? RegistryValueType::String : RegistryValueType::ExpandString;
        value.text = readQuoted(line, at, lineNumber);
        // A blank after the closing quote is an error too, as parseRegistryText strips blanks from
        // the front of a value line and not from its end.
        if (at != line.size()) {
            malformed(lineNumber, "text after the closing quote");
        }
    } else if (type == "dword") {
        value.type = RegistryValueType::DWord;
        value.number = parseNumber(data, 0xffffffffULL, lineNumber);
    } else if (type == "qword") {
        value.type = RegistryValueType::QWord;
        value.number = parseNumber(data, ~0ULL, lineNumber);
    } else if (type == "binary") {
        value.type = RegistryValueType::Binary;
        // An even length lets the loop take whole pairs: 0aff gives the bytes 10 and 255. Empty
        // data is allowed and gives no bytes.
        if (data.size() % 2 != 0) {
            malformed(lineNumber, "odd number of hex digits");
        }
        for (std::size_t i = 0; i < data.size(); i += 2) {
            const int byte = hexByte(data, i);
            if (byte < 0) {
                malformed(lineNumber, "bad hex digit");
            }
            value.bytes.push_back(static_cast<std::uint8_t>(byte));
        }
    } else {
        malformed(lineNumber, "unknown value type '" + type + "'");
    }
    return value;
}

std::string formatValue(const RegistryValue& value)
{
    std::string line = value.name.empty() ? "@" : quote(value.name);
    line += '=';
    switch (value.type) {
    case RegistryValueType::String: line += "sz:" + quote(value.text); break;
    case RegistryValueType::ExpandString: line += "expand_sz:" + quote(value.text); break;
    // The mask keeps the number within what parseValueLine accepts for a dword: 4294967297 would
    // be written as 1.
    case RegistryValueType::DWord: line += "dword:" + std::to_string(value.number & 0xffffffffULL); break;
    case RegistryValueType::QWord: line += "qword:" + std::to_string(value.number); break;
    case RegistryValueType::Binary:
    // None has no type word of its own and is stored as binary, so it comes back as Binary after a
    // reload.
    case RegistryValueType::None:
        line += "binary:";
        for (const std::uint8_t byte : value.bytes) {
            appendHex(line, byte);
        }
        break;
    }
    return line;
}

/// Writes the key and everything below it, parents before children and siblings in their order,
/// walking with a list of its own rather than the call stack.
void formatTree(const std::string& keyText, const RegistryKeyNode& top, std::string& out)
{
    std::vector<std::pair<std::string, const RegistryKeyNode*>> pending{{keyText, &top}};
    while (!pending.empty()) {
        // The entry is moved out before pop_back destroys it, since text is still needed for the
        // paths of the children.
        auto [text, node] = std::move(pending.back());
        pending.pop_back();
        if (!out.empty()) {
            out += '\n';
        }
        out += '[' + text + ']';
        if (node->access) {
            out += std::string(" access=") + accessName(*node->access);
        }
        out += '\n';
        for (const auto& value : node->values) {
            out += formatValue(value) + '\n';
        }
        // Entries are taken from the end of the list, so children are pushed backwards: of A and
        // B, B goes in first, and A with everything below it is written before B.
        for (auto child = node->subKeys.rbegin(); child != node->subKeys.rend(); ++child) {
            pending.emplace_back(text + '\\' + escapeKeyName(child->name), &*child);
        }
    }
}

} // namespace

// ---- names and paths ----

const char* hiveName(RegistryHive hive) noexcept
{
    switch (hive) {
    case RegistryHive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegistryHive::CurrentUser: return "HKEY_CURRENT_USER";
    case RegistryHive::Users: return "HKEY_USERS";
    }
    return "";
}

// Takes long and short names in any case. hiveName knows just the long form, so a path read as
// hklm is written back as HKEY_LOCAL_MACHINE.
std::optional<RegistryHive> hiveFromName(const std::string& name)
{
    const std::string upper = Poco::UTF8::toUpper(name);
    if (upper == "HKEY_LOCAL_MACHINE" || upper == "HKLM") {
        return RegistryHive::LocalMachine;
    }
    if (upper == "HKEY_CURRENT_USER" || upper == "HKCU") {
        return RegistryHive::CurrentUser;
    }
    if (upper == "HKEY_USERS" || upper == "HKU") {
        return RegistryHive::Users;
    }
    return std::nullopt;
}

std::string RegistryPath::text() const
{
    return subKey.empty() ? std::string(hiveName(hive)) : std::string(hiveName(hive)) + '\\' + subKey;
}

// Joins without checking: a relative path with a backslash at either end leaves an empty
// component, which components refuses once the path is used.
RegistryPath RegistryPath::child(const std::string& relativePath) const
{
    if (relativePath.empty()) {
        return *this;
    }
    return RegistryPath{hive, subKey.empty() ? relativePath : subKey + '\\' + relativePath};
}

std::optional<RegistryPath> parseRegistryPath(const std::string& path)
{
    const std::size_t separator = path.find('\\');
    const auto hive = hiveFromName(path.substr(0, separator));
    if (!hive) {
        return std::nullopt;
    }
    std::string subKey = separator == std::string::npos ? std::string() : path.substr(separator + 1);
    const std::size_t first = subKey.find_first_not_of('\\');
    if (first == std::string::npos) {
        subKey.clear();
    } else {
        subKey = subKey.substr(first, subKey.find_last_not_of('\\') - first + 1);
    }
    return RegistryPath{*hive, subKey};
}

// ---- values ----

RegistryValue RegistryValue::string(std::string name, std::string text)
{
    // The factories fill just the data field that belongs to the type and leave the others at
    // their defaults. That matters to operator==, which compares all the fields whatever the type
    // is.
    RegistryValue value;
    value.name = std::move(name);
    value.type = RegistryValueType::String;
    value.text = std::move(text);
    return value;
}

RegistryValue RegistryValue::expandString(std::string name, std::string text)
{
    RegistryValue value = string(std::move(name), std::move(text));
    value.type = RegistryValueType::ExpandString;
    return value;
}

RegistryValue RegistryValue::dword(std::string name, std::uint32_t number)
{
    RegistryValue value;
    value.name = std::move(name);
    value.type = RegistryValueType::DWord;
    value.number = number;
    return value;
}

RegistryValue RegistryValue::qword(std::string name, std::uint64_t number)
{
    RegistryValue value;
    value.name = std::move(name);
    value.type = RegistryValueType::QWord;
    value.number = number;
    return value;
}

RegistryValue RegistryValue::binary(std::string name, std::vector<std::uint8_t> bytes)
{
    RegistryValue value;
    value.name = std::move(name);
    value.type = RegistryValueType::Binary;
    value.bytes = std::move(bytes);
    return value;
}

// Names are compared with their case here, unlike in lookups, so values named "Run" and "run" are
// unequal.
bool RegistryValue::operator==(const RegistryValue& other) const
{
    return name == other.name && type == other.type && text == other.text && number == other.number
        && bytes == other.bytes;
}

// These words are written after access= in section lines and read back by accessFromName. Changing
// one would make files that hold the old word fail to load.
const char* accessName(RegistryAccess access) noexcept
{
    switch (access) {
    case RegistryAccess::FullControl: return "full";
    case RegistryAccess::ReadOnly: return "read";
    case RegistryAccess::NoAccess: return "none";
    }
    return "";
}

std::optional<RegistryAccess> accessFromName(const std::string& name)
{
    for (const auto access : {RegistryAccess::FullControl, RegistryAccess::ReadOnly, RegistryAccess::NoAccess}) {
        if (name == accessName(access)) {
            return access;
        }
    }
    return std::nullopt;
}

// ---- nodes ----

RegistryKeyNode* RegistryKeyNode::findSubKey(const std::string& wanted)
{
    return findNamed(subKeys, wanted);
}

const RegistryKeyNode* RegistryKeyNode::findSubKey(const std::string& wanted) const
{
    // The cast lets both overloads share one search, which changes nothing; the result is const
    // again on return.
    return const_cast<RegistryKeyNode*>(this)->findSubKey(wanted);
}

// Finds the child, or creates it empty and without a right of its own at its sorted place.
// lower_bound needs the list in nameLess order, so children should be added through here.
// Insertion may move siblings in memory, so pointers to them must not be kept across a call.
RegistryKeyNode& RegistryKeyNode::subKey(const std::string& wanted)
{
    if (RegistryKeyNode* existing = findSubKey(wanted)) {
        return *existing;
    }
    const auto place = std::lower_bound(subKeys.begin(), subKeys.end(), wanted,
                                        [](const RegistryKeyNode& node, const std::string& key) {
                                            return nameLess(node.name, key);
                                        });
    return *subKeys.insert(place, RegistryKeyNode{wanted, std::nullopt, {}, {}});
}

RegistryValue* RegistryKeyNode::findValue(const std::string& wanted)
{
    return findNamed(values, wanted);
}

const RegistryValue* RegistryKeyNode::findValue(const std::string& wanted) const
{
    return const_cast<RegistryKeyNode*>(this)->findValue(wanted);
}

// An existing value is replaced where it stands and a new one goes to the end, so values keep
// their creation order, unlike the sorted sub keys.
void RegistryKeyNode::setValue(RegistryValue value)
{
    if (RegistryValue* existing = findValue(value.name)) {
        // The stored name keeps the case it was created with, as the system does.
        value.name = existing->name;
        *existing = std::move(value);
    } else {
        values.push_back(std::move(value));
    }
}

bool RegistryKeyNode::removeValue(const std::string& wanted)
{
    return removeNamed(values, wanted);
}

// The child goes with its whole subtree, and pointers to it or to later siblings are no longer
// valid.
bool RegistryKeyNode::removeSubKey(const std::string& wanted)
{
    return removeNamed(subKeys, wanted);
}

// ---- files ----

std::filesystem::path hiveFile(RegistryHive hive)
{
    const std::string fileName = std::string(hiveName(hive)) + ".reg";
    // A machine root takes precedence for all hives, the current user's included, so XDG_DATA_HOME
    // and HOME play no part then.
    if (const auto root = machineRoot()) {
        return *root / "registry" / fileName;
    }
    if (hive == RegistryHive::CurrentUser) {
        return dataHome() / "orv" / "registry" / fileName;
    }
    return std::filesystem::path("/var/lib/orv/registry") / fileName;
}

// A hive without a file loads as an empty root and succeeds; a file that cannot be read or parsed
// is an error.
ErrorCode registryLoadHive(RegistryHive hive, RegistryKeyNode& root)
{
    std::string text;
    bool missing = false;
    if (const ErrorCode error = readFile(hiveFile(hive), text, missing); error != ERROR_SUCCESS) {
        return error;
    }
    return buildTree(hive, missing ? std::string() : text, root);
}

// Runs change on a freshly loaded tree and writes the result. The order matters: the directory
// must exist before the lock file can be created in it, and the load must follow the lock, or an
// update by another process in between would be overwritten.
ErrorCode registryUpdateHive(RegistryHive hive, const std::function<ErrorCode(RegistryKeyNode& root)>& change)
{
    const std::filesystem::path path = hiveFile(hive);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return errorOf(error);
    }
    HiveLock lock(path);
    if (lock.error != ERROR_SUCCESS) {
        return lock.error;
    }
    RegistryKeyNode root;
    if (const ErrorCode loadError = registryLoadHive(hive, root); loadError != ERROR_SUCCESS) {
        return loadError;
    }
    // An error from change leaves the file as it was, however much of the tree was altered.
    // Success rewrites the file even if the tree is the same.
    if (const ErrorCode changeError = change(root); changeError != ERROR_SUCCESS) {
        return changeError;
    }
    return writeFileAtomically(path, formatRegistryTree(RegistryPath{hive, {}}, root), hiveFileMode(hive));
}

// ---- operations with rights ----

namespace {
/// Reads the hive and hands the key to read, once found and readable.
template <typename Read>
ErrorCode readKey(const RegistryPath& key, Read&& read)
{
    return readHive(key.hive, [&](const RegistryKeyNode& root) {
        const RegistryKeyNode* node = nullptr;
        if (const ErrorCode error = findKey(root, key, RegistryAccessNeeded::Read, node); error != ERROR_SUCCESS) {
            return error;
        }
        return read(*node);
    });
}

/// Updates the hive through change, given the key once found and writable.
template <typename Change>
ErrorCode updateKey(const RegistryPath& key, Change&& change)
{
    // The right is checked on the tree loaded under the lock, so no other updater can change it
    // between the check and the write.
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        RegistryKeyNode* node = nullptr;
        if (const ErrorCode error = findKey(root, key, RegistryAccessNeeded::Write, node); error != ERROR_SUCCESS) {
            return error;
        }
        return change(*node);
    });
}

/// The key's components and its node, whatever the rights; ERROR_FILE_NOT_FOUND when it is missing.
ErrorCode existingKey(RegistryKeyNode& root, const RegistryPath& key, std::vector<std::string>& path,
                      RegistryKeyNode*& node)
{
    if (const ErrorCode error = components(key, path); error != ERROR_SUCCESS) {
        return error;
    }
    RegistryAccess access = RegistryAccess::FullControl;
    node = walk(root, path, access);
    return node == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}
} // namespace

// Just a check that the key exists and grants the access; nothing stays open, and later calls look
// the key up again.
ErrorCode registryOpenKey(const RegistryPath& key, RegistryAccessNeeded access)
{
    return readHive(key.hive, [&](const RegistryKeyNode& root) {
        const RegistryKeyNode* node = nullptr;
        return findKey(root, key, access, node);
    });
}

// Needs the write right in both cases: on the key itself when it exists, otherwise on its deepest
// existing ancestor. The first look takes no lock, so the walk is repeated under the lock, where
// the key may have appeared or the rights may differ.
ErrorCode registryCreateKey(const RegistryPath& key, bool* created)
{
    if (created != nullptr) {
        *created = false;
    }
    std::vector<std::string> path;
    if (const ErrorCode error = components(key, path); error != ERROR_SUCCESS) {
        return error;
    }
    // An existing key is only opened: no file write unless something is created.
    bool exists = false;
    const ErrorCode openError = readHive(key.hive, [&](const RegistryKeyNode& root) {
        RegistryAccess access = RegistryAccess::FullControl;
        const RegistryKeyNode* node = walk(root, path, access);
        exists = node != nullptr;
        // Success here just lets the update below go ahead; exists tells this outcome from an
        // opened key.
        if (!exists) {
            return ERROR_SUCCESS;
        }
        return grants(access, RegistryAccessNeeded::Write) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    });
    if (openError != ERROR_SUCCESS || exists) {
        return openError;
    }
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        RegistryAccess access = RegistryAccess::FullControl;
        std::size_t existingDepth = 0;
        RegistryKeyNode* node = walk(root, path, access, &existingDepth);
        if (node == nullptr) {
            // Cuts the path to the part that exists. For A\B\C with just A present, existingDepth
            // is 1, this walk finds A, and the loop adds B and C. The right is checked before
            // anything is added, and the new keys inherit it.
            std::vector<std::string> parentPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(existingDepth));
            node = walk(root, parentPath, access);
            if (!grants(access, RegistryAccessNeeded::Write)) {
                return ERROR_ACCESS_DENIED;
            }
            for (std::size_t i = existingDepth; i < path.size(); ++i) {
                node = &node->subKey(path[i]);
            }
            if (created != nullptr) {
                *created = true;
            }
            return ERROR_SUCCESS;
        }
        // Created meanwhile by another process.
        return grants(access, RegistryAccessNeeded::Write) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    });
}

ErrorCode registryQueryValue(const RegistryPath& key, const std::string& name, RegistryValue& value)
{
    return readKey(key, [&](const RegistryKeyNode& node) {
        const RegistryValue* found = node.findValue(name);
        // A missing value gives the same code as a missing key, and the caller's value is left
        // untouched in both cases.
        if (found == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        value = *found;
        return ERROR_SUCCESS;
    });
}

// The key must already exist; unlike registrySeedValue, this does not create it.
ErrorCode registrySetValue(const RegistryPath& key, const RegistryValue& value)
{
    return updateKey(key, [&](RegistryKeyNode& node) {
        node.setValue(value);
        return ERROR_SUCCESS;
    });
}

ErrorCode registryDeleteValue(const RegistryPath& key, const std::string& name)
{
    return updateKey(key, [&](RegistryKeyNode& node) {
        // Reporting a missing value as an error also keeps registryUpdateHive from rewriting the
        // file for nothing.
        return node.removeValue(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

namespace {
ErrorCode deleteKey(const RegistryPath& key, bool tree)
{
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        std::vector<std::string> path;
        RegistryKeyNode* node = nullptr;
        if (const ErrorCode error = existingKey(root, key, path, node); error != ERROR_SUCCESS) {
            return error;
        }
        // The root has no parent it could be removed from, and without tree a key that has sub
        // keys is refused with the same code.
        if (path.empty() || (!tree && !node->subKeys.empty())) {
            return ERROR_ACCESS_DENIED;
        }
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        RegistryAccess parentAccess = RegistryAccess::FullControl;
        // This cannot give null, as existingKey has just found the child in the same tree. The
        // parent's right counts here as what the key inherits: a FullControl key below a ReadOnly
        // parent can be deleted.
        RegistryKeyNode* parent = walk(root, parentPath, parentAccess);
        if (!treeGrantsWrite(*node, parentAccess)) {
            return ERROR_ACCESS_DENIED;
        }
        // Destroys node and everything below it, so node must not be used after this.
        parent->removeSubKey(path.back());
        return ERROR_SUCCESS;
    });
}
} // namespace

// Rights are checked over the whole tree before the removal, so either all of it goes or none.
ErrorCode registryDeleteTree(const RegistryPath& key)
{
    return deleteKey(key, true);
}

ErrorCode registryDeleteKey(const RegistryPath& key)
{
    return deleteKey(key, false);
}

ErrorCode registryEnumSubKeys(const RegistryPath& key, std::vector<std::string>& names)
{
    return readKey(key, [&](const RegistryKeyNode& node) {
        // Cleared once the key is found and readable, so names keeps its old content on failure.
        // The new names come in the order subKey maintains.
        names.clear();
        for (const auto& child : node.subKeys) {
            names.push_back(child.name);
        }
        return ERROR_SUCCESS;
    });
}

ErrorCode registryEnumValues(const RegistryPath& key, std::vector<RegistryValue>& values)
{
    return readKey(key, [&](const RegistryKeyNode& node) {
        values = node.values;
        return ERROR_SUCCESS;
    });
}

// ---- seeding ----

namespace {
/// Updates the hive through change, given the key, created where missing, whatever the rights.
template <typename Change>
ErrorCode updateSeededKey(const RegistryPath& key, Change&& change)
{
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        std::vector<std::string> path;
        if (const ErrorCode error = components(key, path); error != ERROR_SUCCESS) {
            return error;
        }
        RegistryKeyNode* node = &root;
        for (const auto& component : path) {
            // Missing keys are created without a right of their own and existing ones keep theirs.
            // As no right is checked, seeding can fill a key that registrySetValue is denied.
            node = &node->subKey(component);
        }
        change(*node);
        return ERROR_SUCCESS;
    });
}
} // namespace

ErrorCode registrySeedKey(const RegistryPath& key, std::optional<RegistryAccess> access)
{
    // Assigned even when it is nullopt, which takes away the key's own right and lets the
    // inherited one apply again.
    return updateSeededKey(key, [&](RegistryKeyNode& node) { node.access = access; });
}

ErrorCode registrySeedValue(const RegistryPath& key, const RegistryValue& value)
{
    return updateSeededKey(key, [&](RegistryKeyNode& node) { node.setValue(value); });
}

// Removes one value, or the key with its tree when valueName is nullopt. An empty name is not the
// same as none: it stands for the default value.
ErrorCode registrySeedRemove(const RegistryPath& key, const std::optional<std::string>& valueName)
{
    return registryUpdateHive(key.hive, [&](RegistryKeyNode& root) {
        std::vector<std::string> path;
        RegistryKeyNode* node = nullptr;
        if (const ErrorCode error = existingKey(root, key, path, node); error != ERROR_SUCCESS) {
            return error;
        }
        if (valueName) {
            return node->removeValue(*valueName) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        }
        if (path.empty()) {
            // The root itself has to stay, so it is emptied and loses its own right while its name
            // is kept.
            root = RegistryKeyNode{root.name, std::nullopt, {}, {}};
            return ERROR_SUCCESS;
        }
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        RegistryAccess access = RegistryAccess::FullControl;
        walk(root, parentPath, access)->removeSubKey(path.back());
        return ERROR_SUCCESS;
    });
}

// ---- text ----

std::string formatRegistryTree(const RegistryPath& key, const RegistryKeyNode& node)
{
    // Components are escaped one by one, so the backslashes between them remain separators. The
    // node is written under this path, whatever name it carries itself.
    std::string keyText = hiveName(key.hive);
    for (const auto& component : splitComponents(key.subKey)) {
        keyText += '\\' + escapeKeyName(component);
    }
    std::string out;
    formatTree(keyText, node, out);
    return out;
}

// Collects sections in file order and does not merge repeated keys, which is left to buildTree. A
// value belongs to the last header above it. Blank lines and lines that start with ';' are
// skipped; a line that fits no form throws.
std::vector<RegistrySection> parseRegistryText(const std::string& text)
{
    std::vector<RegistrySection> sections;
    std::istringstream lines(text);
    std::string line;
    std::size_t lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        // getline leaves the CR of a CRLF ending in place, where it would count as text after a
        // closing quote.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';') {
            continue;
        }
        line = line.substr(first);
        if (line[0] == '[') {
            // The first ']' is the end of the header, since escapeKeyName writes one inside a name
            // as %5d.
            const std::size_t close = line.find(']');
            if (close == std::string::npos) {
                malformed(lineNumber, "missing ']'");
            }
            const std::string rawPath = line.substr(1, close - 1);
            std::string rest = line.substr(close + 1);
            // When rest is all blanks the first erase clears it, and in the second npos + 1 wraps
            // to 0, which is valid for the empty text.
            rest.erase(0, rest.find_first_not_of(" \t"));
            rest.erase(rest.find_last_not_of(" \t") + 1);
            RegistrySection section;
            std::vector<std::string> raw = splitComponents(rawPath);
            if (raw.empty()) {
                malformed(lineNumber, "empty key path");
            }
            const auto hive = hiveFromName(raw.front());
            if (!hive) {
                malformed(lineNumber, "unknown hive '" + raw.front() + "'");
            }
            section.key.hive = *hive;
            for (std::size_t i = 1; i < raw.size(); ++i) {
                const std::string name = unescapeKeyName(raw[i], lineNumber);
                // Names are unescaped after the split, so %5c can put a backslash into one. It is
                // refused, because in the joined subKey it would pass for a separator.
                if (name.empty() || name.find('\\') != std::string::npos) {
                    malformed(lineNumber, "bad key name");
                }
                section.key.subKey += (i > 1 ? "\\" : "") + name;
            }
            if (!rest.empty()) {
                if (rest.rfind("access=", 0) != 0) {
                    malformed(lineNumber, "unexpected text after the key: '" + rest + "'");
                }
                // Position 7 is just past "access=". The header [HKLM\A%5d\B] access=read gives
                // LocalMachine, the sub key A]\B and ReadOnly.
                section.access = accessFromName(rest.substr(7));
                if (!section.access) {
                    malformed(lineNumber, "unknown access '" + rest.substr(7) + "'");
                }
            }
            sections.push_back(std::move(section));
        } else if (line[0] == '"' || line[0] == '@') {
            if (sections.empty()) {
                malformed(lineNumber, "value before any key");
            }
            sections.back().values.push_back(parseValueLine(line, lineNumber));
        } else {
            malformed(lineNumber, "expected '[', '\"', '@' or ';'");
        }
    }
    return sections;
}

} // namespace oslayer
