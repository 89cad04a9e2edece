#pragma once
// The machine-wide program-data folder where the Epic Games launcher and Origin keep their files.
// It is the first of Qt's generic data locations whose text holds "ProgramData" (case-sensitive):
// on Windows that is C:\ProgramData; on this host a folder of that name on XDG_DATA_DIRS stands in
// for it.

#include "foundation/Optional.h"

#include <QStringList>

#include <string>

namespace orv::game_handling {

/// The first location whose text contains "ProgramData", or empty.
holvex::fundamentals::Optional<std::string> findProgramDataFolder(const QStringList& locations);

/// The same over QStandardPaths' generic data locations, asked anew on every call.
holvex::fundamentals::Optional<std::string> findProgramDataFolder();

} // namespace orv::game_handling
