#pragma once
// The desktop client's JSON preference files: one per user (LocalStoragePolicy), one for the whole
// machine (SystemStoragePolicy), and PreferenceFile, the store of one value type over such a file.
//
// A file holds one JSON object, one member per preference; members this program never reads keep
// their values and types when the file is rewritten. Files are replaced atomically (a temporary file
// in the same folder renamed over the old one, keeping its owner and access list), so another
// process never reads half a file. A file the caller may write but not replace (its access lists
// grant no deletion of it, nor the creation of a file beside it) is written in place:
// - It is never emptied first: the new text goes over the old and the old tail is cut after; a
//   longer text gets its room first (as blanks after the old document), so a full disk leaves the
//   old document.
// - Where the folder takes a new file, a whole copy of the new text ("<name>.copy") is on the disk
//   beside it before the file is touched, and goes once the file is whole on the disk. A kill or a
//   power cut in between leaves the copy, which the readers here take while the file is empty or
//   does not parse, until the next write that makes the file whole removes it. Where the folder
//   takes no new file, a kill inside the one write of a text longer than a page can still leave
//   it mixed, old and new.
// - The file is held without sharing while it is written: the readers here wait for its end (up to
//   five seconds, and as long again for the copy beside it) instead of reading it half written; two
//   writers take turns (the second waits up to five seconds) and the last one's content wins.
//   Programs that do not go through this layer are not held off.
// A file that was read but holds no document (without a copy that reads) is replaced on the next
// write, after a copy of it has been kept beside it ("<name>.unreadable"). A file that cannot be read
// at all (denied, or held past those waits) is left as it is: the write fails.

#include "foundation/TracedError.h"
#include "platform/PreferenceStore.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <fmt/format.h>

#include <string>

namespace holvex::preferences {

/// The per-user file: the per-user client data folder, "Configuration", "config.json".
class LocalStoragePolicy : public FileStoragePolicy {
public:
    std::string location() const override;
};

/// The machine-wide file: the machine-wide client data folder, "config.json". Preparing it also
/// gives the built-in Users group read and write access and ownership.
class SystemStoragePolicy : public FileStoragePolicy {
public:
    std::string location() const override;
    void prepare() override;
};

/// The suffix of the copy kept of an unreadable file.
inline constexpr const char* unreadableCopySuffix = ".unreadable";
/// The suffix of the whole copy that stands beside a file while it is written in place.
inline constexpr const char* inPlaceCopySuffix = ".copy";

/// What came of parsing a JSON file.
enum class JsonFileRead {
    parsed,
    /// The file could not be read (missing, denied, or held by a writer for longer than a writer
    /// waits): what it holds is unknown, so it must not be replaced as if it were lost.
    notRead,
    /// The file was read, and neither it nor a copy of a write in place is a document.
    notADocument,
    /// The file could not be read, and the object is the copy of a write in place: good for a
    /// reader, but a copy the file may have moved on from since, so never written back.
    copyOfUnread,
};

/// Parses the file as json::Serializer::parseFile does (an empty file gives an empty object), but
/// takes the whole copy of a write in place (inPlaceCopySuffix) when the file is empty or does not
/// parse and the copy does (after a warning). A file that another handle holds without sharing (a
/// write in place) is waited for as long as a writer waits for one. Failures are logged.
JsonFileRead parseJsonFile(Poco::JSON::Object::Ptr& object, const std::string& filePath);

/// Replaces the file's content with the object as Serializer::Serialize writes it, through a
/// temporary file renamed over it, or in place (as above) where the caller may not replace the file
/// (file_system::mayReplaceFile). False after a logged failure.
bool replaceJsonFile(const std::string& filePath, const Poco::JSON::Object::Ptr& object);

namespace internals {

/// The member named by the key, when the policy's file exists, parses and holds it.
bool readFileMember(const FileStoragePolicy& policy, const std::string& key, Poco::Dynamic::Var& value);
/// Sets the member, creating the file when it is missing and recreating it when it holds no
/// document; throws TracedError, also when the file cannot be read (it is then left as it is).
void writeFileMember(FileStoragePolicy& policy, const std::string& key, const Poco::Dynamic::Var& value,
                     const std::string& valueText);
/// Removes the member; throws TracedError when the file cannot be read, lacks the key or cannot be
/// written. Never creates the file.
void removeFileMember(const FileStoragePolicy& policy, const std::string& key);

} // namespace internals

/// A store of values of type T (bool, int, unsigned, unsigned long long, std::string) in the file of
/// the policy. No state between calls: every operation reads the file afresh.
template <typename T, typename Policy>
class PreferenceFile : public IPreference<T>, public Policy {
public:
    /// Throws TracedError "Failed to write preference '<key>' with value '<value>'." when the file
    /// cannot be written, and the creation errors of prepare.
    void write(const std::string& key, const T& value) override
    {
        internals::writeFileMember(*this, key, Poco::Dynamic::Var(value), fmt::format("{}", value));
    }

    void remove(const std::string& key) override { internals::removeFileMember(*this, key); }

    /// False for a missing or unreadable file or an absent member; a member that does not convert
    /// to T throws Poco's conversion error.
    bool read(const std::string& key, T& value) override
    {
        Poco::Dynamic::Var member;
        if (!internals::readFileMember(*this, key, member)) {
            return false;
        }
        value = member.convert<T>();
        return true;
    }
};

} // namespace holvex::preferences
