#include "updater/install/UpdateStateFile.h"

#include "foundation/files/DurableFile.h"
#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/json/Json.h"
#include "foundation/json/JsonSerializer.h"
#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "updater/shared/UnrecognisedConversion.h"

#include <stdexcept>

namespace holvex::updater_metadata {

namespace {

using error_handling::TracedError;

constexpr const char* context = "Version file";
const fundamentals::Version legacyFileVersion(2, 0, 0, 0);
const fundamentals::Version inProgressMarkerVersion(0, 0, 0, 0);

Poco::JSON::Object::Ptr readJson(const std::string& path, const char* failure)
{
    bool missing = false;
    const fundamentals::Optional<std::string> text =
        file_system::readFile(path, file_system::maxWholeFileSize, missing);
    Poco::JSON::Object::Ptr object;
    if (!json::Serializer::parseFileContent(object, path, text) || object.isNull()) {
        // A regular file that could not be read is not damaged: nothing may be written over it.
        if (!text && !missing && file_system::wholeFileProblem(path).empty()) {
            throw UnreadableStateFile(failure);
        }
        throw TracedError(failure);
    }
    return object;
}

// Each file is replaced durably in one step: a run killed or a power cut while writing leaves the
// previous content, never an empty or half-written file, and a failed write leaves it as it was.
void writeJson(const std::string& path, const Poco::JSON::Object::Ptr& object)
{
    if (!file_system::CreateDirectoryForFile(path) || !file_system::writeFileDurably(path, json::stringify(*object))) {
        throw TracedError("Writing version file failed.");
    }
}

void writeVersionLine(const std::string& path, const fundamentals::Version& version)
{
    bool written = false;
    try {
        written = file_system::CreateDirectoryForFile(path) &&
                  file_system::writeFileDurably(path, version.toString() + "\n");
    } catch (const std::exception& exception) {
        logging::logError("Failed to write '{}': {}", path, exception.what());
    }
    if (!written) {
        throw TracedError("Writing legacy version file failed.");
    }
}

} // namespace

std::string toString(UpdateState state)
{
    switch (state) {
    case UpdateState::Downloaded: return "Downloaded";
    case UpdateState::InProgress: return "InProgress";
    }
    updater_shared::throwUnrecognisedConversion("UpdateState", static_cast<int>(state));
}

UpdateState updateStateFromString(const std::string& text)
{
    if (text == "Downloaded") {
        return UpdateState::Downloaded;
    }
    if (text == "InProgress") {
        return UpdateState::InProgress;
    }
    throw std::logic_error("Unrecognized UpdateState value: " + text);
}

UpdateStateFile::UpdateStateFile(const std::string& stateFolder)
    : stateFolder_(stateFolder),
      versionFile_(file_system::appendPath(stateFolder, "version.update.json")),
      legacyVersionFile_(file_system::appendPath(stateFolder, "version.update")),
      inProgressMarker_(legacyVersionFile_ + ".in-progress")
{
    logging::logDebug("State file directory: {}.", stateFolder_);
}

PendingVersion UpdateStateFile::readVersion() const
{
    if (file_system::fileExists(versionFile_)) {
        const Poco::JSON::Object::Ptr object = readJson(versionFile_, "Reading version file failed.");
        const fundamentals::Version version(json::getValue<std::string>(context, *object, "version"));
        return {version, json::getValue<int>(context, *object, "generation")};
    }
    // Only a regular file is read: a pipe or device in its place must not block or flood the run.
    const fundamentals::Optional<std::string> text =
        file_system::fileExists(legacyVersionFile_) ? file_system::readFile(legacyVersionFile_)
                                                    : fundamentals::Optional<std::string>();
    if (!text) {
        throw TracedError("Reading legacy version file failed.");
    }
    return {fundamentals::Version(*text), legacyGeneration};
}

UpdateState UpdateStateFile::readState() const
{
    if (file_system::fileExists(versionFile_)) {
        const Poco::JSON::Object::Ptr object = readJson(versionFile_, "Reading state from the version file failed.");
        return updateStateFromString(json::getValue<std::string>(context, *object, "state"));
    }
    if (file_system::fileExists(inProgressMarker_)) {
        return UpdateState::InProgress;
    }
    throw TracedError("Reading state from the version file failed.");
}

bool UpdateStateFile::exists() const
{
    return file_system::fileExists(versionFile_) || file_system::fileExists(legacyVersionFile_);
}

void UpdateStateFile::createStateFiles(const fundamentals::Version& version) const
{
    logging::logDebug("Creating state file with version '{}'.", version);
    logging::logDebug("Creating a legacy state file with version '{}'.", legacyFileVersion);
    writeVersionLine(legacyVersionFile_, legacyFileVersion);

    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("version", version.toString());
    object->set("generation", currentGeneration);
    object->set("state", toString(UpdateState::Downloaded));
    writeJson(versionFile_, object);
}

void UpdateStateFile::markInProgress() const
{
    logging::logDebug("Creating in-progress state file with version: {}.", inProgressMarkerVersion);
    writeVersionLine(inProgressMarker_, inProgressMarkerVersion);
    if (!file_system::fileExists(versionFile_)) {
        throw TracedError("Tried to set state in non-existent state file.");
    }
    Poco::JSON::Object::Ptr object = readJson(versionFile_, "Reading version file failed.");
    object->set("state", toString(UpdateState::InProgress));
    try {
        writeJson(versionFile_, object);
    } catch (const TracedError& error) {
        throw TracedError(error, fmt::format("Updating state to '{}' in version file failed.",
                                             toString(UpdateState::InProgress)));
    }
}

void UpdateStateFile::deleteStateFiles() const
{
    logging::logDebug("Deleting state file.");
    file_system::deleteFile(legacyVersionFile_);
    file_system::deleteFile(versionFile_);
}

void UpdateStateFile::removeStrayTemporaries() const
{
    for (const std::string* path : {&versionFile_, &legacyVersionFile_, &inProgressMarker_}) {
        const std::string temporary = file_system::durableTemporaryOf(*path);
        if (file_system::pathExists(temporary) && file_system::deleteFileOrDirectory(temporary)) {
            logging::logInformation("Removed '{}', left by an interrupted run.", temporary);
        }
    }
}

void UpdateStateFile::deleteInProgressMarker() const
{
    logging::logDebug("Deleting in-progress state file.");
    file_system::deleteFile(inProgressMarker_);
}

} // namespace holvex::updater_metadata
