#pragma once
// Opening addresses in the system's default handler, and handlers of URL schemes.

#include <QString>
#include <QUrl>

class QObject;

namespace holvex::operating_system {

class UrlHandler {
public:
    virtual ~UrlHandler() = default;
    /// Opens the address; answers true, or throws TracedError.
    virtual bool openUrl(const QUrl& url) = 0;
    /// Makes the receiver's method (taking a QUrl) the handler of the scheme.
    virtual void setUrlHandler(const QString& scheme, QObject* receiver, const QString& method) = 0;
    /// Removes the handler of the scheme.
    virtual void unsetUrlHandler(const QString& scheme) = 0;
};

} // namespace holvex::operating_system
