// The self-update settings over any INI file, read and written as the updater does: the mount
// point, the files, the links and the pending deletions read without failing, and when the links
// and the pending deletions are written back and the write reports success, they read back the same.
#include "testing/fuzz/FuzzInput.h"
#include "updater/install/SelfUpdateSettings.h"

#include <QSettings>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orv::updater_components;
    const SelfUpdateSettingsFile file(testing_support::fuzz::writeScratchFile("self-update.ini", data, size));
    const std::string id = "desktop-orv-launcher";
    holvex::preferences::UpdateSymlinks links;
    std::vector<PendingDeletion> pending;
    const bool read = file.read([&](QSettings& settings) {
        (void)readMountPoint(settings, id);
        (void)readUpdateFiles(settings, id);
        links = readUpdateSymlinks(settings, id);
        pending = readPendingDeletions(settings, id);
    });
    const bool written = read && file.edit([&](QSettings& settings) {
        writeUpdateSymlinks(settings, id, links);
        writePendingDeletions(settings, id, pending);
    });
    if (!written) {
        return 0;
    }
    holvex::preferences::UpdateSymlinks again;
    std::vector<PendingDeletion> pendingAgain;
    const bool readAgain = file.read([&](QSettings& settings) {
        again = readUpdateSymlinks(settings, id);
        pendingAgain = readPendingDeletions(settings, id);
    });
    if (!readAgain || again.links != links.links || pendingAgain != pending) {
        std::abort();
    }
    return 0;
}
