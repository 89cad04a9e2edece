#pragma once
// The base URLs of the online services that the page calls itself, resolved at each read from the
// backend environment's endpoints. Constant for the page: it receives them once, when the channel
// initialises.
// It lives on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "launcher/frontend/FrontendContext.h"

#include <QString>

namespace orv::launcher_frontend {

class ConfigurationContext : public frontend_contexts::FrontendContext {
    Q_OBJECT
    Q_PROPERTY(QString remoteConfigurationHost READ remoteConfigurationHost CONSTANT)
    Q_PROPERTY(QString authenticationHost READ authenticationHost CONSTANT)
    Q_PROPERTY(QString logInHost READ logInHost CONSTANT)
    Q_PROPERTY(QString embedHost READ embedHost CONSTANT)
    Q_PROPERTY(QString usersHost READ usersHost CONSTANT)

public:
    explicit ConfigurationContext(QObject* parent);

    frontend_contexts::ContextRegistration registration() override;

    // Each "https://" and the host, or empty when the environment resolves no host.
    QString remoteConfigurationHost() const;
    QString authenticationHost() const;
    QString logInHost() const;
    QString embedHost() const;
    QString usersHost() const;
};

} // namespace orv::launcher_frontend
