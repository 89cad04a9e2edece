#pragma once
// The one place that starts the launcher's shutdown: after a delay (a successful launch, a headless
// run) or at once (a newer instance asked this one to quit).

#include "foundation/Optional.h"

#include <QObject>

#include <cstdint>

namespace orv::launcher_application {

class ShutdownController : public QObject {
    Q_OBJECT

public:
    /// `quitDelay` in seconds is the delay of a request that names none; `headless` is kept for the
    /// launcher and read by none of the operations.
    ShutdownController(std::int64_t quitDelay, bool headless);

    /// Emits shutdownInitiated after the given seconds, or after the quit delay when none are given.
    /// Returns at once; every call arms a timer of its own, so each request emits once. A negative
    /// delay counts as 0 and one too long for a timer as the longest a timer takes (about 24 days).
    void shutdown(const holvex::fundamentals::Optional<std::int64_t>& seconds = {});
    /// Emits shutdownInitiated now.
    void shutdownImmediately();

    std::int64_t quitDelay() const noexcept { return quitDelay_; }
    bool headless() const noexcept { return headless_; }

signals:
    void shutdownInitiated();

private:
    std::int64_t quitDelay_;
    bool headless_;
};

} // namespace orv::launcher_application
