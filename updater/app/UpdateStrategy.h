#pragma once
// What one updater run does, chosen on the command line by the "updateStrategy" option. The launcher
// writes the same names when it starts the updater, so they are fixed and case-sensitive.

#include "foundation/CmdlineOptions.h"
#include "installation/UpdateStrategy.h"


namespace holvex::updater_shared {

/// The strategy the options ask for: Abandon when a component update lacks its path, Prefetch
/// without the option, else the named strategy. An unknown name (and "Abandon") throws
/// std::logic_error "Supplied update strategy is unrecognized: <name>".
updater_metadata::UpdateStrategy resolveUpdateStrategy(const commandline::CmdlineOptions& options);

} // namespace holvex::updater_shared
