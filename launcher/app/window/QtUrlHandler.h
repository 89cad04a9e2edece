#pragma once
// The URL handler on Qt's desktop services, and the address of a local file.

#include "launcher/app/window/UrlHandler.h"

namespace holvex::launcher_application {

class QtUrlHandler : public operating_system::UrlHandler {
public:
    /// Throws TracedError "Failed to open the URL '<address>'." (the display form, without any
    /// password) when no handler opens it.
    bool openUrl(const QUrl& url) override;
    void setUrlHandler(const QString& scheme, QObject* receiver, const QString& method) override;
    void unsetUrlHandler(const QString& scheme) override;
};

/// The "file" address of a local path: "/opt/x y" gives "file:///opt/x%20y"; a path that is
/// already absolute gets no further slash, and characters that mean something in an address
/// ("#", "?", "%") stay part of the path.
QUrl localFileUrl(const QString& path);

} // namespace holvex::launcher_application
