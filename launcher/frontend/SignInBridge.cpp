#include "launcher/frontend/SignInBridge.h"

#include "launcher/frontend/AuthenticationContext.h"
#include "logging/LogTemplate.h"

#include <utility>

namespace orv::launcher_frontend {

SignInBridge::SignInBridge(AuthenticationContext& context, QObject* parent, launcher_ui::internals::SteadyClock clock)
    : QObject(parent), context_(context), signIns_(signInLimit, signInSpan, clock),
      refusals_(signInSpan, std::move(clock))
{
    connect(&context_, &AuthenticationContext::signInStateChanged, this, &SignInBridge::signInStateChanged);
}

QString SignInBridge::signInState() const
{
    return context_.property("signInState").toString();
}

void SignInBridge::signInWithAuthorizationCode(QString code)
{
    // Checked before anything is logged or sent: a refused call costs a comparison and a count.
    if (code == lastCode_) {
        if (refusals_.refuse()) {
            holvex::logging::logWarning(
                "Refused an authorization code from the embed page that was already handed over.");
        }
        return;
    }
    if (!signIns_.allow()) {
        if (refusals_.refuse()) {
            holvex::logging::logWarning("Refused more than {} sign-ins from the embed page within {} seconds.",
                                        signInLimit,
                                        std::chrono::duration_cast<std::chrono::seconds>(signInSpan).count());
        }
        return;
    }
    refusals_.end();
    lastCode_ = code;
    context_.handOverAuthorizationCode(std::move(code));
}

} // namespace orv::launcher_frontend
