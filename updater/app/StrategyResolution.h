#pragma once
// Which strategy an updater run was started for: the "updateStrategy" option read against the
// strategies' names (installation/UpdateStrategy.h) and against the component options it needs.

#include "foundation/CmdlineOptions.h"
#include "installation/UpdateStrategy.h"

namespace holvex::updater_shared {

/// The strategy the options ask for: Abandon when a component update lacks its path, Prefetch
/// without the option, else the named strategy. An unknown name (and "Abandon") throws
/// std::logic_error "Supplied update strategy is unrecognized: <name>".
updater_metadata::UpdateStrategy resolveUpdateStrategy(const commandline::CmdlineOptions& options);

} // namespace holvex::updater_shared
