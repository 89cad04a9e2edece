/*
 * The handler keeps no state and forwards to QDesktopServices, so a scheme registration is
 * process-wide, whichever instance made it.
 */
#include "launcher/app/window/QtUrlHandler.h"

#include "foundation/TracedError.h"

#include <QDesktopServices>

#include <fmt/format.h>

namespace holvex::launcher_application {

bool QtUrlHandler::openUrl(const QUrl& url)
{
    if (QDesktopServices::openUrl(url)) {
        return true;
    }
    throw error_handling::TracedError(fmt::format("Failed to open the URL '{}'.", url.toDisplayString().toStdString()));
}

void QtUrlHandler::setUrlHandler(const QString& scheme, QObject* receiver, const QString& method)
{
    // Qt invokes the method by its bare name, so it must be a slot or Q_INVOKABLE; the temporary
    // bytes last until this call returns.
    QDesktopServices::setUrlHandler(scheme, receiver, method.toUtf8().constData());
}

void QtUrlHandler::unsetUrlHandler(const QString& scheme)
{
    QDesktopServices::unsetUrlHandler(scheme);
}

QUrl localFileUrl(const QString& path)
{
    return QUrl::fromLocalFile(path);
}

} // namespace holvex::launcher_application
