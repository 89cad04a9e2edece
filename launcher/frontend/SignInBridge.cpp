#include "launcher/frontend/SignInBridge.h"

#include "launcher/frontend/AuthenticationContext.h"

namespace orv::launcher_frontend {

SignInBridge::SignInBridge(AuthenticationContext& context, QObject* parent) : QObject(parent), context_(context)
{
    connect(&context_, &AuthenticationContext::signInStateChanged, this, &SignInBridge::signInStateChanged);
}

QString SignInBridge::signInState() const
{
    return context_.property("signInState").toString();
}

void SignInBridge::signInWithAuthorizationCode(QString code)
{
    context_.signInWithAuthorizationCode(code);
}

} // namespace orv::launcher_frontend
