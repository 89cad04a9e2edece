#pragma once
// The launcher's usage events: one when it starts, one after each game it started, and those the
// web page sends. Each becomes an upload operation; the uploads run one at a time on the manager's
// own executor, and a failed one is logged and dropped.

#include "foundation/AbortSignal.h"
#include "foundation/windows/Language.h"
#include "foundation/OperationExecutor.h"
#include "foundation/SupportedPlatform.h"
#include "launcher/games/GameIdentifiers.h"
#include "online/AuthenticatedRequestSender.h"
#include "online/RequestSender.h"

#include <QString>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orv::launcher_metrics {

enum class MetricEventType : std::int32_t { AppLaunched = 0, GameLaunched = 1, LauncherSkipped = 2 };

/// "app_launched", "game_launched" or "launcher_skipped"; another value throws the
/// strong-enumeration logic error with the type name "MetricEventType".
std::string_view metricEventTypeName(MetricEventType type);

class MetricsManager {
public:
    /// The sender (the HTTP client manager) must outlive the manager.
    MetricsManager(holvex::http::AuthenticatedRequestSender& sender, std::string instanceId);
    MetricsManager(const MetricsManager&) = delete;
    MetricsManager& operator=(const MetricsManager&) = delete;

    /// Adds "X-Instance" with the instance id to every request of the sender it is given to.
    holvex::http::DefaultHeadersProvider metricsHeadersProvider() const;

    void onAppLaunched(const bool& isFirstLaunch, const holvex::fundamentals::language::QuvLanguage& language,
                       const orv::environment::OrvGameId& gameId);
    /// onFinished learns true after a successful upload, false after a failed one.
    void onGameLaunchSuccess(const holvex::fundamentals::SupportedPlatform& platform,
                             const orv::environment::OrvGameId& gameId, const std::function<void(bool)>& onFinished);
    /// The most uploads that may wait when a page event comes: a page can send events without end
    /// faster than they go out, and the further ones are dropped (the first of each burst logged).
    static constexpr std::size_t maxWaitingFrontendEvents = 100;

    /// An event of the web page; data that is no JSON object is logged and left out. Dropped while
    /// maxWaitingFrontendEvents uploads wait.
    void onFrontendMetricsDataReceived(const QString& type, const QString& date, const QVariant& data);

    /// The owner pumps it from its periodic tick (the handlers run then) and shuts it down before
    /// quitting: the running upload is aborted, queued ones are dropped.
    holvex::scheduling::OperationExecutor& executor() noexcept { return executor_; }

private:
    void sendMetrics(const std::function<void(const holvex::fundamentals::AbortSignal&)>& request,
                     const std::string& typeName, const std::function<void(bool)>& onFinished);

    holvex::scheduling::OperationExecutor executor_;
    holvex::http::AuthenticatedRequestSender& sender_;
    std::string instanceId_;
    /// Whether the last page event was dropped, so that a burst of drops writes one line.
    bool droppingFrontendEvents_ = false;
};

} // namespace orv::launcher_metrics
