#include "launcher/app/ShutdownController.h"

#include "logging/LogTemplate.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace orv::launcher_application {

namespace {

/// The timer interval of a delay: whole milliseconds, within what a Qt timer takes.
int timerMilliseconds(std::int64_t seconds)
{
    constexpr std::int64_t longest = std::numeric_limits<int>::max() / 1000;
    return static_cast<int>(std::clamp<std::int64_t>(seconds, 0, longest) * 1000);
}

} // namespace

ShutdownController::ShutdownController(std::int64_t quitDelay, bool headless)
    : quitDelay_(quitDelay), headless_(headless)
{
}

void ShutdownController::shutdown(const holvex::fundamentals::Optional<std::int64_t>& seconds)
{
    const std::int64_t delay = seconds ? *seconds : quitDelay_;
    holvex::logging::logDebug("Received shutdown request, will initiate shutdown in {} seconds.", delay);

    // A timer of its own for every request, owned by the controller so it dies with it.
    auto* timer = new QTimer(this);
    const int milliseconds = timerMilliseconds(delay);
    // Coarse from 2 seconds on, precise below: the type Qt picks for a single-shot of that length.
    timer->setTimerType(milliseconds >= 2000 ? Qt::CoarseTimer : Qt::PreciseTimer);
    timer->setSingleShot(true);
    timer->setInterval(milliseconds);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        timer->deleteLater();
        emit shutdownInitiated();
    });
    timer->start();
}

void ShutdownController::shutdownImmediately()
{
    holvex::logging::logDebug("Immediate shutdown requested.");
    emit shutdownInitiated();
}

} // namespace orv::launcher_application
