#pragma once
// One component of an update (the launcher or the updater) with the files and links its manifest
// lists, shared by the objects of one update step.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace holvex::updater_shared {

/// What the last integrity check found; the values are those the records have always carried.
enum class FileIntegrityState {
    Unchecked = 654,     ///< as parsed from the manifest
    NeedsDownload = 655, ///< neither copy matches the manifest
    Downloaded = 656,    ///< the downloaded copy matches
    UpToDate = 657,      ///< the installed copy already matches
};

/// "Unchecked", "NeedsDownload", "Downloaded", "UpToDate"; another value throws std::logic_error.
std::string toString(FileIntegrityState state);

struct UpdatableFile {
    /// Relative to the component's folder (and to its download folder).
    std::string path;
    /// The name under which the file is downloaded.
    std::string resource;
    std::uint64_t size = 0;
    /// Checked on the downloaded copy right before it is moved into place.
    std::string sha256;
    /// MD5 of the unpacked file, which the integrity check compares.
    std::string hash;
    FileIntegrityState integrityState = FileIntegrityState::Unchecked;
    int downloadFailureCount = 0;

    /// Classifies the file by its installed copy (in `installFolder`) and its downloaded copy (in
    /// `downloadFolder`): UpToDate when the installed copy matches, else Downloaded when the
    /// downloaded one does, else NeedsDownload. A downloaded copy that does not match is deleted
    /// ("Removing obsolete file: <path>"), one that cannot be read is left as it is, and each
    /// mismatch of the downloaded copy counts as a failed download. Throws TracedError for a path
    /// that leaves the folders (absolute, with a drive or a ".." segment), before anything is read
    /// or deleted.
    void checkFileIntegrity(const std::string& installFolder, const std::string& downloadFolder);
};

struct UpdatableSymlink {
    std::string path;
    std::string target;
};

struct UpdatableComponent {
    /// "desktop-orv-launcher" or "desktop-orv-updater".
    std::string id;
    std::string currentVersion;
    std::string mountPointChannel;
    std::string updateChannel;
    std::string installPath;
    std::string defaultChannel;
    /// In manifest order.
    std::vector<std::shared_ptr<UpdatableFile>> files;
    std::vector<std::shared_ptr<UpdatableSymlink>> symlinks;
    std::string remoteVersion;
    std::string baseUri;
    /// In the download folder and ready to move.
    std::vector<std::shared_ptr<UpdatableFile>> downloadedFiles;
    bool forceUpdate = false;
};

inline constexpr const char* launcherComponentId = "desktop-orv-launcher";
inline constexpr const char* updaterComponentId = "desktop-orv-updater";

} // namespace holvex::updater_shared

namespace orv::updater_components {

/// The components of one update run, by id.
using ComponentMap = std::map<std::string, std::shared_ptr<holvex::updater_shared::UpdatableComponent>>;

} // namespace orv::updater_components
