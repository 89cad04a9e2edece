#include "oslayer/files/VersionResource.h"

#include "oslayer/WinError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer {
namespace {

// Limits that no sane program file reaches; beyond them the file is treated as malformed rather
// than read into memory.
constexpr std::uint32_t maxSections = 96;
constexpr std::uint32_t maxResourceSectionBytes = 64u * 1024 * 1024;
constexpr std::uint32_t maxVersionBlockBytes = 0xFFFF; // the root's length field is 16 bits
constexpr std::uint16_t resourceTypeVersion = 16;
constexpr std::uint32_t subdirectoryFlag = 0x80000000u;

/// A failure of the reader: the error number for the last error.
struct ReadFailure {
    ErrorCode code;
};

/// A read-only file opened for positioned, bounds-checked reads.
class PeFile {
public:
    explicit PeFile(const std::string& path)
    {
        // Non-blocking, so that a pipe given as the program is refused instead of waited on.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) {
            throw ReadFailure{openFailureCode(errno, path)};
        }
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            throw ReadFailure{fromErrno(errno)};
        }
        if (S_ISDIR(info.st_mode)) {
            throw ReadFailure{ERROR_ACCESS_DENIED};
        }
        if (!S_ISREG(info.st_mode)) {
            throw ReadFailure{ERROR_BAD_EXE_FORMAT};
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~PeFile() { ::close(fd_); }
    PeFile(const PeFile&) = delete;
    PeFile& operator=(const PeFile&) = delete;

    std::uint64_t size() const { return size_; }

    /// Exactly `length` bytes at `offset`, or the given failure when the file does not hold them.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t length, ErrorCode shortReadCode) const
    {
        if (offset > size_ || length > size_ - offset) {
            throw ReadFailure{shortReadCode};
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got =
                ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                throw ReadFailure{got < 0 ? fromErrno(errno) : shortReadCode};
            }
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }

private:
    static ErrorCode openFailureCode(int error, const std::string& path)
    {
        if (error != ENOENT) {
            return fromErrno(error);
        }
        // Windows tells a missing file from a missing folder.
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        struct stat parent {};
        const std::string folder = path.substr(0, slash);
        return ::stat(folder.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                               : ERROR_PATH_NOT_FOUND;
    }

    int fd_ = -1;
    std::uint64_t size_ = 0;
};

/// Little-endian reads that fail instead of reading past the end of the bytes.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size, ErrorCode failure) : data_(data), size_(size), failure_(failure)
    {
    }

    std::size_t size() const { return size_; }

    std::uint16_t u16(std::size_t offset) const
    {
        check(offset, 2);
        return static_cast<std::uint16_t>(data_[offset] | (data_[offset + 1] << 8));
    }
    std::uint32_t u32(std::size_t offset) const
    {
        check(offset, 4);
        return static_cast<std::uint32_t>(data_[offset]) | (static_cast<std::uint32_t>(data_[offset + 1]) << 8)
               | (static_cast<std::uint32_t>(data_[offset + 2]) << 16)
               | (static_cast<std::uint32_t>(data_[offset + 3]) << 24);
    }
    void check(std::size_t offset, std::size_t length) const
    {
        if (offset > size_ || length > size_ - offset) {
            throw ReadFailure{failure_};
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    ErrorCode failure_;
};

struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

/// The section whose file data holds [rva, rva + length), as a file offset.
std::optional<std::uint64_t> fileOffsetOf(const std::vector<Section>& sections, std::uint32_t rva, std::uint32_t length)
{
    for (const Section& section : sections) {
        const std::uint64_t start = section.virtualAddress;
        const std::uint64_t end = start + section.rawSize;
        if (rva >= start && static_cast<std::uint64_t>(rva) + length <= end) {
            return static_cast<std::uint64_t>(section.rawOffset) + (rva - start);
        }
    }
    return std::nullopt;
}

/// The first subdirectory or data entry of a resource directory: the entry with the wanted id,
/// or the first entry of all when no id is wanted. Answers its OffsetToData field.
std::optional<std::uint32_t> findResourceEntry(const Bytes& resources, std::uint32_t directoryOffset,
                                               std::optional<std::uint16_t> wantedId)
{
    const std::uint32_t named = resources.u16(directoryOffset + 12);
    const std::uint32_t ids = resources.u16(directoryOffset + 14);
    const std::uint64_t entries = static_cast<std::uint64_t>(named) + ids;
    // The entry table must lie inside the section; checked once so that a hostile count cannot
    // make the loop run long.
    resources.check(directoryOffset + 16, static_cast<std::size_t>(entries * 8));
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::size_t entry = directoryOffset + 16 + static_cast<std::size_t>(i) * 8;
        const std::uint32_t name = resources.u32(entry);
        const std::uint32_t offset = resources.u32(entry + 4);
        if (!wantedId) {
            return offset;
        }
        if (i >= named && (name & subdirectoryFlag) == 0 && name == *wantedId) {
            return offset;
        }
    }
    return std::nullopt;
}

std::uint32_t subdirectoryOffset(std::uint32_t offsetToData, std::size_t resourceSize)
{
    if ((offsetToData & subdirectoryFlag) == 0) {
        throw ReadFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    }
    const std::uint32_t offset = offsetToData & ~subdirectoryFlag;
    if (offset >= resourceSize) {
        throw ReadFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    }
    return offset;
}

/// Where the image's headers put the section table and the resource directory.
struct ImageLayout {
    std::uint64_t sectionTableOffset;
    std::uint32_t sectionCount;
    std::uint32_t resourceRva;
    std::uint32_t resourceSize;
};

/// The DOS header's and the PE headers' fields that lead to the resource directory.
ImageLayout readImageLayout(const PeFile& file)
{
    const std::vector<std::uint8_t> dosBytes = file.read(0, 64, ERROR_BAD_EXE_FORMAT);
    const Bytes dos(dosBytes.data(), dosBytes.size(), ERROR_BAD_EXE_FORMAT);
    if (dos.u16(0) != 0x5A4D) { // "MZ"
        throw ReadFailure{ERROR_BAD_EXE_FORMAT};
    }
    const std::uint32_t peOffset = dos.u32(0x3C);

    const std::vector<std::uint8_t> coffBytes = file.read(peOffset, 24, ERROR_BAD_EXE_FORMAT);
    const Bytes coff(coffBytes.data(), coffBytes.size(), ERROR_BAD_EXE_FORMAT);
    if (coff.u32(0) != 0x00004550) { // "PE\0\0"
        throw ReadFailure{ERROR_BAD_EXE_FORMAT};
    }
    const std::uint32_t sectionCount = coff.u16(4 + 2);
    const std::uint32_t optionalHeaderSize = coff.u16(4 + 16);
    if (sectionCount > maxSections) {
        throw ReadFailure{ERROR_BAD_EXE_FORMAT};
    }

    const std::uint64_t optionalOffset = static_cast<std::uint64_t>(peOffset) + 24;
    const std::vector<std::uint8_t> optionalBytes = file.read(optionalOffset, optionalHeaderSize, ERROR_BAD_EXE_FORMAT);
    const Bytes optional(optionalBytes.data(), optionalBytes.size(), ERROR_BAD_EXE_FORMAT);
    const std::uint16_t magic = optional.u16(0);
    std::size_t directoryCountOffset = 0;
    if (magic == 0x10B) {
        directoryCountOffset = 92;
    } else if (magic == 0x20B) {
        directoryCountOffset = 108;
    } else {
        throw ReadFailure{ERROR_BAD_EXE_FORMAT};
    }
    const std::uint32_t directoryCount = optional.u32(directoryCountOffset);
    constexpr std::uint32_t resourceDirectoryIndex = 2;
    if (directoryCount <= resourceDirectoryIndex) {
        throw ReadFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    }
    const std::size_t resourceEntry = directoryCountOffset + 4 + resourceDirectoryIndex * 8;
    const std::uint32_t resourceRva = optional.u32(resourceEntry);
    const std::uint32_t resourceSize = optional.u32(resourceEntry + 4);
    if (resourceRva == 0 || resourceSize == 0) {
        throw ReadFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    }
    return {optionalOffset + optionalHeaderSize, sectionCount, resourceRva, resourceSize};
}

std::vector<Section> readSectionTable(const PeFile& file, const ImageLayout& layout)
{
    const std::vector<std::uint8_t> sectionBytes = file.read(
        layout.sectionTableOffset, static_cast<std::uint64_t>(layout.sectionCount) * 40, ERROR_BAD_EXE_FORMAT);
    const Bytes sectionTable(sectionBytes.data(), sectionBytes.size(), ERROR_BAD_EXE_FORMAT);
    std::vector<Section> sections;
    for (std::uint32_t i = 0; i < layout.sectionCount; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * 40;
        const std::uint32_t virtualSize = sectionTable.u32(at + 8);
        const std::uint32_t rawSize = sectionTable.u32(at + 16);
        // File data beyond the section's virtual size is padding, never part of the image.
        sections.push_back({sectionTable.u32(at + 12), virtualSize,
                            virtualSize != 0 ? std::min(rawSize, virtualSize) : rawSize, sectionTable.u32(at + 20)});
    }
    return sections;
}

/// The resource directory tree's bytes.
std::vector<std::uint8_t> readResourceTree(const PeFile& file, const std::vector<Section>& sections,
                                           const ImageLayout& layout)
{
    const std::uint32_t resourceRva = layout.resourceRva;
    // The resource directory tree lies in the section that holds the resource directory; only
    // that section's bytes (up to the directory's declared end) are read.
    const Section* home = nullptr;
    for (const Section& section : sections) {
        if (resourceRva >= section.virtualAddress
            && static_cast<std::uint64_t>(resourceRva)
                   < static_cast<std::uint64_t>(section.virtualAddress) + section.rawSize) {
            home = &section;
            break;
        }
    }
    if (home == nullptr) {
        throw ReadFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    }
    const std::uint64_t available = static_cast<std::uint64_t>(home->virtualAddress) + home->rawSize - resourceRva;
    const std::uint64_t treeSize = std::min<std::uint64_t>({available, layout.resourceSize, maxResourceSectionBytes});
    return file.read(static_cast<std::uint64_t>(home->rawOffset) + (resourceRva - home->virtualAddress), treeSize,
                     ERROR_RESOURCE_DATA_NOT_FOUND);
}

/// The offset in the tree of the version resource's data entry.
std::uint32_t versionDataEntry(const Bytes& tree)
{
    // Three fixed levels: type, name, language. The depth is fixed, so a directory that points at
    // itself cannot make the walk loop.
    const auto typeEntry = findResourceEntry(tree, 0, resourceTypeVersion);
    if (!typeEntry) {
        throw ReadFailure{ERROR_RESOURCE_TYPE_NOT_FOUND};
    }
    const auto nameEntry = findResourceEntry(tree, subdirectoryOffset(*typeEntry, tree.size()), std::nullopt);
    if (!nameEntry) {
        throw ReadFailure{ERROR_RESOURCE_NAME_NOT_FOUND};
    }
    const auto languageEntry = findResourceEntry(tree, subdirectoryOffset(*nameEntry, tree.size()), std::nullopt);
    if (!languageEntry) {
        throw ReadFailure{ERROR_RESOURCE_LANG_NOT_FOUND};
    }
    if ((*languageEntry & subdirectoryFlag) != 0) {
        throw ReadFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    }
    return *languageEntry;
}

/// The version block that the data entry at `dataEntry` of the tree describes, cut to its root
/// node's length.
std::vector<std::uint8_t> readVersionData(const PeFile& file, const std::vector<Section>& sections, const Bytes& tree,
                                          std::uint32_t dataEntry)
{
    const std::uint32_t dataRva = tree.u32(dataEntry);
    const std::uint32_t dataSize = tree.u32(dataEntry + 4);
    if (dataSize == 0 || dataSize > maxVersionBlockBytes) {
        throw ReadFailure{ERROR_INVALID_DATA};
    }
    const auto dataOffset = fileOffsetOf(sections, dataRva, dataSize);
    if (!dataOffset) {
        throw ReadFailure{ERROR_RESOURCE_DATA_NOT_FOUND};
    }
    std::vector<std::uint8_t> block = file.read(*dataOffset, dataSize, ERROR_RESOURCE_DATA_NOT_FOUND);

    // The block must at least be a version node: its length, value length and type.
    const Bytes root(block.data(), block.size(), ERROR_INVALID_DATA);
    const std::uint16_t rootLength = root.u16(0);
    if (rootLength < 6) {
        throw ReadFailure{ERROR_INVALID_DATA};
    }
    if (rootLength < block.size()) {
        block.resize(rootLength);
    }
    return block;
}

/// The raw version block of the program file.
std::vector<std::uint8_t> readVersionBlock(const std::string& path)
{
    const PeFile file(path);
    const ImageLayout layout = readImageLayout(file);
    const std::vector<Section> sections = readSectionTable(file, layout);
    const std::vector<std::uint8_t> treeBytes = readResourceTree(file, sections, layout);
    const Bytes tree(treeBytes.data(), treeBytes.size(), ERROR_RESOURCE_DATA_NOT_FOUND);
    return readVersionData(file, sections, tree, versionDataEntry(tree));
}

/// One node of a version block: wLength, wValueLength, wType, zero-terminated UTF-16 key, padding,
/// value, padding, children. All positions are relative to the block start.
struct Node {
    std::size_t start;
    std::size_t end; // start + wLength, clamped by the caller to the parent's end
    std::uint16_t valueLength;
    std::uint16_t type;
    std::u16string key;
    std::size_t valueStart;
    std::size_t valueBytes;
    std::size_t childrenStart;
};

std::size_t align4(std::size_t offset)
{
    return (offset + 3) & ~static_cast<std::size_t>(3);
}

std::optional<Node> parseNode(const std::uint8_t* block, std::size_t start, std::size_t limit)
{
    if (start > limit || limit - start < 6) {
        return std::nullopt;
    }
    auto u16 = [block](std::size_t at) { return static_cast<std::uint16_t>(block[at] | (block[at + 1] << 8)); };
    Node node{};
    node.start = start;
    const std::uint16_t length = u16(start);
    if (length < 6) {
        return std::nullopt;
    }
    // Writers disagree on whether a last child's padding counts; a node never reaches past its parent.
    node.end = start + std::min<std::size_t>(length, limit - start);
    node.valueLength = u16(start + 2);
    node.type = u16(start + 4);
    std::size_t at = start + 6;
    while (true) {
        if (at + 2 > node.end) {
            return std::nullopt; // unterminated key
        }
        const char16_t c = u16(at);
        at += 2;
        if (c == 0) {
            break;
        }
        node.key.push_back(c);
    }
    node.valueStart = std::min(align4(at), node.end);
    // Text values count characters, binary ones bytes; a value longer than its node is cut short.
    const std::size_t declared =
        node.type == VERSION_VALUE_TEXT ? static_cast<std::size_t>(node.valueLength) * 2 : node.valueLength;
    node.valueBytes = std::min(declared, node.end - node.valueStart);
    node.childrenStart = std::min(align4(node.valueStart + node.valueBytes), node.end);
    return node;
}

char16_t asciiLower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

bool sameKey(const std::u16string& left, const std::u16string& right)
{
    return left.size() == right.size()
           && std::equal(left.begin(), left.end(), right.begin(),
                         [](char16_t a, char16_t b) { return asciiLower(a) == asciiLower(b); });
}

} // namespace

std::uint32_t getFileVersionInfoSize(const std::string& path, std::uint32_t* handle) noexcept
{
    if (handle != nullptr) {
        *handle = 0;
    }
    try {
        const std::vector<std::uint8_t> block = readVersionBlock(path);
        setLastError(ERROR_SUCCESS);
        return static_cast<std::uint32_t>(block.size());
    } catch (const ReadFailure& failure) {
        setLastError(failure.code);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return 0;
}

bool getFileVersionInfo(const std::string& path, std::uint32_t, std::uint32_t size, void* data) noexcept
{
    if (data == nullptr || size < 6) {
        setLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    try {
        const std::vector<std::uint8_t> block = readVersionBlock(path);
        const std::size_t copied = std::min<std::size_t>(size, block.size());
        auto* out = static_cast<std::uint8_t*>(data);
        std::memcpy(out, block.data(), copied);
        const std::size_t rootLength = static_cast<std::size_t>(out[0] | (out[1] << 8));
        if (rootLength > copied) {
            out[0] = static_cast<std::uint8_t>(copied & 0xFF);
            out[1] = static_cast<std::uint8_t>((copied >> 8) & 0xFF);
        }
        setLastError(ERROR_SUCCESS);
        return true;
    } catch (const ReadFailure& failure) {
        setLastError(failure.code);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return false;
}

bool verQueryValue(const void* block, const std::u16string& subBlock, const void** buffer, std::uint32_t* length,
                   std::uint16_t* type) noexcept
{
    if (block == nullptr || buffer == nullptr || length == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(block);
        const std::size_t blockLength = static_cast<std::size_t>(bytes[0] | (bytes[1] << 8));
        std::optional<Node> current = parseNode(bytes, 0, blockLength);
        if (!current) {
            setLastError(ERROR_INVALID_DATA);
            return false;
        }
        std::size_t position = 0;
        while (position < subBlock.size()) {
            if (subBlock[position] == u'\\') {
                ++position;
                continue;
            }
            const std::size_t next = subBlock.find(u'\\', position);
            const std::u16string name =
                subBlock.substr(position, next == std::u16string::npos ? std::u16string::npos : next - position);
            position = next == std::u16string::npos ? subBlock.size() : next;

            std::optional<Node> found;
            std::size_t child = current->childrenStart;
            while (child < current->end) {
                const std::optional<Node> node = parseNode(bytes, child, current->end);
                if (!node) {
                    break; // the rest of this level is malformed: treat it as absent
                }
                if (sameKey(node->key, name)) {
                    found = node;
                    break;
                }
                child = align4(node->end);
            }
            if (!found) {
                setLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
                return false;
            }
            current = found;
        }
        *buffer = bytes + current->valueStart;
        *length = static_cast<std::uint32_t>(current->type == VERSION_VALUE_TEXT ? current->valueBytes / 2
                                                                                 : current->valueBytes);
        if (type != nullptr) {
            *type = current->type;
        }
        setLastError(ERROR_SUCCESS);
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

} // namespace oslayer
