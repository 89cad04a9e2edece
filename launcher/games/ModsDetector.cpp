/*
 * Answers whether a game directory is ready for modding by looking at the disk once per detect
 * call and reporting through a stored result and a signal.
 */
#include "launcher/games/ModsDetector.h"

#include "foundation/files/FileOperations.h"

#include <utility>

namespace orv::orvmod_handling {

ModsDetector::ModsDetector(holvex::file_system::Path gameDirectory, QObject* parent)
    : QObject(parent), gameDirectory_(std::move(gameDirectory))
{
}

void ModsDetector::detect()
{
    const bool modsPresent = !holvex::file_system::isDirectoryEmpty(gameDirectory_ / "mods");
    const bool toolPresent = holvex::file_system::fileExists(gameDirectory_ / "tools/orvmod/bin/orvMod.exe");
    const bool found = modsPresent && toolPresent;
    // Stored before the signal, so a directly connected slot already reads the new answer from
    // detectionResult.
    detectionResult_ = found;
    if (found) {
        emit modsFound();
    } else {
        emit modsNotFound();
    }
}

} // namespace orv::orvmod_handling
