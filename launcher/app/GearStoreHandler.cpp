#include "launcher/app/GearStoreHandler.h"

#include "connection/RequestDeadlines.h"
#include "foundation/time/Clock.h"
#include "foundation/json/Json.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "online/HttpClientManager.h"
#include "online/SynchronousRequest.h"
#include "online/TokenRequests.h"
#include "online/Url.h"
#include "environment/ConfigurationProvider.h"

#include <Poco/JSON/Object.h>

#include <QUrl>

#include <fmt/format.h>

namespace holvex::launcher_application {

namespace {

// Build settings: the merchandise store's own OAuth client and the launcher's discount code.
constexpr const char* gearStoreClientId = ORV_GEAR_STORE_CLIENT_ID;
constexpr const char* gearStoreDiscountCode = ORV_GEAR_STORE_DISCOUNT_CODE;

constexpr int oneAttempt = 0;

/// The address as an error text may show it: the code shortened like every sensitive value.
std::string shownUrl(const QUrl& url)
{
    return http::internals::maskSensitivePairs(url.toDisplayString().toStdString(), true);
}

} // namespace

http::HttpRequest createGearStoreCodeRequest(const std::string& refreshToken)
{
    http::HttpRequest request(http::AuthorisationKind::BearerHeader, http::RequestPriority::HighPriority);
    request.method = http::HttpMethod::Post;
    http::targetEndpoint(request, configuration::ConfigurationProvider::instance().authEndpoint(false));
    request.resource = fmt::format("clients/{}/authorization-codes", gearStoreClientId);
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    // Encoded once, so that a token holding "&", "=", "+" or "%" reaches the service unchanged.
    request.body = "refresh_token=" + http::percentEncode(refreshToken);
    request.timeout = 3;
    request.deadline = http::deadlineOf(http::RequestKind::TokenService);
    request.maximumBodySize = http::tokenServiceAnswerLimit;
    request.useETagCache = false;
    return request;
}

std::string gearStoreUrl(const std::string& code)
{
    const std::string host = configuration::ConfigurationProvider::instance().wexaGearStoreEndpoint();
    return fmt::format("https://{}?code={}&discount={}&utm_source=display_gear&utm_medium=banner"
                       "&utm_campaign=orv_launcher",
                       host, http::percentEncode(code), gearStoreDiscountCode);
}

GearStoreHandler::GearStoreHandler(http::HttpClientManager* httpClientManager, QObject* parent)
    : QObject(parent), httpClientManager_(httpClientManager), executor_("Store Handler Requester", 1),
      urlHandler_(std::make_unique<QtUrlHandler>())
{
}

GearStoreHandler::~GearStoreHandler() = default;

void GearStoreHandler::open(const std::string& refreshToken)
{
    executor_.execute<std::string>(
        "Fetch Orv Gear Store Authorisation Code",
        [this, refreshToken](const fundamentals::AbortSignal& abortSignal) {
            return fetchAuthorisationCode(refreshToken, abortSignal);
        },
        // The executor hands an exception of this continuation to the failure continuation too.
        [this](std::string&& code) { openStoreUrl(code); },
        [this](const std::exception& error) {
            logging::logError("Failed to get the authorisation code for the ORV Gear Store. {}",
                              logging::outsideText(error_handling::messageOf(error)));
            emit openFinished(false);
        });
}

std::string GearStoreHandler::fetchAuthorisationCode(const std::string& refreshToken,
                                                     const fundamentals::AbortSignal& abortSignal)
{
    http::HttpRequest request = createGearStoreCodeRequest(refreshToken);
    http::HttpResponse response;
    const http::RequestState state = http::SynchronousRequest(*httpClientManager_, request, response, oneAttempt,
                                                              &abortSignal, fundamentals::steadyClock());
    if (state != http::RequestState::Ready) {
        throw error_handling::TracedError(fmt::format("The request for the ORV Gear Store state was {}.", state));
    }
    if (response.status < 200 || response.status > 299) {
        throw error_handling::TracedError(
            fmt::format("The response for the ORV Gear Store error code was '{}' with the content '{}'.",
                        response.status, response.body));
    }
    const auto object = json::parseObject(response.body);
    if (!object.hasValue()) {
        throw error_handling::TracedError(fmt::format(
            "The response for the ORV Gear Store did not contain a JSON object, response content '{}'.",
            response.body));
    }
    json::requireField("Object", *object, "authorization_code");
    return json::convertValue<std::string>(object->get("authorization_code"), "Object", "authorization_code");
}

void GearStoreHandler::openStoreUrl(const std::string& code)
{
    const QUrl url(QString::fromStdString(gearStoreUrl(code)), QUrl::TolerantMode);
    if (!url.isValid()) {
        throw error_handling::TracedError(fmt::format("The ORV Gear store URL is not valid, '{}'.", shownUrl(url)));
    }
    try {
        urlHandler_->openUrl(url);
    } catch (const error_handling::TracedError&) {
        // The handler's own text shows the code in full.
        throw error_handling::TracedError(fmt::format("Failed to open the URL '{}'.", shownUrl(url)));
    }
    emit openFinished(true);
}

} // namespace holvex::launcher_application
