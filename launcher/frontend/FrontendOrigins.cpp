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

} // namespace

FrontendOrigins::FrontendOrigins(const QUrl& frontendPage, const QList<QUrl>& signInOrigins)
{
    if (frontendPage.isLocalFile() && frontendPage.host().isEmpty()) {
        const QString folder = QFileInfo(QDir::cleanPath(frontendPage.toLocalFile())).path();
        frontendFolder_ = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    }
    for (const QUrl& origin : signInOrigins) {
        if (origin.isValid() && !origin.host().isEmpty() && isExternallyOpenable(origin)) {
            signInOrigins_.append(origin);
        }
    }
}

FrontendOrigins FrontendOrigins::fromConfiguration(const QUrl& frontendPage)
{
    const auto& configuration = holvex::configuration::ConfigurationProvider::instance();
    QList<QUrl> origins;
    for (const std::string& endpoint : {configuration.loginEndpoint(true), configuration.embedEndpoint(true),
                                        configuration.authEndpoint(true)}) {
        origins.append(QUrl(QString::fromStdString(endpoint), QUrl::StrictMode));
    }
    return FrontendOrigins(frontendPage, origins);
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
    if (isFrontendFile(url)) {
        return true;
    }
    return url.isValid() && isExternallyOpenable(url)
           && std::any_of(signInOrigins_.cbegin(), signInOrigins_.cend(),
                          [&url](const QUrl& origin) { return sameOrigin(url, origin); });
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
