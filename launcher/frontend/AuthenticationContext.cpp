#include "launcher/frontend/AuthenticationContext.h"

#include <QDebug>

#include <stdexcept>
#include <string>
#include <utility>

namespace orv::launcher_frontend {

using holvex::authentication::AuthenticationMethod;

QString AuthenticationContext::toString(SignInState state)
{
    switch (state) {
    case SignInState::notAttempted:
        return QStringLiteral("notAttempted");
    case SignInState::inProgress:
        return QStringLiteral("inProgress");
    case SignInState::refreshTokenFailed:
        return QStringLiteral("refreshTokenFailed");
    case SignInState::authorizationCodeFailed:
        return QStringLiteral("authorizationCodeFailed");
    case SignInState::succeeded:
        return QStringLiteral("succeeded");
    case SignInState::signedOut:
        return QStringLiteral("signedOut");
    }
    throw std::logic_error("Unrecognised conversion of the strong enumeration type AuthenticationContext::SignInState("
                           + std::to_string(static_cast<int>(state)) + ") to its weak type mapping.");
}

AuthenticationContext::AuthenticationContext(QObject* parent, const launcher_ui::internals::SteadyClock& clock)
    : FrontendContext(parent), signInState_(toString(SignInState::notAttempted)),
      signIns_("sign-ins", signInLimit, signInSpan, clock), signOuts_("sign-outs", signOutLimit, signOutSpan, clock)
{
}

frontend_contexts::ContextRegistration AuthenticationContext::registration()
{
    return {QStringLiteral("authentication"), this, {}};
}

QVariant AuthenticationContext::accessToken() const
{
    return accessToken_;
}

void AuthenticationContext::setAccessToken(QVariant value)
{
    frontend_contexts::updateProperty(accessToken_, std::move(value),
                                      [this](const QVariant& stored) { emit accessTokenChanged(stored); });
}

QString AuthenticationContext::signInState() const
{
    return signInState_;
}

void AuthenticationContext::signInWithAuthorizationCode(QString code)
{
    if (!signIns_.allow()) {
        return;
    }
    handOverAuthorizationCode(std::move(code));
}

void AuthenticationContext::handOverAuthorizationCode(QString code)
{
    emit signInWithAuthorizationCodeRequested(code);
}

void AuthenticationContext::signOut()
{
    if (!signOuts_.allow()) {
        return;
    }
    emit signOutRequested();
}

void AuthenticationContext::onAccessTokenRefreshed(holvex::http::RefreshAccessTokenResult result)
{
    if (result.status == 0) {
        setAccessToken(QString::fromStdString(result.accessToken));
    }
}

void AuthenticationContext::onSignInFinished(AuthenticationMethod method, holvex::http::SignInResult result)
{
    SignInState state = SignInState::succeeded;
    if (result.status != 0) {
        switch (method) {
        case AuthenticationMethod::RefreshToken:
        case AuthenticationMethod::CurrentUser:
            state = SignInState::refreshTokenFailed;
            break;
        case AuthenticationMethod::AuthorizationCode:
            state = SignInState::authorizationCodeFailed;
            break;
        default:
            qCritical() << "Unrecognized AuthenticationMethod value:" << static_cast<int>(method);
            return;
        }
    } else {
        setAccessToken(QString::fromStdString(result.accessToken));
    }
    setSignInState(state);
}

void AuthenticationContext::onSignInStarted()
{
    setSignInState(SignInState::inProgress);
}

void AuthenticationContext::onSignOutFinished()
{
    setSignInState(SignInState::signedOut);
    setAccessToken(QVariant());
}

void AuthenticationContext::setSignInState(SignInState state)
{
    frontend_contexts::updateProperty(signInState_, toString(state),
                                      [this](const QString& stored) { emit signInStateChanged(stored); });
}

} // namespace orv::launcher_frontend
