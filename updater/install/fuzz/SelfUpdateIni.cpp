// The self-update settings over any INI file, read and written as the updater does: the mount
// point, the files and the links read without failing, and when the links are written back and the
// write reports success, they read back as the same links.
#include "testing/fuzz/FuzzInput.h"
#include "updater/install/SelfUpdateSettings.h"

#include <QSettings>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orv::updater_components;
    const SelfUpdateSettingsFile file(testing_support::fuzz::writeScratchFile("self-update.ini", data, size));
    const std::string id = "desktop-orv-launcher";
    holvex::preferences::UpdateSymlinks links;
    const bool read = file.read([&](QSettings& settings) {
        (void)readMountPoint(settings, id);
        (void)readUpdateFiles(settings, id);
        links = readUpdateSymlinks(settings, id);
    });
    if (!read || !file.edit([&](QSettings& settings) { writeUpdateSymlinks(settings, id, links); })) {
        return 0;
    }
    holvex::preferences::UpdateSymlinks again;
    if (!file.read([&](QSettings& settings) { again = readUpdateSymlinks(settings, id); }) || again.links != links.links) {
        std::abort();
    }
    return 0;
}
