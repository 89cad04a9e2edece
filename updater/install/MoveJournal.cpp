#include "updater/install/MoveJournal.h"

#include "foundation/files/DurableFile.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/json/Json.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"
#include "updater/install/SharingRetry.h"

#include <Poco/Checksum.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>

namespace orv::updater_components {

namespace {

using holvex::error_handling::TracedError;
using Poco::JSON::Array;
using Poco::JSON::Object;

/// A journal holds a few paths per file; anything much larger is no journal of ours.
constexpr std::uintmax_t maximumJournalSize = 256u * 1024 * 1024;

constexpr const char* replacedKey = "replaced";
constexpr const char* backupKey = "backup";
constexpr const char* readOnlyKey = "readOnly";
constexpr const char* addedKey = "added";
constexpr const char* createdKey = "created";
constexpr const char* commitKey = "commit";

std::uint32_t checksumOf(const std::string& bytes)
{
    Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
    checksum.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return checksum.checksum();
}

Array texts(const std::vector<std::string>& values)
{
    Array array;
    for (const std::string& value : values) {
        array.add(value);
    }
    return array;
}

std::vector<std::string> textsOf(const Object& object, const std::string& key)
{
    std::vector<std::string> values;
    const Array::Ptr array = object.getArray(key);
    if (!array) {
        throw std::runtime_error("no " + key);
    }
    for (std::size_t index = 0; index < array->size(); ++index) {
        values.push_back(array->get(static_cast<unsigned>(index)).extract<std::string>());
    }
    return values;
}

Object componentObject(const RecordedComponent& component)
{
    Object object;
    object.set("id", component.id);
    object.set("installPath", component.installPath);
    object.set("version", component.version);
    object.set("channel", component.channel);
    object.set("files", texts(component.files));
    Array links;
    for (const auto& [source, target] : component.links) {
        Object link;
        link.set("source", source);
        link.set("target", target);
        links.add(link);
    }
    object.set("links", links);
    object.set("previousFiles", texts(component.previousFiles));
    object.set("previousLinks", texts(component.previousLinks));
    object.set("changed", component.changed);
    return object;
}

RecordedComponent componentOf(const Object& object)
{
    RecordedComponent component;
    component.id = object.getValue<std::string>("id");
    component.installPath = object.getValue<std::string>("installPath");
    component.version = object.getValue<std::string>("version");
    component.channel = object.getValue<std::string>("channel");
    component.files = textsOf(object, "files");
    const Array::Ptr links = object.getArray("links");
    if (!links) {
        throw std::runtime_error("no links");
    }
    for (std::size_t index = 0; index < links->size(); ++index) {
        const Object::Ptr link = links->getObject(static_cast<unsigned>(index));
        if (!link) {
            throw std::runtime_error("a link is no object");
        }
        component.links[link->getValue<std::string>("source")] = link->getValue<std::string>("target");
    }
    component.previousFiles = textsOf(object, "previousFiles");
    component.previousLinks = textsOf(object, "previousLinks");
    component.changed = object.getValue<bool>("changed");
    return component;
}

std::string nonEmptyPath(const Object& object, const char* key)
{
    std::string path = object.getValue<std::string>(key);
    if (path.empty()) {
        throw std::runtime_error("empty path");
    }
    return path;
}

void applyRecord(const Object& object, MoveJournalContent& content)
{
    if (content.phase == MovePhase::Committing) {
        // The commit is the journal's last word: nothing is moved after it.
        throw std::runtime_error("a record follows the commit");
    }
    if (object.has(replacedKey)) {
        Replacement replacement{nonEmptyPath(object, replacedKey), {}};
        // Records of the earlier form name no backup: it was the ".old" name.
        replacement.backup = object.has(backupKey) ? nonEmptyPath(object, backupKey) : replacement.path + ".old";
        replacement.readOnly = object.has(readOnlyKey) && object.getValue<bool>(readOnlyKey);
        content.replacedFiles.push_back(std::move(replacement));
    } else if (object.has(addedKey)) {
        content.addedFiles.push_back(nonEmptyPath(object, addedKey));
    } else if (object.has(createdKey)) {
        content.createdFolders.push_back(nonEmptyPath(object, createdKey));
    } else if (object.has(commitKey)) {
        const Array::Ptr components = object.getArray(commitKey);
        if (!components) {
            throw std::runtime_error("the commit lists no components");
        }
        UpdateRecord record;
        for (std::size_t index = 0; index < components->size(); ++index) {
            const Object::Ptr component = components->getObject(static_cast<unsigned>(index));
            if (!component) {
                throw std::runtime_error("a component is no object");
            }
            record.push_back(componentOf(*component));
        }
        content.phase = MovePhase::Committing;
        content.record = std::move(record);
    } else {
        throw std::runtime_error("unknown record");
    }
}

/// The journal of the earlier form: one JSON object, rewritten as a whole.
MoveJournalContent readWholeJson(const std::string& bytes)
{
    Poco::JSON::Parser parser;
    const auto root = parser.parse(bytes).extract<Object::Ptr>();
    MoveJournalContent content;
    const std::string phase = root->getValue<std::string>("phase");
    if (phase == "moving") {
        content.phase = MovePhase::Moving;
    } else if (phase == "committing") {
        content.phase = MovePhase::Committing;
    } else {
        throw std::runtime_error("unknown phase " + phase);
    }
    for (std::string& path : textsOf(*root, "replacedFiles")) {
        if (path.empty()) {
            throw std::runtime_error("empty path");
        }
        content.replacedFiles.push_back({path, path + ".old"});
    }
    return content;
}

/// Records: "<payload length> <CRC-32 of the payload, 8 hex digits> <payload>\n".
MoveJournalContent readRecords(const std::string& bytes, const std::string& path)
{
    MoveJournalContent content;
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t lengthEnd = bytes.find(' ', position);
        const bool headerWhole = lengthEnd != std::string::npos && lengthEnd > position &&
                                 lengthEnd - position <= 10 && lengthEnd + 10 <= bytes.size();
        std::uint64_t length = 0;
        bool headerValid = headerWhole;
        for (std::size_t index = position; headerValid && index < lengthEnd; ++index) {
            headerValid = bytes[index] >= '0' && bytes[index] <= '9';
            length = length * 10 + static_cast<unsigned>(bytes[index] - '0');
        }
        const std::size_t payloadStart = lengthEnd + 10;
        const bool whole = headerValid && bytes[payloadStart - 1] == ' ' && length <= bytes.size() &&
                           payloadStart + length < bytes.size();
        if (!whole) {
            // Only the last record can be cut short. A payload holds no line break, so one followed
            // by more bytes ends this record: its header is damaged, and the records after it count.
            const std::size_t lineEnd = bytes.find('\n', position);
            if (lineEnd != std::string::npos && lineEnd + 1 < bytes.size()) {
                throw std::runtime_error("a record before the last one is damaged");
            }
            // A crash cut the last record short: what it announced never happened.
            holvex::logging::logWarning("Ignoring the torn last record of the move journal '{}'.", path);
            break;
        }
        const std::string payload = bytes.substr(payloadStart, length);
        const std::string stated = bytes.substr(lengthEnd + 1, 8);
        const bool intact = bytes[payloadStart + length] == '\n' &&
                            fmt::format("{:08x}", checksumOf(payload)) == stated;
        const std::size_t next = payloadStart + length + 1;
        if (!intact) {
            if (next >= bytes.size()) {
                holvex::logging::logWarning("Ignoring the torn last record of the move journal '{}'.", path);
                break;
            }
            throw std::runtime_error("a record before the last one is damaged");
        }
        Poco::JSON::Parser parser;
        applyRecord(*parser.parse(payload).extract<Object::Ptr>(), content);
        position = next;
    }
    return content;
}

} // namespace

