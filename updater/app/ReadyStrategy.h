#pragma once
// The Ready strategy: run by the prefetched updater copy when the launcher quits with an update
// ready. It reads the update state that the download left, picks Move (a finished download) or
// Rollback (a move that did not finish), starts the copy with that strategy and ends, touching no
// component file itself.

#include "foundation/CmdlineOptions.h"
#include "platform/ProcessLaunching.h"
#include "installation/UpdateStrategy.h"
#include "updater/app/UpdaterLaunching.h"
#include "updater/install/UpdateStateFile.h"

#include <string>

namespace holvex::updater_shared {

/// The start of <downloadPath>/<fileName> with the given options, "updateStrategy" set to the
/// strategy and "disableUpdateMessageBox" added; elevated (system impersonation allowed) when
/// `elevate`, else with the caller's rights; not waited for.
process_launching::StartInfo makeUpdaterStartInfo(const std::string& downloadPath, const std::string& fileName,
                                                  updater_metadata::UpdateStrategy strategy, bool elevate,
                                                  const commandline::CmdlineOptions& options);
/// As above with this process's own command line as the options.
process_launching::StartInfo makeUpdaterStartInfo(const std::string& downloadPath, const std::string& fileName,
                                                  updater_metadata::UpdateStrategy strategy, bool elevate);

class ReadyStrategy {
public:
    /// Throws TracedError when the download path is empty or no folder, the file name is empty, or
    /// the state folder holds neither version file. The options are those passed on to the started
    /// run; the starter starts it.
    ReadyStrategy(const std::string& downloadPath, const std::string& updaterFileName, const std::string& stateFolder,
                  commandline::CmdlineOptions options, ProcessStarter starter = launchUpdaterRun);

    /// Starts the run the state asks for and answers its strategy, or Abandon (after a logged and
    /// reported failure) when it could not be started. A state that cannot be read throws.
    updater_metadata::UpdateStrategy run(bool elevate);

private:
    std::string downloadPath_;
    std::string updaterFileName_;
    updater_metadata::UpdateStateFile stateFile_;
    commandline::CmdlineOptions options_;
    ProcessStarter starter_;
};

} // namespace holvex::updater_shared
