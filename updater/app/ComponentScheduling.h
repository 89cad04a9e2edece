#pragma once
// Setting up the components an updater run works on: for each component the options ask for, a
// record from self-update.ini and the environment, filled from its manifest.

#include "foundation/CmdlineOptions.h"
#include "foundation/ReturnCode.h"
#include "online/RequestSender.h"
#include "updater/fetch/MetadataRetrieval.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterConfiguration.h"

#include "updater/install/SelfUpdateSettings.h"

#include <map>
#include <memory>
#include <string>

namespace orv::updater_components {

/// The updater component (with "updateRedist" and "redistUpdatePath"), then the launcher component
/// (with "updateClient" and "clientUpdatePath"); the first manifest that fails ends the run with
/// its return code (-19 for a parsing error, -36 for a suspected firewall, otherwise -18), and a
/// component set up before stays in the map. A requested component without its path is skipped
/// with a warning. `environment` is the backend environment's name, the components' update channel.
holvex::fundamentals::ReturnCode scheduleComponents(const holvex::commandline::CmdlineOptions& options,
                                                    holvex::updater_shared::IWebConfigClient& client,
                                                    ComponentMap& components, const SelfUpdateSettingsFile& settings,
                                                    const std::string& environment);

/// The same with the environment of launcherEnvironment().
holvex::fundamentals::ReturnCode scheduleComponents(const holvex::commandline::CmdlineOptions& options,
                                                    holvex::updater_shared::IWebConfigClient& client,
                                                    ComponentMap& components, const SelfUpdateSettingsFile& settings);

/// The same through a manifest client of its own (WebConfigClient) over the configuration and the
/// request sender, made for this pass and dropped after it; throws what its constructor throws.
holvex::fundamentals::ReturnCode scheduleComponents(const holvex::commandline::CmdlineOptions& options,
                                                    const holvex::updater_shared::IUpdaterConfiguration& configuration,
                                                    holvex::http::RequestSender& sender, ComponentMap& components,
                                                    const SelfUpdateSettingsFile& settings);

/// One component's record (installed version and mount-point channel from the settings, update
/// channel from the environment, each checked), its manifest fetched into it, and its entry in the
/// map; the manifest's result.
holvex::updater_metadata::MetadataRetrievalResult scheduleComponent(const std::string& id,
                                                                     const std::string& installPath,
                                                                     holvex::updater_shared::IWebConfigClient& client,
                                                                     ComponentMap& components, const SelfUpdateSettingsFile& settings,
                                                                     const std::string& environment);

} // namespace orv::updater_components
