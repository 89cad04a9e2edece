/*
 * Supplies the folders and options of an update run. The two path functions each build a folder
 * below the launcher's data directory once, and the constructor taking only options passes them on
 * to the other one, which accepts any folders.
 */
#include "updater/shared/UpdaterConfiguration.h"

#include "installation/LauncherFolders.h"

#include <QDir>

#include <utility>

namespace orv::updater_components {

namespace {

std::string dataSubfolder(const char* name)
{
    // cleanPath folds doubled separators and writes them as '/', so the result has one form.
    return QDir::cleanPath(launcher::launcherDataDirectory() + QDir::separator() + QString::fromUtf8(name))
        .toStdString();
}

} // namespace

const std::string& prefetchPath()
{
    // Being static, it keeps the returned reference valid for callers until the process ends.
    static const std::string path = dataSubfolder("prefetch");
    return path;
}

const std::string& downloadPath()
{
    static const std::string path = dataSubfolder("download");
    return path;
}

UpdaterConfiguration::UpdaterConfiguration(const holvex::commandline::CmdlineOptions& options)
    : UpdaterConfiguration(downloadPath(), prefetchPath(), options)
{
}

UpdaterConfiguration::UpdaterConfiguration(std::string downloadFolder, std::string prefetchFolder,
                                           const holvex::commandline::CmdlineOptions& options)
    : downloadFolder_(std::move(downloadFolder)), prefetchFolder_(std::move(prefetchFolder)), options_(options)
{
}

} // namespace orv::updater_components
