/*
 * Asks web services for a user's game rewards and turns the replies into success or failure
 * signals. fetchGameRewardStatus picks a requestor by game and then sends a request, succeeds at
 * once or stays silent. Each attempt builds its own request and listener, and the listener's
 * signal leads either to the public success signal or into retryStatusRequest, which schedules the
 * next attempt. The attempt number is not kept in WexaRewards: it travels in the listener and
 * comes back with the error signal, so several fetches can run side by side.
 */
#include "launcher/games/Rewards.h"

#include "connection/RequestDeadlines.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/HttpStatusCode.h"
#include "online/TokenRequests.h"
#include "environment/ConfigurationProvider.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace orv::reward_handling {

using holvex::authentication::AuthenticationMethod;
using holvex::fundamentals::Optional;
using holvex::fundamentals::UserIdType;
using holvex::http::HttpRequest;
using holvex::http::HttpResponse;

namespace internals {

namespace {

// Both ends are included: 200 and 299 count as success, while 300 and 409 do not. A listener that
// accepts another status has to test for it itself.
bool isSuccessStatus(std::int32_t status)
{
    return status >= 200 && status <= 299;
}

/// The most a reward answer may hold once decoded: a claim's outcome or a daily login's state, a
/// small JSON document, with room to spare. The engine's cap for any answer is far larger, and a
/// small compressed answer can inflate up to it.
constexpr std::uint64_t rewardAnswerLimit = 256 * 1024;

/// An authorised, high-priority request to an endpoint host (which may carry a port of its own).
HttpRequest rewardRequest(holvex::http::HttpMethod method, const std::string& endpointHost, std::string resource)
{
    HttpRequest request(holvex::http::AuthorisationKind::BearerHeader, holvex::http::RequestPriority::HighPriority);
    request.method = method;
    holvex::http::targetEndpoint(request, endpointHost);
    request.resource = std::move(resource);
    request.timeout = 10;
    request.deadline = holvex::http::deadlineOf(holvex::http::RequestKind::Rewards);
    request.maximumBodySize = rewardAnswerLimit;
    request.version = holvex::http::HttpVersion::Http11;
    return request;
}

} // namespace

RewardListener::RewardListener(std::uint8_t attempt) : attempt_(attempt) {}

std::string RewardListener::contentText(const std::string& body)
{
    return body.empty() ? std::string("no content") : fmt::format("content '{}'", holvex::logging::outsideText(body));
}

std::string RewardListener::statusText(std::int32_t status)
{
    try {
        // The cast does not check the value; it is the formatter that throws for a status it does
        // not know. The handler then returns the plain digits, so the log line is still written
        // and the error signal after it is still emitted.
        return fmt::format("{:f}", static_cast<holvex::http::HttpStatusCode>(status));
    } catch (const std::logic_error&) {
        // A status outside the table must still be reported, not end the listener.
        return std::to_string(status);
    }
}

void NexvalePrimeUnlockListener::onResponse(const HttpRequest& request, const HttpResponse& response)
{
    // Without this separate test a 409 would fall to the error branch and be retried, although the
    // claim already exists.
    if (response.status == 409) {
        holvex::logging::logInformation(
            "Nexvale Prime rewards have already been unlocked. Treating request [{}] as successful.", request.id);
        emit success({});
    } else if (isSuccessStatus(response.status)) {
        holvex::logging::logInformation("Request [{}] to unlock Nexvale Prime rewards succeeded.", request.id);
        // The reply is left empty, so receivers of the success signal get no body for this game,
        // whether the claim was new or old.
        emit success({});
    } else {
        holvex::logging::logError("Request [{}] to unlock Nexvale Prime rewards failed with code {} and {}.",
                                  request.id, statusText(response.status), contentText(response.body));
        // Any other status, a 4xx included, takes the retry path; retryStatusRequest decides by
        // the attempt number alone whether to go on.
        emit error(attempt_);
    }
}

void NexvalePrimeUnlockListener::onError(const HttpRequest& request, ErrorType errorType,
                                         const Optional<HttpResponse>& /*response*/)
{
    holvex::logging::logError("Request [{}] to unlock Nexvale Prime rewards failed: {}", request.id, errorType);
    emit error(attempt_);
}

void TarnelDailyListener::onResponse(const HttpRequest& request, const HttpResponse& response)
{
    if (isSuccessStatus(response.status)) {
        holvex::logging::logInformation("Request [{}] for TARNEL daily rewards succeeded.", request.id);
        // An empty body becomes an empty Optional rather than an empty string, so a receiver can
        // tell that the server sent no content.
        Optional<QString> reply;
        if (!response.body.empty()) {
            reply = QString::fromStdString(response.body);
        }
        emit success(reply);
    } else {
        holvex::logging::logError("Request [{}] for TARNEL daily rewards failed with code {} and {}.", request.id,
                                  statusText(response.status), contentText(response.body));
        emit error(attempt_);
    }
}

void TarnelDailyListener::onError(const HttpRequest& request, ErrorType errorType,
                                  const Optional<HttpResponse>& /*response*/)
{
    holvex::logging::logError("Request [{}] for TARNEL daily rewards failed: {}", request.id, errorType);
    emit error(attempt_);
}

RewardRequestor::RewardRequestor(QString gameId, UserIdType userId) : gameId_(std::move(gameId)), userId_(userId) {}

bool RewardRequestor::succeedsWithoutRequest() const
{
    return false;
}

NexvalePrimeRewards::NexvalePrimeRewards(QString gameId, std::string platformId, UserIdType userId,
                                         AuthenticationMethod method, bool alreadyUnlocked)
    : RewardRequestor(std::move(gameId), userId), platformId_(std::move(platformId)), method_(method),
      alreadyUnlocked_(alreadyUnlocked)
{
}

bool NexvalePrimeRewards::needsRequest() const
{
    // With a refresh token and alreadyUnlocked set, this is false and succeedsWithoutRequest is
    // false too, so fetchGameRewardStatus emits nothing at all.
    return gameId() == environment::nexvalePrimeGameId.toQString() && !alreadyUnlocked_
           && method_ == AuthenticationMethod::RefreshToken;
}

bool NexvalePrimeRewards::succeedsWithoutRequest() const
{
    // The unlocked flag plays no part here: a sign-in by another method reports success even when
    // the rewards were unlocked before.
    return method_ != AuthenticationMethod::RefreshToken;
}

std::shared_ptr<RewardListener> NexvalePrimeRewards::createListener(std::uint8_t attempt) const
{
    return std::make_shared<NexvalePrimeUnlockListener>(attempt);
}

HttpRequest NexvalePrimeRewards::createRequest() const
{
    // The endpoint is read from the configuration on every call, and each attempt calls this
    // method again, so a retry uses the value held at that time.
    return rewardRequest(holvex::http::HttpMethod::Post,
                         holvex::configuration::ConfigurationProvider::instance().holvexLibraryEndpoint(),
                         fmt::format("users/{userId}/platforms/{platformId}/nv41goodies/claims",
                                     fmt::arg("userId", userId()), fmt::arg("platformId", platformId_)));
}

bool TarnelRewards::needsRequest() const
{
    // The sign-in method and the unlocked flag are not passed to this class, so every fetch for
    // this game leads to a request.
    return gameId() == environment::tarnelGameId.toQString();
}

std::shared_ptr<RewardListener> TarnelRewards::createListener(std::uint8_t attempt) const
{
    return std::make_shared<TarnelDailyListener>(attempt);
}

HttpRequest TarnelRewards::createRequest() const
{
    return rewardRequest(holvex::http::HttpMethod::Get,
                         holvex::configuration::ConfigurationProvider::instance().tarnelRewardsEndpoint(),
                         fmt::format("users/{}/daily_login", userId()));
}

Optional<std::unique_ptr<RewardRequestor>> createRewardRequestor(const environment::OrvGameId& gameId,
                                                                 const std::string& platformId, UserIdType userId,
                                                                 AuthenticationMethod method, bool alreadyUnlocked)
{
    if (gameId == environment::nexvalePrimeGameId) {
        return std::unique_ptr<RewardRequestor>(
            std::make_unique<NexvalePrimeRewards>(gameId.toQString(), platformId, userId, method, alreadyUnlocked));
    }
    if (gameId == environment::tarnelGameId) {
        return std::unique_ptr<RewardRequestor>(std::make_unique<TarnelRewards>(gameId.toQString(), userId));
    }
    return {};
}

} // namespace internals

