#pragma once
// What the embed pages, where the sign-in hands over its authorization code, may reach: published
// under the authentication context's name, it passes the code on and shows the sign-in state, and
// nothing else (no token, no sign-out, no other context). A page can call it without end: each
// code costs a request to the token service, so only a few go through in any span of time.

#include "launcher/frontend/RateLimit.h"

#include <QObject>
#include <QString>

namespace orv::launcher_frontend {

class AuthenticationContext;

class SignInBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString signInState READ signInState NOTIFY signInStateChanged)

public:
    /// How many codes a page may hand over within signInSpan.
    static constexpr std::size_t signInLimit = 3;
    static constexpr std::chrono::milliseconds signInSpan{10000};

    /// The context outlives the bridge (both are the main window's). The clock is for tests.
    SignInBridge(AuthenticationContext& context, QObject* parent,
                 launcher_ui::internals::SteadyClock clock = launcher_ui::internals::steadyClock());

    QString signInState() const;

signals:
    void signInStateChanged(QString newState);

public slots:
    void signInWithAuthorizationCode(QString code);

private:
    AuthenticationContext& context_;
    launcher_ui::internals::RateLimit signIns_;
    launcher_ui::internals::RefusalBursts refusals_;
    // A code is good for one exchange: handed over again it could only fail, and its failure
    // would replace the outcome of the first.
    QString lastCode_;
};

} // namespace orv::launcher_frontend
