#pragma once
// The page's sign-in: the request to sign in with an authorization code and to sign out, the
// current access token and the sign-in state. The application does the work and reports back
// through the native slots. Each code costs a request to the token service, and each sign-out the
// stored credentials' removal (logged), so only a few of each go through in any span of time.
// It lives on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "launcher/frontend/FrontendContext.h"
#include "launcher/frontend/RateLimit.h"
#include "online/AuthenticationResults.h"

#include <QString>
#include <QVariant>

namespace orv::launcher_frontend {

class AuthenticationContext : public frontend_contexts::FrontendContext {
    Q_OBJECT
    Q_PROPERTY(QVariant accessToken READ accessToken WRITE setAccessToken NOTIFY accessTokenChanged)
    Q_PROPERTY(QString signInState MEMBER signInState_ NOTIFY signInStateChanged)

public:
    /// The names are what the page reads.
    enum class SignInState {
        notAttempted = 0,
        inProgress = 1,
        refreshTokenFailed = 2,
        authorizationCodeFailed = 3,
        succeeded = 4,
        signedOut = 5,
    };

    /// The state's name; another value throws std::logic_error.
    static QString toString(SignInState state);

    /// How many codes the page may hand over within signInSpan.
    static constexpr std::size_t signInLimit = 3;
    static constexpr std::chrono::milliseconds signInSpan{10000};
    /// How many sign-outs the page may ask for within signOutSpan.
    static constexpr std::size_t signOutLimit = 3;
    static constexpr std::chrono::milliseconds signOutSpan{10000};

    /// The clock is for tests.
    explicit AuthenticationContext(QObject* parent, const launcher_ui::internals::SteadyClock& clock =
                                                        launcher_ui::internals::steadyClock());

    frontend_contexts::ContextRegistration registration() override;

    /// Null, or the current access token as a string.
    QVariant accessToken() const;
    /// Stores and emits accessTokenChanged only when the value differs.
    void setAccessToken(QVariant value);
    QString signInState() const;
    /// Hands the code over at once: for the embed pages' bridge, which keeps a limit of its own.
    void handOverAuthorizationCode(QString code);

signals:
    void accessTokenChanged(QVariant newValue);
    void signInStateChanged(QString newState);
    void signInWithAuthorizationCodeRequested(QString code);
    void signOutRequested();

public slots:
    /// Within the limit, hands the code over; a refused one changes nothing.
    void signInWithAuthorizationCode(QString code);
    /// Within the limit, asks for the sign-out; a refused one changes nothing.
    void signOut();
    void onAccessTokenRefreshed(holvex::http::RefreshAccessTokenResult result);
    void onSignInFinished(holvex::authentication::AuthenticationMethod method, holvex::http::SignInResult result);
    void onSignInStarted();
    void onSignOutFinished();

private:
    void setSignInState(SignInState state);

    QVariant accessToken_;
    QString signInState_;
    launcher_ui::internals::OpenBudget signIns_;
    launcher_ui::internals::OpenBudget signOuts_;
};

} // namespace orv::launcher_frontend
