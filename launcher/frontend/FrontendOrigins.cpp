#include "launcher/frontend/FrontendOrigins.h"

#include "environment/ConfigurationProvider.h"

#include <QDir>
#include <QFileInfo>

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
        if (origin.isValid() && !origin.host().isEmpty() && FrontendOrigins::isExternallyOpenable(origin)) {
            kept.append(origin);
        }
    }
    return kept;
}

bool onAnyOf(const QUrl& url, const QList<QUrl>& origins)
{
    return url.isValid() && FrontendOrigins::isExternallyOpenable(url)
           && std::any_of(origins.cbegin(), origins.cend(), [&url](const QUrl& origin) { return sameOrigin(url, origin); });
}

} // namespace

FrontendOrigins::FrontendOrigins(const QUrl& frontendPage, const QList<QUrl>& loginOrigins,
                                 const QList<QUrl>& embedOrigins)
    : loginOrigins_(webOrigins(loginOrigins)), embedOrigins_(webOrigins(embedOrigins))
{
    if (frontendPage.isLocalFile() && frontendPage.host().isEmpty()) {
        const QString folder = QFileInfo(QDir::cleanPath(frontendPage.toLocalFile())).path();
        frontendFolder_ = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    }
}

FrontendOrigins FrontendOrigins::fromConfiguration(const QUrl& frontendPage)
{
    const auto& configuration = holvex::configuration::ConfigurationProvider::instance();
    const auto originOf = [](const std::string& endpoint) {
        return QUrl(QString::fromStdString(endpoint), QUrl::StrictMode);
    };
    // A page on the token service's host could ask it for tokens with the page's own script.
    const QList<QUrl> tokenService{originOf(configuration.authEndpoint(true))};
    const auto unlessTokenService = [&tokenService](const QUrl& origin) {
        return onAnyOf(origin, tokenService) ? QList<QUrl>{} : QList<QUrl>{origin};
    };
    return FrontendOrigins(frontendPage, unlessTokenService(originOf(configuration.loginEndpoint(true))),
                           unlessTokenService(originOf(configuration.embedEndpoint(true))));
}

bool FrontendOrigins::isFrontendFile(const QUrl& url) const
{
    if (frontendFolder_.isEmpty() || !url.isLocalFile() || !url.host().isEmpty()) {
        return false;
    }
    // cleanPath folds "..", so a path that climbs out of the folder does not start with it.
    return QDir::cleanPath(url.toLocalFile()).startsWith(frontendFolder_);
}

bool FrontendOrigins::isFrontend(const QUrl& url) const
{
    return isFrontendFile(url) || onAnyOf(url, loginOrigins_) || onAnyOf(url, embedOrigins_);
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
    return isExternallyOpenable(url) || isFrontendFile(url) || scheme == QLatin1String("blob")
           || scheme == QLatin1String("data");
}

bool FrontendOrigins::isExternallyOpenable(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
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
