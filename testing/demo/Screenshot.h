#pragma once
// A picture of the launcher's window on the current X display, for the README.

#include <filesystem>
#include <string>

namespace launcher_demo {

/// Saves the part of the screen that the windows cover as a PNG file: the bounding box of the
/// pixels that are neither black nor white, which the bare root window of a virtual X server
/// (black and white only) never has. False with the reason when there is no display, nothing on
/// it, or the file cannot be written.
bool saveWindowScreenshot(const std::filesystem::path& file, std::string& problem);

} // namespace launcher_demo
