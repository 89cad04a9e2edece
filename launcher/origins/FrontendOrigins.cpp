#include "launcher/origins/FrontendOrigins.h"

#include "environment/ConfigurationProvider.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace orv::launcher_ui::internals {

namespace {

int portOf(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

bool sameOrigin(const QUrl& left, const QUrl& right)
{
    return left.scheme().compare(right.scheme(), Qt::CaseInsensitive) == 0
           && left.host().compare(right.host(), Qt::CaseInsensitive) == 0 && portOf(left) == portOf(right);
}

QList<QUrl> webOrigins(const QList<QUrl>& origins)
{
    QList<QUrl> kept;
    for (const QUrl& origin : origins) {
        if (origin.isValid() && !origin.host().isEmpty() && FrontendOrigins::isWebAddress(origin)) {
            kept.append(origin);
        }
    }
    return kept;
}

// An address has no hosts below it.
bool isAddress(const QString& host)
{
    return host.contains(QLatin1Char(':')) || std::all_of(host.cbegin(), host.cend(), [](QChar character) {
               return character.isDigit() || character == QLatin1Char('.');
           });
}

bool onAnyOf(const QUrl& url, const QList<QUrl>& origins)
{
    return url.isValid() && FrontendOrigins::isWebAddress(url)
           && std::any_of(origins.cbegin(), origins.cend(),
                          [&url](const QUrl& origin) { return sameOrigin(url, origin); });
}

// The path with every link resolved. A path that does not exist (yet) is its nearest existing
// folder's, resolved, with the rest as written; a link that leads nowhere has none (empty), as
// what it names could appear later.
QString resolvedPath(const QString& path)
{
    QString head = QDir::cleanPath(path);
    QString tail;
    for (;;) {
        const QFileInfo info(head);
        if (info.exists()) {
            QString resolved = info.canonicalFilePath();
            if (resolved.isEmpty() || tail.isEmpty()) {
                return resolved;
            }
            return resolved.endsWith(QLatin1Char('/')) ? resolved + tail : resolved + QLatin1Char('/') + tail;
        }
        if (info.isSymLink()) {
            return {};
        }
        const int slash = head.lastIndexOf(QLatin1Char('/'));
        if (slash < 0 || head.size() == 1) {
            return {};
        }
        tail = tail.isEmpty() ? head.mid(slash + 1) : head.mid(slash + 1) + QLatin1Char('/') + tail;
        head = slash == 0 ? QStringLiteral("/") : head.left(slash);
    }
}

// The fields of a mail address that are handed on.
const QStringList& mailFields()
{
    static const QStringList fields{QStringLiteral("to"), QStringLiteral("cc"), QStringLiteral("bcc"),
                                    QStringLiteral("subject"), QStringLiteral("body")};
    return fields;
}

// A text of a mail address, decoded, up to where it holds what a mail program could read as the
// start of another field: some split at `;`, at a second `?` or at a `#`, some decode before they
// split.
QString mailText(const QString& encoded)
{
    static const QRegularExpression anotherField(QStringLiteral("[?&;#][^?&;#=]*="));
    QString text = QUrl::fromPercentEncoding(encoded.toUtf8());
    const QRegularExpressionMatch match = anotherField.match(text);
    if (match.hasMatch()) {
        text.truncate(match.capturedStart());
    }
    return text;
}

// Every character but letters, digits, "-._~", "@" and "," percent-encoded: no separator of any
// kind is left in a text.
QString encodedMailText(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("@,")));
}

} // namespace

FrontendOrigins::FrontendOrigins(const QUrl& frontendPage, const QList<QUrl>& loginOrigins,
                                 const QList<QUrl>& embedOrigins, const QList<QUrl>& tokenServiceOrigins)
    : tokenServiceOrigins_(webOrigins(tokenServiceOrigins))
{
    // A page on the token service's host could ask it for tokens with the page's own script.
    const auto unlessTokenService = [this](const QList<QUrl>& origins) {
        QList<QUrl> kept;
        for (const QUrl& origin : webOrigins(origins)) {
            if (!onAnyOf(origin, tokenServiceOrigins_)) {
                kept.append(origin);
            }
        }
        return kept;
    };
    loginOrigins_ = unlessTokenService(loginOrigins);
    embedOrigins_ = unlessTokenService(embedOrigins);
    if (frontendPage.isLocalFile() && frontendPage.host().isEmpty()) {
        const QString folder = resolvedPath(QFileInfo(QDir::cleanPath(frontendPage.toLocalFile())).path());
        if (!folder.isEmpty()) {
            frontendFolder_ = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        }
    }
}

FrontendOrigins FrontendOrigins::fromConfiguration(const QUrl& frontendPage)
{
    const auto& configuration = holvex::configuration::ConfigurationProvider::instance();
    const auto originOf = [](const std::string& endpoint) {
        return QUrl(QString::fromStdString(endpoint), QUrl::StrictMode);
    };
    return FrontendOrigins(frontendPage, {originOf(configuration.loginEndpoint(true))},
                           {originOf(configuration.embedEndpoint(true))}, {originOf(configuration.authEndpoint(true))});
}

