#pragma once
// What the embed pages, where the sign-in hands over its authorization code, may reach: published
// under the authentication context's name, it passes the code on and shows the sign-in state, and
// nothing else (no token, no sign-out, no other context).

#include <QObject>
#include <QString>

namespace orv::launcher_frontend {

class AuthenticationContext;

class SignInBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString signInState READ signInState NOTIFY signInStateChanged)

public:
    /// The context outlives the bridge (both are the main window's).
    SignInBridge(AuthenticationContext& context, QObject* parent);

    QString signInState() const;

signals:
    void signInStateChanged(QString newState);

public slots:
    void signInWithAuthorizationCode(QString code);

private:
    AuthenticationContext& context_;
};

} // namespace orv::launcher_frontend
