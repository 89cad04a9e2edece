#pragma once
// In-game rewards for signed-in players: the bonus items of the first game on the store platform it
// was bought on, and the card game's daily login reward. A requestor per game decides whether a
// request is needed and builds it; a listener per attempt judges the reply; WexaRewards retries a
// failed attempt with a growing delay and reports the outcome on its own thread.

#include "foundation/Optional.h"
#include "foundation/UserIdType.h"
#include "launcher/games/GameIdentifiers.h"
#include "online/AuthenticationResults.h"
#include "online/HttpMessage.h"
#include "online/RequestSender.h"
#include "online/ResponseListener.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

namespace orv::reward_handling {

namespace internals {

class RewardListener : public QObject, public holvex::http::ResponseListener {
    Q_OBJECT

public:
    explicit RewardListener(std::uint8_t attempt);

signals:
    void success(holvex::fundamentals::Optional< ::QString> reply);
    void error(std::uint8_t attempt);

protected:
    /// "content '<body>'", or "no content" for an empty body.
    static std::string contentText(const std::string& body);
    /// "404 - Not Found"; the number alone for a status without a reason phrase.
    static std::string statusText(std::int32_t status);

    const std::uint8_t attempt_;
};

/// The first game's claim: 409 (already claimed) and 2xx are successes, the body is not passed on.
class NexvalePrimeUnlockListener : public RewardListener {
    Q_OBJECT

public:
    using RewardListener::RewardListener;
    void onResponse(const holvex::http::HttpRequest& request, const holvex::http::HttpResponse& response) override;
    void onError(const holvex::http::HttpRequest& request, ErrorType error,
                 const holvex::fundamentals::Optional<holvex::http::HttpResponse>& response) override;
};

/// The card game's daily login: 2xx passes the body on as the reply.
class TarnelDailyListener : public RewardListener {
    Q_OBJECT

public:
    using RewardListener::RewardListener;
    void onResponse(const holvex::http::HttpRequest& request, const holvex::http::HttpResponse& response) override;
    void onError(const holvex::http::HttpRequest& request, ErrorType error,
                 const holvex::fundamentals::Optional<holvex::http::HttpResponse>& response) override;
};

class RewardRequestor {
public:
    RewardRequestor(QString gameId, holvex::fundamentals::UserIdType userId);
    virtual ~RewardRequestor() = default;
    virtual bool needsRequest() const = 0;
    /// Whether the reward counts as granted without asking anybody.
    virtual bool succeedsWithoutRequest() const;
    virtual std::shared_ptr<RewardListener> createListener(std::uint8_t attempt) const = 0;
    virtual holvex::http::HttpRequest createRequest() const = 0;

    const QString& gameId() const noexcept { return gameId_; }
    holvex::fundamentals::UserIdType userId() const noexcept { return userId_; }

private:
    QString gameId_;
    holvex::fundamentals::UserIdType userId_;
};

class NexvalePrimeRewards : public RewardRequestor {
public:
    NexvalePrimeRewards(QString gameId, std::string platformId, holvex::fundamentals::UserIdType userId,
                        holvex::authentication::AuthenticationMethod method, bool alreadyUnlocked);
    /// The first game, not yet unlocked, signed in with the persisted refresh token.
    bool needsRequest() const override;
    /// A fresh sign-in (not with the persisted refresh token) unlocks the rewards by itself.
    bool succeedsWithoutRequest() const override;
    std::shared_ptr<RewardListener> createListener(std::uint8_t attempt) const override;
    /// POST "users/<id>/platforms/<platform>/nv41goodies/claims" on the "holvex-library" endpoint.
    holvex::http::HttpRequest createRequest() const override;

private:
    std::string platformId_;
    holvex::authentication::AuthenticationMethod method_;
    bool alreadyUnlocked_;
};

class TarnelRewards : public RewardRequestor {
public:
    using RewardRequestor::RewardRequestor;
    bool needsRequest() const override;
    std::shared_ptr<RewardListener> createListener(std::uint8_t attempt) const override;
    /// GET "users/<id>/daily_login" on the "tarnel-rewards" endpoint.
    holvex::http::HttpRequest createRequest() const override;
};

/// The game's requestor; nothing for a game without rewards.
holvex::fundamentals::Optional<std::unique_ptr<RewardRequestor>> createRewardRequestor(
    const environment::OrvGameId& gameId, const std::string& platformId, holvex::fundamentals::UserIdType userId,
    holvex::authentication::AuthenticationMethod method, bool alreadyUnlocked);

} // namespace internals

class WexaRewards : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint8_t maximumAttempts = 5;

    /// The sender (the HTTP client manager) must outlive the object and every request it sent.
    WexaRewards(std::string platformId, environment::OrvGameId gameId, holvex::http::RequestSender& sender,
                QObject* parent = nullptr);

    /// Checks one game for one user; the answer comes later as success or failure, or not at all
    /// (a game without rewards, nothing to ask).
    void fetchGameRewardStatus(const environment::OrvGameId& gameId, holvex::fundamentals::UserIdType userId,
                               holvex::authentication::AuthenticationMethod method, bool alreadyUnlocked);

signals:
    void success(holvex::fundamentals::UserIdType userId, orv::environment::OrvGameId gameId,
                 holvex::fundamentals::Optional< ::QString> reply);
    void failure(holvex::fundamentals::UserIdType userId);

private:
    void scheduleStatusRequest(std::uint8_t attempt, holvex::fundamentals::UserIdType userId,
                               std::shared_ptr<internals::RewardRequestor> requestor);
    void retryStatusRequest(std::uint8_t attempt, holvex::fundamentals::UserIdType userId,
                            std::shared_ptr<internals::RewardRequestor> requestor);

    std::string platformId_;
    environment::OrvGameId gameId_;
    const std::uint8_t maximumAttempts_ = maximumAttempts;
    holvex::http::RequestSender& sender_;
};

} // namespace orv::reward_handling