bool FrontendOrigins::isFrontendFile(const QUrl& url) const
{
    if (frontendFolder_.isEmpty() || !url.isLocalFile() || !url.host().isEmpty()) {
        return false;
    }
    // Resolved, a path that climbs out of the folder, or leaves it through a link, does not start
    // with it. The engine opens the path again later: what counts is what the folder holds, and
    // only the installation writes there.
    const QString path = resolvedPath(url.toLocalFile());
    return !path.isEmpty() && path.startsWith(frontendFolder_);
}

bool FrontendOrigins::isFrontend(const QUrl& url) const
{
    return isFrontendFile(url) || isSignInPage(url);
}

bool FrontendOrigins::isSignInPage(const QUrl& url) const
{
    return onAnyOf(url, loginOrigins_) || onAnyOf(url, embedOrigins_);
}

bool FrontendOrigins::mayFollowSignIn(const QUrl& url) const
{
    return url.isValid() && isWebAddress(url) && !url.host().isEmpty() && !onAnyOf(url, tokenServiceOrigins_);
}

PageAccess FrontendOrigins::accessOf(const QUrl& url) const
{
    if (isFrontendFile(url)) {
        return PageAccess::frontend;
    }
    // A login page on the embed origin too is still a page of the embed origin.
    return onAnyOf(url, embedOrigins_) ? PageAccess::signIn : PageAccess::none;
}

bool FrontendOrigins::isAllowedInFrame(const QUrl& url) const
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("about")) {
        const QString path = url.path();
        return path == QLatin1String("blank") || path == QLatin1String("srcdoc");
    }
    return isWebAddress(url) || isFrontendFile(url) || scheme == QLatin1String("blob")
           || scheme == QLatin1String("data");
}

bool FrontendOrigins::isWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

bool FrontendOrigins::isMailAddress(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) == 0;
}

QUrl FrontendOrigins::externalAddress(const QUrl& url)
{
    if (isWebAddress(url)) {
        return url;
    }
    if (!isMailAddress(url) || !url.isValid() || !url.authority().isEmpty()) {
        return {};
    }
    // Some mail programs attach the file that a field names, and read fields in other ways than
    // the standard's: only what a mail needs is handed on, rebuilt in one plain spelling.
    QString address = QStringLiteral("mailto:") + encodedMailText(mailText(url.path(QUrl::FullyEncoded)));
    QStringList fields;
    for (const QString& field : url.query(QUrl::FullyEncoded).split(QLatin1Char('&'))) {
        const int equals = field.indexOf(QLatin1Char('='));
        const QString name = mailText(field.left(equals)).toLower();
        if (equals > 0 && mailFields().contains(name)) {
            fields.append(name + QLatin1Char('=') + encodedMailText(mailText(field.mid(equals + 1))));
        }
    }
    if (!fields.isEmpty()) {
        address += QLatin1Char('?') + fields.join(QLatin1Char('&'));
    }
    return QUrl(address, QUrl::StrictMode);
}

QList<QUrl> FrontendOrigins::makerOrigins()
{
    const auto& configuration = holvex::configuration::ConfigurationProvider::instance();
    QList<QUrl> origins;
    for (const auto& endpoint : holvex::configuration::builtInEndpoints()) {
        const auto& hosts = endpoint.hosts;
        const QString text = QString::fromStdString(configuration.resolveEndpoint(
            endpoint.key, hosts.test, hosts.development, hosts.preProduction, hosts.production, false));
        // Most are a bare host (with a port at times); a few carry their scheme.
        const QUrl address(text.contains(QLatin1String("://")) ? text : QStringLiteral("https://") + text);
        // The engine keeps apart only addresses and hosts below a domain ("localhost" it ignores).
        const QString host = address.host().toLower();
        if (text.isEmpty() || !address.isValid() || host.isEmpty()
            || (!isAddress(host) && !host.contains(QLatin1Char('.')))) {
            continue;
        }
        for (const char* scheme : {"https", "http"}) {
            QUrl origin;
            origin.setScheme(QString::fromLatin1(scheme));
            origin.setHost(host);
            if (!origins.contains(origin)) {
                origins.append(origin);
            }
        }
    }
    return origins;
}

bool FrontendOrigins::isWithinAnyOf(const QUrl& url, const QList<QUrl>& origins)
{
    if (!url.isValid() || !isWebAddress(url) || url.host().isEmpty()) {
        return false;
    }
    const QString host = url.host().toLower();
    const bool address = isAddress(host);
    return std::any_of(origins.cbegin(), origins.cend(), [&](const QUrl& origin) {
        const QString originHost = origin.host().toLower();
        return origin.scheme().compare(url.scheme(), Qt::CaseInsensitive) == 0
               && (host == originHost || (!address && host.endsWith(QLatin1Char('.') + originHost)));
    });
}

bool FrontendOrigins::isLoadedByTheEngine(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return isWebAddress(url) || scheme == QLatin1String("file") || scheme == QLatin1String("about")
           || scheme == QLatin1String("blob") || scheme == QLatin1String("data");
}

QString FrontendOrigins::logText(const QUrl& url)
{
    // A data address carries its whole content.
    constexpr int longest = 200;
    QString text = url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (text.size() > longest) {
        text.truncate(longest);
        text += QStringLiteral("...");
    }
    return text;
}

} // namespace orv::launcher_ui::internals
