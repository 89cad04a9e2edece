#pragma once
// Which addresses belong in the launcher's window, and what each may reach there. The web channel
// gives a page the launcher's contexts, so each origin gets the least it needs: the local frontend
// (files under the program's gui folder) gets every context; the embed pages, where the sign-in
// hands over its authorization code, get the sign-in call alone; the login pages stay in the window
// with nothing, and so do the pages a sign-in leads to on other hosts (an identity provider). The
// token service's host is never shown. Every other address goes to the system browser, and only
// when it is an http, https or mail address.

#include <QList>
#include <QString>
#include <QUrl>

namespace orv::launcher_ui::internals {

/// What a document in the window's main frame may reach over the web channel, least first.
enum class PageAccess { none, signIn, frontend };

class FrontendOrigins {
public:
    /// The frontend folder is the folder of frontendPage (a file URL); each origin is a URL of which
    /// only the scheme, the host and the port count. Empty, invalid and non-web origins are dropped.
    /// A login or embed origin that is also a token service origin is dropped.
    FrontendOrigins(const QUrl& frontendPage, const QList<QUrl>& loginOrigins, const QList<QUrl>& embedOrigins = {},
                    const QList<QUrl>& tokenServiceOrigins = {});

    /// The frontend folder of the page, the login origin, the embed origin and the token service's
    /// origin from the endpoint accessors (overrides included).
    static FrontendOrigins fromConfiguration(const QUrl& frontendPage);

    /// What may be shown in the main frame at any time: a file in the frontend folder, or an
    /// address on a login or embed origin.
    bool isFrontend(const QUrl& url) const;

    /// An address on a login or embed origin: a page that may lead the window on to other hosts.
    bool isSignInPage(const QUrl& url) const;

    /// What a sign-in page (or a page it led to) may lead the main frame on to: an http or https
    /// address on any origin but the token service's.
    bool mayFollowSignIn(const QUrl& url) const;

    /// What a main-frame document at the address may reach.
    PageAccess accessOf(const QUrl& url) const;

    /// The local frontend only: a file in the frontend folder (at any depth), its links resolved
    /// (a link in the folder to a file outside it is outside; one that leads nowhere is too).
    bool isFrontendFile(const QUrl& url) const;

    /// What a frame inside the page may show: web addresses, the frontend's own files, and the
    /// documents pages make themselves (about:blank, about:srcdoc, blob: and data: addresses).
    bool isAllowedInFrame(const QUrl& url) const;

    /// An http or https address.
    static bool isWebAddress(const QUrl& url);

    /// A mailto address.
    static bool isMailAddress(const QUrl& url);

    /// What is handed to the system for the address: an http or https address as it is; a mail
    /// address rebuilt from its recipients and its to, cc, bcc, subject and body fields alone (the
    /// query read as fields between `&`, names in any case and percent-encoding; any other field,
    /// such as an attachment, the fragment and an address with an authority are not handed on),
    /// each of its texts cut where it holds what a mail program could read as another field (`?`,
    /// `&`, `;` or `#` followed by a name and `=`); an empty URL for anything else.
    static QUrl externalAddress(const QUrl& url);

    /// The maker's web origins: the http and https origin (no port) of every endpoint's host from
    /// the endpoint accessors, each once; a host that is neither an address nor below a domain
    /// ("localhost") is left out, as the engine would not keep it apart.
    static QList<QUrl> makerOrigins();

    /// Whether the address is a web address on one of the origins (ports aside) or on a host below
    /// one of their hosts, as the web engine matches the origins it keeps apart.
    static bool isWithinAnyOf(const QUrl& url, const QList<QUrl>& origins);

    /// What the web engine loads itself: web, file, about, blob and data addresses. The engine
    /// hands any other kind to another program of the desktop.
    static bool isLoadedByTheEngine(const QUrl& url);

    /// The address as log lines write it: without user, query and fragment, which can carry codes,
    /// and cut after 200 characters with "..." appended.
    static QString logText(const QUrl& url);

private:
    // Its links resolved, with a trailing slash; empty when the page is not a local file.
    QString frontendFolder_;
    QList<QUrl> loginOrigins_;
    QList<QUrl> embedOrigins_;
    QList<QUrl> tokenServiceOrigins_;
};

} // namespace orv::launcher_ui::internals
