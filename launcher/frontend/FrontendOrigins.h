#pragma once
// Which addresses belong in the launcher's window. The web channel gives a page the launcher's
// contexts, so only the local frontend (files under the program's gui folder) and the sign-in
// pages (the hosts of the login, embed and auth endpoints, with their ports) may be shown there;
// every other address goes to the system browser, and only when it is an http or https address.

#include <QList>
#include <QString>
#include <QUrl>

namespace orv::launcher_ui::internals {

class FrontendOrigins {
public:
    /// The frontend folder is the folder of frontendPage (a file URL); each sign-in origin is a URL
    /// of which only the scheme, the host and the port count. Empty or invalid origins are dropped.
    FrontendOrigins(const QUrl& frontendPage, const QList<QUrl>& signInOrigins);

    /// The frontend folder of the page and the sign-in origins from the endpoint accessors
    /// ("login", "embed" and "auth", overrides included).
    static FrontendOrigins fromConfiguration(const QUrl& frontendPage);

    /// A file in the frontend folder (at any depth), or an address on a sign-in origin.
    bool isFrontend(const QUrl& url) const;

    /// The local frontend only: a file in the frontend folder.
    bool isFrontendFile(const QUrl& url) const;

    /// What an address may be handed to the system browser as: http and https only.
    static bool isExternallyOpenable(const QUrl& url);

    /// The address as log lines write it: without user, query and fragment, which can carry codes,
    /// and cut after 200 characters with "..." appended.
    static QString logText(const QUrl& url);

private:
    // Cleaned, with a trailing slash; empty when the page is not a local file.
    QString frontendFolder_;
    QList<QUrl> signInOrigins_;
};

} // namespace orv::launcher_ui::internals
