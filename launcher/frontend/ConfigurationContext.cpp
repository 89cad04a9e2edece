#include "launcher/frontend/ConfigurationContext.h"

#include "environment/ConfigurationProvider.h"

namespace orv::launcher_frontend {

namespace {

using holvex::configuration::ConfigurationProvider;

// The accessors put the scheme in front themselves, and leave an empty host empty.
QString resolved(std::string (ConfigurationProvider::*accessor)(bool) const)
{
    return QString::fromStdString((ConfigurationProvider::instance().*accessor)(true));
}

} // namespace

ConfigurationContext::ConfigurationContext(QObject* parent) : FrontendContext(parent) {}

frontend_contexts::ContextRegistration ConfigurationContext::registration()
{
    return {QStringLiteral("configuration"), this, {}};
}

QString ConfigurationContext::remoteConfigurationHost() const
{
    return resolved(&ConfigurationProvider::remoteConfigEndpoint);
}

QString ConfigurationContext::authenticationHost() const
{
    return resolved(&ConfigurationProvider::authEndpoint);
}

QString ConfigurationContext::logInHost() const
{
    return resolved(&ConfigurationProvider::loginEndpoint);
}

QString ConfigurationContext::embedHost() const
{
    return resolved(&ConfigurationProvider::embedEndpoint);
}

QString ConfigurationContext::usersHost() const
{
    return resolved(&ConfigurationProvider::usersEndpoint);
}

} // namespace orv::launcher_frontend
