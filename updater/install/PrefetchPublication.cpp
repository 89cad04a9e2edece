#include "updater/install/PrefetchPublication.h"

#include "foundation/files/DurableFile.h"
#include "foundation/files/FileOperations.h"
#include "logging/LogTemplate.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"

namespace orv::updater_components {

bool publishStagedCopy(const PrefetchPublication& publication)
{
    const std::string& published = publication.published;
    // The copy's bytes and names are on the disk before the marker says it is whole.
    if (!holvex::file_system::flushTree(publication.staging) ||
        !holvex::file_system::writeFileDurably(publication.marker, "")) {
        holvex::logging::logError("Could not publish the prefetched copy at '{}': it cannot be made durable.",
                                  published);
        return false;
    }
    if (!finishInterruptedPublication(publication)) {
        return false;
    }
    holvex::logging::logInformation("Published the prefetched copy at '{}'.", published);
    return true;
}

bool finishInterruptedPublication(const PrefetchPublication& publication)
{
    const std::string& staged = publication.staging;
    const std::string& published = publication.published;
    const std::string& previous = publication.previous;
    const std::string& marker = publication.marker;
    const auto fail = [&](const std::string& from, const std::string& to) {
        holvex::logging::logError("Could not publish the prefetched copy at '{}': moving '{}' to '{}' failed: {}",
                                  published, from, to, oslayer::errorMessage(oslayer::getLastError()));
        return false;
    };
    if (holvex::file_system::pathExists(marker)) {
        // The staged copy was whole when the marker was written: the publication goes forward.
        if (holvex::file_system::pathExists(staged)) {
            if (holvex::file_system::pathExists(published)) {
                if (holvex::file_system::pathExists(previous) && !holvex::file_system::deleteFileOrDirectory(previous)) {
                    return fail(published, previous);
                }
                if (!oslayer::moveFileEx(published, previous, oslayer::MOVEFILE_WRITE_THROUGH)) {
                    return fail(published, previous);
                }
            }
            if (!oslayer::moveFileEx(staged, published, oslayer::MOVEFILE_WRITE_THROUGH)) {
                const std::string from = staged;
                // The published copy goes back where it was, so the launcher finds one.
                if (!holvex::file_system::pathExists(published) && holvex::file_system::pathExists(previous)) {
                    oslayer::moveFileEx(previous, published, oslayer::MOVEFILE_WRITE_THROUGH);
                }
                return fail(from, published);
            }
        } else if (!holvex::file_system::pathExists(published) && holvex::file_system::pathExists(previous)) {
            // The staged copy is gone before it took the name: the earlier copy comes back.
            if (!oslayer::moveFileEx(previous, published, oslayer::MOVEFILE_WRITE_THROUGH)) {
                return fail(previous, published);
            }
        }
        if (!holvex::file_system::deleteFileOrDirectory(marker)) {
            // Standing beside the next staging, it would have that published, half made after a kill.
            holvex::logging::logError("Failed removing the publication marker at {}", marker);
            return false;
        }
    }
    if (holvex::file_system::pathExists(previous) && !holvex::file_system::deleteFileOrDirectory(previous)) {
        holvex::logging::logWarning("Failed removing the earlier prefetched copy at {}", previous);
    }
    return true;
}

} // namespace orv::updater_components
