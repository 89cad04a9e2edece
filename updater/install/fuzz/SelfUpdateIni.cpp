// The self-update settings readers over any INI file: the mount point, the files and the links read
// without failing, and the links the updater writes back read as the same links.
#include "testing/fuzz/FuzzInput.h"
#include "updater/install/SelfUpdateSettings.h"

#include <QSettings>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orv::updater_components;
    const std::string path = testing_support::fuzz::writeScratchFile("self-update.ini", data, size);
    const std::string id = "desktop-orv-launcher";
    holvex::preferences::UpdateSymlinks links;
    {
        const auto settings = openSelfUpdateSettings(QString::fromStdString(path));
        (void)readMountPoint(*settings, id);
        (void)readUpdateFiles(*settings, id);
        links = readUpdateSymlinks(*settings, id);
    }
    {
        const auto settings = openSelfUpdateSettings(QString::fromStdString(path));
        writeUpdateSymlinks(*settings, id, links);
        settings->sync();
    }
    const auto settings = openSelfUpdateSettings(QString::fromStdString(path));
    if (readUpdateSymlinks(*settings, id).links != links.links) {
        std::abort();
    }
    return 0;
}
