#pragma once
// The state of a downloaded update between updater runs, kept in the download folder: the version
// file "version.update.json" (pending version, generation, state), the legacy version file
// "version.update" (always 2.0.0.0, for older updaters) and the in-progress marker
// "version.update.in-progress" (always 0.0.0.0), which exists while files are being moved. Each is
// replaced durably in one step (foundation/files/DurableFile.h), so neither a crash nor a power cut
// leaves one empty.

#include "foundation/TracedError.h"
#include "foundation/Version.h"

#include <string>

namespace holvex::updater_metadata {

enum class UpdateState { Downloaded = 0, InProgress = 1 };

/// "Downloaded", "InProgress"; another value throws std::logic_error.
std::string toString(UpdateState state);
/// The state of a name (exact case); another text throws std::logic_error
/// "Unrecognized UpdateState value: <text>".
UpdateState updateStateFromString(const std::string& text);

/// A state file that stands there but cannot be read (held, an I/O error): what it holds is
/// unknown, so it must not be replaced as if it were damaged.
class UnreadableStateFile : public error_handling::TracedError {
public:
    using TracedError::TracedError;
};

/// A pending version and the generation of the files that recorded it: 7 for this program's
/// version file, 6 for a version read from the legacy file alone.
struct PendingVersion {
    fundamentals::Version version;
    int generation = 0;
};

class UpdateStateFile {
public:
    static constexpr int currentGeneration = 7;
    static constexpr int legacyGeneration = 6;

    explicit UpdateStateFile(const std::string& stateFolder);

    /// From the version file, else from the legacy file. Throws TracedError "Reading version file
    /// failed." or "Reading legacy version file failed.", and the errors of a missing or wrongly
    /// typed field or of a malformed version.
    PendingVersion readVersion() const;

    /// The version file's state; without a version file, InProgress when the marker exists. Throws
    /// TracedError "Reading state from the version file failed." and the logic error of an unknown
    /// state name.
    UpdateState readState() const;

    /// Whether the version file or the legacy version file exists.
    bool exists() const;

    /// Writes the legacy file and the version file (generation 7, state Downloaded). A failed write
    /// leaves the file it was writing as it was and throws TracedError "Writing legacy version file
    /// failed." or "Writing version file failed.".
    void createStateFiles(const fundamentals::Version& version) const;

    /// Creates the marker, then sets the version file's state to InProgress keeping its other keys.
    /// Throws TracedError "Tried to set state in non-existent state file." without a version file
    /// (the marker stays), "Reading version file failed." (as UnreadableStateFile when the file
    /// stands but cannot be read) and "Updating state to 'InProgress' in version file failed.".
    void markInProgress() const;

    /// Deletes the legacy version file, then the version file; missing files are no error.
    void deleteStateFiles() const;
    /// Deletes the marker; a missing one is no error.
    void deleteInProgressMarker() const;

    /// Deletes the temporaries that a run killed while writing one of the files left behind.
    void removeStrayTemporaries() const;

    const std::string& versionFilePath() const noexcept { return versionFile_; }
    const std::string& legacyVersionFilePath() const noexcept { return legacyVersionFile_; }
    const std::string& inProgressMarkerPath() const noexcept { return inProgressMarker_; }

private:
    std::string stateFolder_;
    std::string versionFile_;
    std::string legacyVersionFile_;
    std::string inProgressMarker_;
};

} // namespace holvex::updater_metadata
