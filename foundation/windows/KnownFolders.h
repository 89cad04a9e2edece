#pragma once
// Which folder holds what: the machine-wide and per-user data folders of the desktop client, its
// logs folder, the documents folder, the running program's folder, and the known and shell folders
// they are built from. Every folder is UTF-8 text.
//
// Suffixes are appended as text with a forward slash, so a folder mixes the system's separators
// with forward slashes (C:\ProgramData/QuvCorp/Holvex on Windows); the path constants are joined
// with appendPath and use the system's separator throughout. Each function computes its folder
// afresh; the constants are computed on their first use and kept.

#include "oslayer/system/KnownFolders.h"

#include <string>

namespace holvex::file_system {

/// The shell folder of a CSIDL number; when the shell cannot give it, the value of the environment
/// variable. Throws Poco::NotFoundException when that is not set either.
std::string shellFolderPath(int csidl, const std::string& fallbackVariable);

/// The known folder, or an empty text (logged) when the system cannot give it.
std::string knownFolderPath(const oslayer::Guid& folderId);

/// The registry form of a GUID ("{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}"), for log texts; empty
/// (logged) when it cannot be converted.
std::string knownFolderIdText(const oslayer::Guid& folderId);

std::string localAppDataFolder();
std::string userProfileFolder();
/// localAppDataFolder + "/QuvCorp".
std::string localMakerDataFolder();
/// localMakerDataFolder + "/Holvex".
std::string localClientDataFolder();
/// The common application-data folder (or $ALLUSERSPROFILE), expanded, + "/QuvCorp". Throws like
/// shellFolderPath.
std::string machineMakerDataFolder();
/// machineMakerDataFolder + "/Holvex".
std::string machineClientDataFolder();
/// machineMakerDataFolder + "/Holvex", expanded once more.
std::string machineClientDataFolderExpanded();
/// machineClientDataFolder + "/logs".
std::string logsFolder();
/// The documents folder (or $USERPROFILE) + "/QUV Holvex", expanded.
std::string documentsClientFolder();
/// The folder of the running program file, ending with a separator; the working folder (logged
/// when it stands in for a path that is not UTF-8) when the program file is unknown. Never throws.
std::string executableFolder();

/// The local client data folder joined with "Configuration" and "config.json".
const std::string& localPreferenceFilePath();
/// The machine-wide client data folder joined with "config.json".
const std::string& systemPreferenceFilePath();
/// The machine-wide client data folder joined with "storage".
const std::string& defaultStorageFolder();
/// The executable folder joined with "Games".
const std::string& defaultLibraryFolder();

} // namespace holvex::file_system