MoveJournal::MoveJournal(const std::string& installFolder, const std::string& componentId)
    : path_(holvex::file_system::appendPath(installFolder, componentId + ".move-journal")),
      kept_(std::make_shared<Kept>())
{
}

bool MoveJournal::exists() const
{
    // A journal that cannot be looked at may still be there: taking it for gone would let a run
    // skip its undo or its finish, or start a move beside it.
    if (oslayer::getFileAttributes(path_) != oslayer::INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    return !holvex::file_system::isMissingEntry(oslayer::getLastError());
}

MoveJournalContent MoveJournal::read() const
{
    // Only a file of ours is read: a link is not followed, and the reader opens nothing that could
    // block (a pipe or a device in its place).
    const std::uint32_t attributes = oslayer::getFileAttributes(path_);
    const holvex::fundamentals::Optional<std::string> text =
        attributes == oslayer::INVALID_FILE_ATTRIBUTES || (attributes & oslayer::FILE_ATTRIBUTE_REPARSE_POINT) != 0
            ? holvex::fundamentals::Optional<std::string>()
            : holvex::file_system::readFile(path_, maximumJournalSize);
    if (!text) {
        throw TracedError(fmt::format("The move journal '{}' cannot be read.", path_));
    }
    const std::string& bytes = *text;
    try {
        if (!bytes.empty() && bytes.front() == '{') {
            return readWholeJson(bytes);
        }
        return readRecords(bytes, path_);
    } catch (const Poco::Exception& exception) {
        throw TracedError(fmt::format("The move journal '{}' is damaged. {}", path_, exception.displayText()));
    } catch (const std::exception& exception) {
        throw TracedError(fmt::format("The move journal '{}' is damaged. {}", path_, exception.what()));
    }
}

void MoveJournal::appendReplaced(const Replacement& replacement) const
{
    Object object;
    object.set(replacedKey, replacement.path);
    object.set(backupKey, replacement.backup);
    if (replacement.readOnly) {
        object.set(readOnlyKey, true);
    }
    appendOrThrow(holvex::json::stringify(object));
}

void MoveJournal::appendAdded(const std::string& path) const
{
    Object object;
    object.set(addedKey, path);
    appendOrThrow(holvex::json::stringify(object));
}

void MoveJournal::appendCreatedFolder(const std::string& folder) const
{
    Object object;
    object.set(createdKey, folder);
    appendOrThrow(holvex::json::stringify(object));
}

AppendOutcome MoveJournal::appendCommit(const UpdateRecord& record) const
{
    Array components;
    for (const RecordedComponent& component : record) {
        components.add(componentObject(component));
    }
    Object object;
    object.set(commitKey, components);
    const AppendOutcome outcome = append(holvex::json::stringify(object));
    if (outcome != AppendOutcome::Written) {
        holvex::logging::logError("The move journal '{}' cannot be written.", path_);
    }
    return outcome;
}

void MoveJournal::appendOrThrow(const std::string& payload) const
{
    if (append(payload) != AppendOutcome::Written) {
        throw TracedError(fmt::format("The move journal '{}' cannot be written.", path_));
    }
}

/// The journal's handle between records, while it is kept open.
struct MoveJournal::Kept {
    bool wanted = false;
    oslayer::Handle handle = oslayer::INVALID_HANDLE_VALUE;

    Kept() = default;
    ~Kept() { close(); }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    void close() noexcept
    {
        if (handle != oslayer::INVALID_HANDLE_VALUE) {
            oslayer::closeHandle(handle);
            handle = oslayer::INVALID_HANDLE_VALUE;
        }
    }
};

std::shared_ptr<void> MoveJournal::keepOpen() const
{
    kept_->wanted = true;
    return std::shared_ptr<void>(nullptr, [kept = kept_](void*) {
        kept->wanted = false;
        kept->close();
    });
}

void MoveJournal::closeKept() const noexcept
{
    kept_->wanted = false;
    kept_->close();
}

namespace {

/// Opens the journal for appending, made if missing (`created`), its new name on the disk.
oslayer::Handle openForAppending(const std::string& path, bool& created)
{
    // A link in the journal's place is refused, never written through. A program holding the
    // journal in a way that refuses writing is waited for.
    oslayer::Handle journal = oslayer::INVALID_HANDLE_VALUE;
    retryWhileShared(path, [&] {
        journal = oslayer::createFile(path, oslayer::GENERIC_WRITE, oslayer::FILE_SHARE_READ, oslayer::OPEN_ALWAYS,
                                      oslayer::FILE_FLAG_OPEN_REPARSE_POINT);
        return journal != oslayer::INVALID_HANDLE_VALUE;
    });
    if (journal == oslayer::INVALID_HANDLE_VALUE) {
        return journal;
    }
    // A new journal's name is on the disk before any record in it counts.
    created = oslayer::getLastError() != oslayer::ERROR_ALREADY_EXISTS;
    if (created && !holvex::file_system::flushFolder(std::filesystem::path(path).parent_path().string())) {
        oslayer::closeHandle(journal);
        return oslayer::INVALID_HANDLE_VALUE;
    }
    return journal;
}

/// Appends the record at the journal's end, on the disk when Written. A write that fails leaves
/// the journal cut back to where it ended, on the disk, when that can be done (NotWritten).
AppendOutcome appendRecord(oslayer::Handle journal, const std::string& record)
{
    std::int64_t end = 0;
    if (!oslayer::setFilePointerEx(journal, 0, &end, oslayer::FILE_END)) {
        return AppendOutcome::NotWritten;
    }
    // One flush puts the record and the journal's new size on the disk.
    std::uint32_t written = 0;
    if (oslayer::writeFile(journal, record.data(), static_cast<std::uint32_t>(record.size()), &written) &&
        oslayer::flushFileBuffers(journal)) {
        return AppendOutcome::Written;
    }
    // A failed write tells nothing of what reached the file: one written through whose flush
    // failed counts no byte, yet its bytes may be there, or may be lost at a power cut. Only a
    // journal cut back to where it ended, and on the disk so, is known not to hold the record.
    const bool cutBack = oslayer::setFilePointerEx(journal, end, nullptr, oslayer::FILE_BEGIN) &&
                         oslayer::setEndOfFile(journal) && oslayer::flushFileBuffers(journal);
    return cutBack ? AppendOutcome::NotWritten : AppendOutcome::Unknown;
}

} // namespace

AppendOutcome MoveJournal::append(const std::string& payload) const noexcept
{
    try {
        // A record the reader would refuse (a path whose bytes are no UTF-8) would leave the journal
        // damaged for every later run: it is not written, and the step it announces is not taken.
        // What the serializer wrote from ASCII alone always reads back, so only other records are
        // parsed here (a move writes one record a file).
        const bool ascii = std::all_of(payload.begin(), payload.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii) {
            try {
                Poco::JSON::Parser().parse(payload);
            } catch (const Poco::Exception& exception) {
                holvex::logging::logError("A record for the move journal '{}' would not read back: {}", path_,
                                          holvex::logging::outsideText(exception.displayText()));
                return AppendOutcome::NotWritten;
            }
        }
        const std::string record =
            fmt::format("{} {:08x} ", payload.size(), checksumOf(payload)) + payload + "\n";
        if (record.size() > std::numeric_limits<std::uint32_t>::max()) {
            return AppendOutcome::NotWritten;
        }
        const bool kept = kept_->handle != oslayer::INVALID_HANDLE_VALUE;
        bool created = false;
        const oslayer::Handle journal = kept ? kept_->handle : openForAppending(path_, created);
        if (journal == oslayer::INVALID_HANDLE_VALUE) {
            return AppendOutcome::NotWritten;
        }
        const AppendOutcome outcome = appendRecord(journal, record);
        // The handle kept is one opened by the journal's name: the one that made it was made
        // without a name, and the host still names it so ("#<number> (deleted)").
        if (outcome == AppendOutcome::Written && kept_->wanted && !created) {
            kept_->handle = journal;
        } else if (kept) {
            kept_->close();
        } else {
            oslayer::closeHandle(journal);
        }
        return outcome;
    } catch (...) {
        kept_->close();
        return AppendOutcome::NotWritten;
    }
}

bool MoveJournal::remove() const
{
    closeKept();
    if (!exists()) {
        return true;
    }
    // A program holding the journal (a scanner) is waited for; anything else is the file
    // operations' to handle (a read-only journal) and to word.
    if (retryWhileShared(path_, [&] { return oslayer::deleteFile(path_); })) {
        return true;
    }
    if (lastErrorIsSharingViolation()) {
        holvex::logging::logError("Could not remove '{}'. Error: {}", path_,
                                  oslayer::errorMessage(oslayer::getLastError()));
        return false;
    }
    return holvex::file_system::deleteFileOrDirectory(path_);
}

} // namespace orv::updater_components
