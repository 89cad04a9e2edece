#pragma once
// Announces that the computer is about to sleep and that it woke up.

#include <QMetaType>
#include <QObject>

#include <chrono>

namespace holvex::scheduling {

/// One per process, living on the main thread. Components that must stop and restart work around
/// system sleep connect to its signals with direct connections.
class SleepController : public QObject {
    Q_OBJECT

public:
    explicit SleepController(QObject* parent = nullptr);

signals:
    /// The computer is about to sleep.
    void sleep();
    /// The computer woke up after sleeping for sleepTime.
    void wake(std::chrono::seconds sleepTime);
};

} // namespace holvex::scheduling

Q_DECLARE_METATYPE(std::chrono::seconds)
