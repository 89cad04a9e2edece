#pragma once
// What the settings files' sources (SettingsFiles*.cpp) share: parsing a file's bytes with the
// settings class, which reads only named files, over a private copy of them.

#include <QSettings>
#include <QTemporaryFile>

#include <memory>
#include <optional>
#include <string_view>

namespace holvex::file_system::internals {

/// A new file holding the bytes under a name of its own in the temporary folder, removed with the
/// object; null after a logged warning. The folder is held while the object lives
/// (oslayer::HeldFolder): in a process that refuses links (an elevated run, whose temporary folder
/// its user names), no link on the way to it leads the file, or what the settings class makes and
/// renames beside it, elsewhere.
std::unique_ptr<QTemporaryFile> scratchFile(std::string_view bytes = {});

/// Settings over a private copy of a file's bytes, read by no other settings object.
struct ParsedSettings {
    std::unique_ptr<QTemporaryFile> copy;
    std::unique_ptr<QSettings> settings;
    /// Whether every line parsed.
    bool whole = false;
};

/// The bytes parsed whole (the settings class parses a section only when first asked for, and only
/// then finds a damaged line); none after a logged warning when no copy can be made or read back.
std::optional<ParsedSettings> parseSettings(std::string_view bytes);

} // namespace holvex::file_system::internals