WexaRewards::WexaRewards(std::string platformId, environment::OrvGameId gameId, holvex::http::RequestSender& sender,
                         QObject* parent)
    : QObject(parent), platformId_(std::move(platformId)), gameId_(std::move(gameId)), sender_(sender)
{
    // The listeners' signals cross threads, so their argument types must be known to Qt.
    qRegisterMetaType<Optional<QString>>("holvex::fundamentals::Optional< ::QString>");
    // The game id is an argument of this class's own success signal, not of the listeners'
    // signals; it is registered for receivers that live on another thread.
    qRegisterMetaType<environment::OrvGameId>("orv::environment::OrvGameId");
    qRegisterMetaType<std::uint8_t>("std::uint8_t");
}

void WexaRewards::fetchGameRewardStatus(const environment::OrvGameId& gameId, UserIdType userId,
                                        AuthenticationMethod method, bool alreadyUnlocked)
{
    auto requestor = internals::createRewardRequestor(gameId, platformId_, userId, method, alreadyUnlocked);
    if (!requestor.hasValue()) {
        holvex::logging::logDebug("The game '{}' does not support rewards.", gameId);
        return;
    }
    if ((*requestor)->needsRequest()) {
        // Ownership moves from the unique pointer to a shared one because the requestor must last
        // until the final attempt: the error handler of each listener holds a copy.
        scheduleStatusRequest(1, userId, std::shared_ptr<internals::RewardRequestor>(std::move(*requestor)));
    } else if ((*requestor)->succeedsWithoutRequest()) {
        // This signal is emitted inside the call to fetchGameRewardStatus, so a receiver must be
        // connected before the call.
        emit success(userId, gameId, {});
    }
}

