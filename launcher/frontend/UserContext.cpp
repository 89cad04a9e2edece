#include "launcher/frontend/UserContext.h"

#include "foundation/json/Json.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <QJsonObject>
#include <QString>

#include <exception>
#include <utility>

namespace orv::launcher_frontend {

namespace logging = holvex::logging;

namespace {

/// {"avatar1x": medium, "avatar2x": medium_2x} from the avatar text of a sign-in, or null (logged).
QVariant avatarOf(const std::string& text)
{
    const holvex::fundamentals::Optional<Poco::JSON::Object> object = holvex::json::parseObject(text);
    if (!object) {
        logging::logError("Failed to parse user avatar info: '{}'.", logging::outsideText(text));
        return {};
    }
    try {
        const std::string medium = holvex::json::getValue<std::string>("User avatar", *object, "medium");
        const std::string medium2x = holvex::json::getValue<std::string>("User avatar", *object, "medium_2x");
        return QJsonObject{{QStringLiteral("avatar1x"), QString::fromStdString(medium)},
                           {QStringLiteral("avatar2x"), QString::fromStdString(medium2x)}};
    } catch (const std::exception& error) {
        logging::logError("Failed to extract user avatar: {}",
                          logging::outsideText(holvex::error_handling::messageOf(error)));
        return {};
    }
}

} // namespace

UserContext::UserContext(QObject* parent) : FrontendContext(parent) {}

frontend_contexts::ContextRegistration UserContext::registration()
{
    return {QStringLiteral("user"), this, {}};
}

QVariant UserContext::avatar() const
{
    return avatar_;
}

QVariant UserContext::name() const
{
    return name_;
}

QVariant UserContext::id() const
{
    return id_;
}

QVariant UserContext::email() const
{
    return email_;
}

void UserContext::setAvatar(QVariant value)
{
    frontend_contexts::updateProperty(avatar_, std::move(value),
                                      [this](const QVariant& stored) { emit avatarChanged(stored); });
}

void UserContext::setName(QVariant value)
{
    frontend_contexts::updateProperty(name_, std::move(value),
                                      [this](const QVariant& stored) { emit nameChanged(stored); });
}

void UserContext::setId(QVariant value)
{
    frontend_contexts::updateProperty(id_, std::move(value),
                                      [this](const QVariant& stored) { emit idChanged(stored); });
}

void UserContext::setEmail(QVariant value)
{
    frontend_contexts::updateProperty(email_, std::move(value),
                                      [this](const QVariant& stored) { emit emailChanged(stored); });
}

void UserContext::onSignInFinished(holvex::authentication::AuthenticationMethod, holvex::http::SignInResult result)
{
    if (result.status != 0) {
        return;
    }
    setAvatar(avatarOf(result.avatar));
    setName(QString::fromStdString(result.username));
    // The one place where the user id becomes text: unsigned, so the largest ids stay positive.
    setId(QString::number(result.userId, 10));
    setEmail(QString::fromStdString(result.email));
}

void UserContext::onSignOutFinished()
{
    setAvatar(QVariant());
    setName(QVariant());
    setId(QVariant());
    setEmail(QVariant());
}

} // namespace orv::launcher_frontend
