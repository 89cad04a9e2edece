#pragma once
// The signed-in user as the page shows them: avatar, name, id and e-mail address, each null while
// nobody is signed in.
// It lives on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "launcher/frontend/FrontendContext.h"
#include "online/AuthenticationResults.h"

#include <QVariant>

namespace orv::launcher_frontend {

class UserContext : public frontend_contexts::FrontendContext {
    Q_OBJECT
    Q_PROPERTY(QVariant avatar READ avatar WRITE setAvatar NOTIFY avatarChanged)
    Q_PROPERTY(QVariant name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QVariant id READ id WRITE setId NOTIFY idChanged)
    Q_PROPERTY(QVariant email READ email WRITE setEmail NOTIFY emailChanged)

public:
    explicit UserContext(QObject* parent);

    frontend_contexts::ContextRegistration registration() override;

    /// Null, or an object with the strings "avatar1x" and "avatar2x".
    QVariant avatar() const;
    QVariant name() const;
    /// Null, or the user id as unsigned decimal text.
    QVariant id() const;
    QVariant email() const;
    // Each stores and emits only when the value differs.
    void setAvatar(QVariant value);
    void setName(QVariant value);
    void setId(QVariant value);
    void setEmail(QVariant value);

signals:
    void avatarChanged(QVariant newValue);
    void nameChanged(QVariant newValue);
    void idChanged(QVariant newValue);
    void emailChanged(QVariant newValue);

public slots:
    /// A failed sign-in changes nothing; the previous user's values stay until a sign-out.
    void onSignInFinished(holvex::authentication::AuthenticationMethod method, holvex::http::SignInResult result);
    void onSignOutFinished();

private:
    QVariant avatar_;
    QVariant name_;
    QVariant id_;
    QVariant email_;
};

} // namespace orv::launcher_frontend