void WexaRewards::scheduleStatusRequest(std::uint8_t attempt, UserIdType userId,
                                        std::shared_ptr<internals::RewardRequestor> requestor)
{
    holvex::logging::logInformation("Scheduling request to get the game reward status for user {}. Attempt {}/{}.",
                                    userId, attempt, maximumAttempts_);
    Optional<HttpRequest> built;
    try {
        built = requestor->createRequest();
    } catch (const std::exception& error) {
        // An endpoint the remote configuration spoiled: no retry can build it either.
        holvex::logging::logError("Cannot build the request for the game reward status of user {}: {}", userId,
                                  holvex::logging::outsideText(holvex::error_handling::messageOf(error)));
        emit failure(userId);
        return;
    }
    const HttpRequest& request = *built;
    const std::shared_ptr<internals::RewardListener> listener = requestor->createListener(attempt);
    const environment::OrvGameId gameId(requestor->gameId());
    // Both connections must exist before the request is sent, or an early reply would be lost.
    // Passing this as the context makes Qt run the lambdas on this object's thread, and ends the
    // connections when the object is destroyed.
    connect(listener.get(), &internals::RewardListener::success, this,
            [this, userId, gameId](const Optional<QString>& reply) { emit success(userId, gameId, reply); });
    connect(listener.get(), &internals::RewardListener::error, this,
            [this, userId, requestor](std::uint8_t failedAttempt) {
                retryStatusRequest(failedAttempt, userId, requestor);
            });
    if (attempt == 1) {
        sender_.sendRequest(request, listener);
    } else {
        // The wait grows by 500 ms per attempt: attempt 2 waits 500 ms, attempt 3 waits 1000 ms
        // and attempt 5 waits 2000 ms. The first attempt is sent without a delay by the branch
        // above.
        sender_.sendRequestAfter(std::chrono::milliseconds((attempt - 1) * 500), request, listener);
    }
}

void WexaRewards::retryStatusRequest(std::uint8_t attempt, UserIdType userId,
                                     std::shared_ptr<internals::RewardRequestor> requestor)
{
    // The parameter is the attempt that just failed. With the limit of 5, failures 1 to 4 schedule
    // attempts 2 to 5, and the failure of attempt 5 emits the failure signal once for the whole
    // fetch.
    if (attempt < maximumAttempts_) {
        holvex::logging::logWarning("Failed to get the game reward status for user {} on attempt {}/{}. Retrying.",
                                    userId, attempt, maximumAttempts_);
        scheduleStatusRequest(static_cast<std::uint8_t>(attempt + 1), userId, std::move(requestor));
    } else {
        holvex::logging::logError(
            "Failed to get the game reward status for user {}. Reached the maximum number of attempts ({}). Will "
            "not retry again.",
            userId, attempt);
        emit failure(userId);
    }
}

} // namespace orv::reward_handling
