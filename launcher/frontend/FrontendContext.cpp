#include "launcher/frontend/FrontendContext.h"

namespace orv::frontend_contexts {

ContextRegistrations collectContextRegistrations(const QObject& owner)
{
    ContextRegistrations registrations;
    for (FrontendContext* context : owner.findChildren<FrontendContext*>()) {
        ContextRegistration registration = context->registration();
        QString name = registration.channelName;
        registrations.insert_or_assign(std::move(name), std::move(registration));
    }
    return registrations;
}

} // namespace orv::frontend_contexts
