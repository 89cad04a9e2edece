/*
 * Stores a move as a growing file of checksummed JSON records and rebuilds the move's state from
 * it. Each append method makes one JSON object with a single key, which append() frames with
 * length and checksum and syncs. read() checks the file, picks the format by its first byte and
 * replays the records in order through applyRecord(). Poco and standard exceptions raised while
 * parsing leave read() as a TracedError that calls the journal damaged.
 */
#include "updater/app/MoveJournal.h"

#include "updater/app/DurableFile.h"

#include "foundation/FileOperations.h"
#include "foundation/Json.h"
#include "foundation/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <Poco/Checksum.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv::updater_components {

namespace {

using holvex::error_handling::TracedError;
using Poco::JSON::Array;
using Poco::JSON::Object;

/// A journal holds a few paths per file; anything much larger is no journal of ours.
constexpr std::uintmax_t maximumJournalSize = 256u * 1024 * 1024;

// These keys are the on-disk format: a journal written before a change of theirs would be rejected
// as an unknown record.
constexpr const char* replacedKey = "replaced";
constexpr const char* addedKey = "added";
constexpr const char* commitKey = "commit";

// Covers the payload alone. A wrong length in the header shows up because the newline is then not
// where it is expected or the checksum of the cut piece differs.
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
    // getArray gives null both for a missing key and for a value that is no array, so either one
    // counts as damage.
    const Array::Ptr array = object.getArray(key);
    if (!array) {
        throw std::runtime_error("no " + key);
    }
    for (std::size_t index = 0; index < array->size(); ++index) {
        values.push_back(array->get(static_cast<unsigned>(index)).extract<std::string>());
    }
    return values;
}

// The counterpart of componentOf(): a field added here must be read there under the same key.
// Reading requires each key, so journals written before such an addition would count as damaged.
Object componentObject(const RecordedComponent& component)
{
    Object object;
    object.set("id", component.id);
    object.set("installPath", component.installPath);
    object.set("version", component.version);
    object.set("channel", component.channel);
    object.set("files", texts(component.files));
    // The links are stored as an array of source and target pairs, which keeps the paths as values
    // and not as JSON keys.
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
        // If a source appears twice, the later target wins.
        component.links[link->getValue<std::string>("source")] = link->getValue<std::string>("target");
    }
    component.previousFiles = textsOf(object, "previousFiles");
    component.previousLinks = textsOf(object, "previousLinks");
    component.changed = object.getValue<bool>("changed");
    return component;
}

// An empty path names no file that could be undone or cleaned up, so it is treated as damage.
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
    // The first known key decides the kind of record; further keys in the same object are not
    // looked at.
    if (object.has(replacedKey)) {
        content.replacedFiles.push_back(nonEmptyPath(object, replacedKey));
    } else if (object.has(addedKey)) {
        content.addedFiles.push_back(nonEmptyPath(object, addedKey));
    } else if (object.has(commitKey)) {
        const Array::Ptr components = object.getArray(commitKey);
        if (!components) {
            throw std::runtime_error("the commit lists no components");
        }
        // An empty component list is accepted and gives a record that is present but empty, unlike
        // the absent record of the earlier form.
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
    // This form fills neither the added files nor the record, so those stay empty whatever the
    // phase.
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
        content.replacedFiles.push_back(std::move(path));
    }
    return content;
}

