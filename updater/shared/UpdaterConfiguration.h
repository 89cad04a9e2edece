#pragma once
// The updater's working folders and options, as every part of an update run sees them.

#include "foundation/CmdlineOptions.h"

#include <string>

namespace holvex::updater_shared {

class IUpdaterConfiguration {
public:
    virtual ~IUpdaterConfiguration() = default;
    /// Where components are downloaded and the update state files lie.
    virtual std::string downloadFolder() const = 0;
    /// Where the updater's own component is prefetched.
    virtual std::string prefetchFolder() const = 0;
    virtual const commandline::CmdlineOptions& options() const = 0;
};

} // namespace holvex::updater_shared

namespace orv::updater_components {

/// The per-user data folder joined with "prefetch", computed on the first call and kept.
const std::string& prefetchPath();

/// The per-user data folder joined with "download", computed on the first call and kept.
const std::string& downloadPath();

class UpdaterConfiguration : public holvex::updater_shared::IUpdaterConfiguration {
public:
    /// The folders of the per-user data folder; the options are borrowed and must outlive it.
    explicit UpdaterConfiguration(const holvex::commandline::CmdlineOptions& options);
    UpdaterConfiguration(std::string downloadFolder, std::string prefetchFolder,
                         const holvex::commandline::CmdlineOptions& options);

    std::string downloadFolder() const override { return downloadFolder_; }
    std::string prefetchFolder() const override { return prefetchFolder_; }
    const holvex::commandline::CmdlineOptions& options() const override { return options_; }

private:
    std::string downloadFolder_;
    std::string prefetchFolder_;
    const holvex::commandline::CmdlineOptions& options_;
};

} // namespace orv::updater_components
