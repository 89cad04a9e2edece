/*
 * Builds usage events and uploads them through a single executor. Each entry point packs its event
 * into a closure and hands it to sendMetrics, which queues it with handlers that log the outcome
 * and call the optional callback. The closures run later, so they copy their arguments and reach
 * the sender through the captured manager. Page events must also pass a check on the queue's
 * length, which the launch events skip.
 */
#include "launcher/frontend/MetricsManager.h"

#include "foundation/json/Json.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/HttpEnumerations.h"
#include "online/MetricsApi.h"
#include "online/OAuthCredentials.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <fmt/format.h>

namespace orv::launcher_metrics {

using holvex::fundamentals::AbortSignal;
using holvex::fundamentals::Optional;

namespace {

/// Requests with the launcher's first API client.
holvex::metrics::MetricsApi metricsApi(const AbortSignal& abortSignal, holvex::http::AuthenticatedRequestSender& sender)
{
    // Built anew for each operation, because the client takes that operation's own abort signal.
    return holvex::metrics::MetricsApi(abortSignal, sender, holvex::http::apiClientCredentials().clientId);
}

std::string newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::string utcNow()
{
    // ISO 8601 in whole seconds with a trailing Z for UTC; milliseconds are cut off.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
}

/// The page's data as a JSON object; nothing for null data or data that is no object.
Optional<Poco::JSON::Object> frontendData(const QVariant& data)
{
    if (data.isNull()) {
        return {};
    }
    // The detour through JSON text carries the object from Qt's JSON types to Poco's.
    const QByteArray text = QJsonDocument(data.toJsonObject()).toJson();
    Optional<Poco::JSON::Object> parsed = holvex::json::parseObject(text.toStdString());
    if (!parsed.hasValue()) {
        // convert() changes the variant in place, so it works on a copy. When no string can be
        // made of the data, the log line shows empty quotes.
        QVariant converted = data;
        const QString shown = converted.convert(QMetaType::QString) ? converted.toString() : QString();
        holvex::logging::logError("Failed to parse frontend metrics data: '{}'.",
                                  holvex::logging::outsideText(shown.toStdString()));
    }
    return parsed;
}

} // namespace

std::string_view metricEventTypeName(MetricEventType type)
{
    switch (type) {
    case MetricEventType::AppLaunched: return "app_launched";
    case MetricEventType::GameLaunched: return "game_launched";
    case MetricEventType::LauncherSkipped: return "launcher_skipped";
    }
    holvex::http::internals::throwUnrecognisedConversion("MetricEventType", static_cast<long long>(type));
}

MetricsManager::MetricsManager(holvex::http::AuthenticatedRequestSender& sender, std::string instanceId)
    : executor_("MetricsManager request executor", 1), sender_(sender), instanceId_(std::move(instanceId))
{
}

holvex::http::DefaultHeadersProvider MetricsManager::metricsHeadersProvider() const
{
    // The provider holds its own copy of the id, so it does not depend on the manager's lifetime.
    return [instanceId = instanceId_] { return holvex::metrics::metricsHeaders(instanceId, {}); };
}

void MetricsManager::onAppLaunched(const bool& isFirstLaunch,
                                   const holvex::fundamentals::language::QuvLanguage& language,
                                   const orv::environment::OrvGameId& gameId)
{
    // Time and event id are made inside the closure, so an event that waited in the queue carries
    // the time its request was built. The empty callback means that the outcome is only logged.
    sendMetrics(
        [this, isFirstLaunch, language, game = gameId.toStdString()](const AbortSignal& abortSignal) {
            metricsApi(abortSignal, sender_).sendAppLaunched(utcNow(), newUuid(), isFirstLaunch, language, game);
        },
        std::string(metricEventTypeName(MetricEventType::AppLaunched)), {});
}

void MetricsManager::onGameLaunchSuccess(const holvex::fundamentals::SupportedPlatform& platform,
                                         const orv::environment::OrvGameId& gameId,
                                         const std::function<void(bool)>& onFinished)
{
    sendMetrics(
        [this, platform, game = gameId.toStdString()](const AbortSignal& abortSignal) {
            metricsApi(abortSignal, sender_).sendGameLaunched(utcNow(), newUuid(), platform, game);
        },
        std::string(metricEventTypeName(MetricEventType::GameLaunched)), onFinished);
}

void MetricsManager::onFrontendMetricsDataReceived(const QString& type, const QString& date, const QVariant& data)
{
    const std::string typeName = type.toStdString();
    // Checked before anything is converted or queued. With a count of 99 the event is accepted,
    // with 100 it is dropped. The count covers launch events too, as they share the executor.
    if (executor_.pendingOperationCount() >= maxWaitingFrontendEvents) {
        // If five events in a row find the queue full, only the first writes a warning. The next
        // accepted event clears the flag, so a later burst is logged again.
        if (!droppingFrontendEvents_) {
            holvex::logging::logWarning("Dropped the page's '{}' launcher metrics: {} uploads are waiting.",
                                        holvex::logging::outsideText(typeName), maxWaitingFrontendEvents);
        }
        droppingFrontendEvents_ = true;
        return;
    }
    droppingFrontendEvents_ = false;
    // The date is the page's own, while the event id is made when the upload runs. The data is
    // also converted only then, so its parse error appears at that point and not when the page
    // sends the event.
    sendMetrics(
        [this, typeName, date = date.toStdString(), data](const AbortSignal& abortSignal) {
            holvex::metrics::MetricsApi api = metricsApi(abortSignal, sender_);
            const Optional<Poco::JSON::Object> eventData = frontendData(data);
            Poco::JSON::Object event;
            for (const auto& [name, value] : holvex::metrics::eventFields(typeName, date, newUuid())) {
                event.set(name, value);
            }
            // Without usable data the event still goes out, with no "data" field rather than a
            // null one.
            if (eventData.hasValue()) {
                event.set("data", *eventData);
            }
            // The user id is read when the upload runs, so a change of user while the event waited
            // in the queue counts.
            api.sendBuiltEvent(sender_.userId() != 0, 15, {}, event);
        },
        typeName, {});
}

void MetricsManager::sendMetrics(const std::function<void(const AbortSignal&)>& request, const std::string& typeName,
                                 const std::function<void(bool)>& onFinished)
{
    // The type name can come from the page, so both handlers pass it through outsideText before
    // logging it.
    auto onSuccess = [typeName, onFinished](bool&&) {
        holvex::logging::logDebug("Successfully uploaded '{}' launcher metrics to backend.",
                                  holvex::logging::outsideText(typeName));
        // Calling an empty std::function throws std::bad_function_call, and two of the three
        // callers pass an empty one.
        if (onFinished) {
            onFinished(true);
        }
    };
    auto onFailure = [typeName, onFinished](const std::exception& error) {
        holvex::logging::logError("Failed to upload '{}' launcher metrics to backend. {}",
                                  holvex::logging::outsideText(typeName),
                                  holvex::logging::outsideText(holvex::error_handling::messageOf(error)));
        if (onFinished) {
            onFinished(false);
        }
    };
    executor_.execute<bool>(
        fmt::format("Sending '{}' launcher metrics to backend", typeName),
        [request](const AbortSignal& abortSignal) {
            request(abortSignal);
            // The request returns nothing, so true only says that it finished without throwing.
            return true;
        },
        onSuccess, onFailure);
}

} // namespace orv::launcher_metrics