/// Records: "<payload length> <CRC-32 of the payload, 8 hex digits> <payload>\n".
MoveJournalContent readRecords(const std::string& bytes, const std::string& path)
{
    // A journal without a single whole record yields the defaults: phase Moving and no files.
    MoveJournalContent content;
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t lengthEnd = bytes.find(' ', position);
        // The length has 1 to 10 digits, and after it come 10 more characters: a space, 8 hex
        // digits and a space. Ten digits stay far below the limit of the 64-bit length.
        const bool headerWhole = lengthEnd != std::string::npos && lengthEnd > position &&
                                 lengthEnd - position <= 10 && lengthEnd + 10 <= bytes.size();
        std::uint64_t length = 0;
        bool headerValid = headerWhole;
        for (std::size_t index = position; headerValid && index < lengthEnd; ++index) {
            headerValid = bytes[index] >= '0' && bytes[index] <= '9';
            length = length * 10 + static_cast<unsigned>(bytes[index] - '0');
        }
        // For a payload of 14 bytes at position 0, the length "14" ends at 2, the checksum fills 3
        // to 10, the payload starts at 12, its newline is at 26 and the next record starts at 27.
        // Without a space in the rest of the file the sum wraps around, but headerValid is then
        // false and the value is not used.
        const std::size_t payloadStart = lengthEnd + 10;
        // The last comparison is strict because the newline after the payload must be there as
        // well.
        const bool whole = headerValid && bytes[payloadStart - 1] == ' ' && length <= bytes.size() &&
                           payloadStart + length < bytes.size();
        if (!whole) {
            // A crash cut the last record short: what it announced never happened.
            holvex::logging::logWarning("Ignoring the torn last record of the move journal '{}'.", path);
            break;
        }
        const std::string payload = bytes.substr(payloadStart, length);
        const std::string stated = bytes.substr(lengthEnd + 1, 8);
        // The comparison is on text, so the stated checksum must be in lower case with leading
        // zeros, as append() writes it: 0x1a2b is "00001a2b".
        const bool intact = bytes[payloadStart + length] == '\n' &&
                            fmt::format("{:08x}", checksumOf(payload)) == stated;
        const std::size_t next = payloadStart + length + 1;
        if (!intact) {
            // Records are synced one after another, so a crash can leave only the last one
            // incomplete. Damage with more bytes behind it has another cause, and going on would
            // lose a step of the move.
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
    : path_(holvex::file_system::appendPath(installFolder, componentId + ".move-journal"))
{
}

bool MoveJournal::exists() const
{
    return holvex::file_system::pathExists(path_);
}

MoveJournalContent MoveJournal::read() const
{
    std::error_code error;
    // The link itself is examined and not its target, so a symbolic link in the journal's place is
    // not a regular file and is refused.
    const auto status = std::filesystem::symlink_status(path_, error);
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    // Only a regular file of ours is read: a pipe or a device in its place must not block the run.
    if (error || status.type() != std::filesystem::file_type::regular || size > maximumJournalSize) {
        throw TracedError(fmt::format("The move journal '{}' cannot be read.", path_));
    }
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // This catches a file that could not be opened. An empty file sets the failure on the buffer
    // and not on the input, so it passes as a journal without records.
    if (!in) {
        throw TracedError(fmt::format("The move journal '{}' cannot be read.", path_));
    }
    const std::string bytes = buffer.str();
    try {
        // A record starts with a digit of its length and the earlier form with a brace, so the
        // first byte tells them apart.
        if (!bytes.empty() && bytes.front() == '{') {
            return readWholeJson(bytes);
        }
        return readRecords(bytes, path_);
    } catch (const Poco::Exception& exception) {
        // Poco's exceptions derive from std::exception, so this handler must come first; their
        // what() gives just the kind of error, while displayText() includes the message.
        throw TracedError(fmt::format("The move journal '{}' is damaged. {}", path_, exception.displayText()));
    } catch (const std::exception& exception) {
        throw TracedError(fmt::format("The move journal '{}' is damaged. {}", path_, exception.what()));
    }
}

void MoveJournal::appendReplaced(const std::string& path) const
{
    Object object;
    object.set(replacedKey, path);
    append(holvex::json::stringify(object));
}

void MoveJournal::appendAdded(const std::string& path) const
{
    Object object;
    object.set(addedKey, path);
    append(holvex::json::stringify(object));
}

// Once this returns, the update counts as committed: a later run finishes it and does not undo it.
// No append may follow, because applyRecord() rejects a record after the commit.
void MoveJournal::appendCommit(const UpdateRecord& record) const
{
    Array components;
    for (const RecordedComponent& component : record) {
        components.add(componentObject(component));
    }
    Object object;
    object.set(commitKey, components);
    append(holvex::json::stringify(object));
}

void MoveJournal::append(const std::string& payload) const
{
    const std::string record =
        fmt::format("{} {:08x} ", payload.size(), checksumOf(payload)) + payload + "\n";
    // Asked before the open, since O_CREAT makes the file exist either way.
    const bool created = !exists();
    // Appending leaves earlier records untouched, and O_NOFOLLOW makes the open fail if a symbolic
    // link stands at the journal's path.
    const int descriptor = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool written = descriptor >= 0 && writeAllAndSync(descriptor, record);
    if (descriptor >= 0) {
        written = ::close(descriptor) == 0 && written;
    }
    if (!written) {
        // The exception tells the caller that the step was not recorded, so the step must not be
        // carried out.
        throw TracedError(fmt::format("The move journal '{}' cannot be written.", path_));
    }
    if (created) {
        // The journal's own name must survive a crash as well as its records.
        syncFolder(std::filesystem::path(path_).parent_path().string());
    }
}

bool MoveJournal::remove() const
{
    return !exists() || holvex::file_system::deleteFileOrDirectory(path_);
}

} // namespace orv::updater_components
