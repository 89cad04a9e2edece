#include "launcher/app/window/FrontendPage.h"

#include "launcher/app/window/QtUrlHandler.h"
#include "installation/LauncherFolders.h"

namespace orv::launcher {

QUrl frontendPageUrl(const QString& applicationDirectory)
{
    // Built from the path, not as "file:///" + path: an absolute path already starts with a slash.
    return holvex::launcher_application::localFileUrl(applicationDirectory + "/gui/index.html");
}

QUrl frontendPageUrl()
{
    static const QUrl page = frontendPageUrl(applicationDirectory());
    return page;
}

} // namespace orv::launcher
