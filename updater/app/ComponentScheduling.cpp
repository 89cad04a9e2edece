#include "updater/app/ComponentScheduling.h"

#include "installation/LauncherEnvironment.h"
#include "logging/LogTemplate.h"
#include "updater/fetch/WebConfigClient.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/ComponentChecks.h"

#include <map>
#include <mutex>
#include <vector>

namespace orv::updater_components {

namespace {

using holvex::fundamentals::ReturnCode;
using holvex::fundamentals::toReturnCode;
namespace updater_shared = holvex::updater_shared;

/// scheduleComponent with the component's mount point already read.
holvex::updater_metadata::MetadataRetrievalResult scheduleMounted(const std::string& id, const std::string& installPath,
                                                                   updater_shared::IWebConfigClient& client,
                                                                   ComponentMap& components,
                                                                   const holvex::preferences::SelfUpdateMountpointSetting& mount,
                                                                   const std::string& environment)
{
    auto component = std::make_shared<updater_shared::UpdatableComponent>();
    component->id = id;
    component->currentVersion = updater_shared::checkComponentVersion(mount.version);
    component->mountPointChannel = updater_shared::checkChannel(mount.channel);
    component->updateChannel = updater_shared::checkChannel(environment);
    component->installPath = installPath;
    component->defaultChannel = updater_shared::defaultChannel;

    const holvex::updater_metadata::MetadataRetrievalResult result = client.retrieveMetadata(component);
    holvex::logging::logInformation("Scheduling update for component '{}' at path '{}'.", id, installPath);
    components[id] = component;
    return result;
}

} // namespace

holvex::updater_metadata::MetadataRetrievalResult scheduleComponent(const std::string& id,
                                                                     const std::string& installPath,
                                                                     updater_shared::IWebConfigClient& client,
                                                                     ComponentMap& components, const SelfUpdateSettingsFile& settings,
                                                                     const std::string& environment)
{
    holvex::preferences::SelfUpdateMountpointSetting mount;
    if (!settings.read([&](QSettings& values) { mount = readMountPoint(values, id); })) {
        // What is installed is unknown (a damaged record still reads): nothing is set up on a guess.
        return holvex::updater_metadata::MetadataRetrievalResult::OtherError;
    }
    return scheduleMounted(id, installPath, client, components, mount, environment);
}

ReturnCode scheduleComponents(const holvex::commandline::CmdlineOptions& options,
                              updater_shared::IWebConfigClient& client, ComponentMap& components,
                              const SelfUpdateSettingsFile& settings, const std::string& environment)
{
    struct Step {
        bool requested;
        const holvex::fundamentals::Optional<std::string>& path;
        const char* id;
        const char* missingPathWarning;
    };
    const Step steps[] = {
        {options.updateRedist(), options.redistUpdatePath(), updater_shared::updaterComponentId,
         "Redistributable path not specified, skipping redist components."},
        {options.updateClient(), options.clientUpdatePath(), updater_shared::launcherComponentId,
         "Client path not specified, skipping client component."},
    };
    std::vector<const Step*> scheduled;
    for (const Step& step : steps) {
        if (!step.requested) {
            continue;
        }
        if (!step.path) {
            holvex::logging::logWarning(step.missingPathWarning);
            continue;
        }
        scheduled.push_back(&step);
    }
    if (scheduled.empty()) {
        return toReturnCode(0);
    }
    // Both components' mount points from one read of the file.
    std::map<std::string, holvex::preferences::SelfUpdateMountpointSetting> mounts;
    if (!settings.read([&](QSettings& values) {
            for (const Step* step : scheduled) {
                mounts[step->id] = readMountPoint(values, step->id);
            }
        })) {
        // What is installed is unknown (a damaged record still reads): nothing is set up on a guess.
        return holvex::updater_metadata::toReturnCode(holvex::updater_metadata::MetadataRetrievalResult::OtherError);
    }
    for (const Step* step : scheduled) {
        const ReturnCode code = holvex::updater_metadata::toReturnCode(
            scheduleMounted(step->id, step->path.value(), client, components, mounts[step->id], environment));
        if (holvex::fundamentals::toInt(code) != 0) {
            return code;
        }
    }
    return toReturnCode(0);
}

ReturnCode scheduleComponents(const holvex::commandline::CmdlineOptions& options,
                              updater_shared::IWebConfigClient& client, ComponentMap& components,
                              const SelfUpdateSettingsFile& settings)
{
    launcher::LauncherEnvironment& environment = launcher::launcherEnvironment();
    std::string name;
    {
        std::lock_guard<std::mutex> lock(environment.mutex);
        name = environment.environment;
    }
    return scheduleComponents(options, client, components, settings, name);
}

ReturnCode scheduleComponents(const holvex::commandline::CmdlineOptions& options,
                              const updater_shared::IUpdaterConfiguration& configuration,
                              holvex::http::RequestSender& sender, ComponentMap& components, const SelfUpdateSettingsFile& settings)
{
    WebConfigClient client(configuration, sender);
    return scheduleComponents(options, client, components, settings);
}

} // namespace orv::updater_components
