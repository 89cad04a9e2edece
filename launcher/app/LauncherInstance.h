#pragma once
// The launcher's single-instance guard and the hand-over between launchers: the newest launcher
// wins. A launcher that finds an older one asks it over a local remote-object channel to quit,
// waits until it has gone, then takes the locks and publishes the same channel itself.

#include "platform/ApplicationInstance.h"

#include "rep_OrvSingleInstance_replica.h"
#include "rep_OrvSingleInstance_source.h"

#include <QObject>
#include <QUrl>

#include <chrono>
#include <string>

class QRemoteObjectHost;
class QRemoteObjectNode;

namespace orv::instance {

inline constexpr const char* launcherInstanceName = "ORVlauncher.exe";
inline constexpr const char* launcherInstanceMutex = "Local\\ORV_LAUNCHER_LAUNCHER_SINGLE_INSTANCE_MUTEX";

class LauncherInstance : public holvex::single_instance::ApplicationInstance {
public:
    /// The process's guard, made on first use over the launcher's locks folder.
    static LauncherInstance& instance();

    explicit LauncherInstance(std::string locksFolder);
};

} // namespace orv::instance

namespace orv::launcher_application {

/// The channel's address: the socket "OrvLauncherSingleInstance" in the user's private runtime
/// folder, so that no other user can reach or squat it. TracedError when that folder is missing or
/// not the user's alone.
QUrl singleInstanceChannelAddress();

/// The published end of the channel, held by the running launcher.
class SingleInstanceServer : public OrvSingleInstanceSimpleSource {
    Q_OBJECT

public:
    /// Hosts the channel at the address and publishes the server on it. TracedError on failure.
    explicit SingleInstanceServer(const QUrl& address);

    void shutdown() override;

signals:
    void initiateShutdown();

private:
    QRemoteObjectHost* host_;
};

/// The asking end of the channel, used by a newer launcher before its event loop starts.
class SingleInstanceClient : public QObject {
    Q_OBJECT

public:
    /// Connects a node to the address. TracedError on failure.
    explicit SingleInstanceClient(const QUrl& address);

    QRemoteObjectNode& node() { return *node_; }

private:
    QRemoteObjectNode* node_;
};

struct HandOverTimeouts {
    /// How long to keep trying to reach the other instance.
    std::chrono::milliseconds connect{30000};
    /// How long the other instance may take to go once asked.
    std::chrono::milliseconds shutdown{30000};
};

/// How a hand-over ended.
enum class HandOverOutcome {
    /// The other instance has gone: this one may take the locks.
    OtherInstanceGone,
    /// While the asked instance went, another launcher (started as this one was) took the locks
    /// over: it does this launcher's work, so this one ends.
    TakenOverByAnother,
};

/// Returns once the other instance the guard sees has gone, having asked it to quit over the
/// channel, or once another launcher has taken the locks over from it. SingleInstanceError when it
/// cannot be reached or does not go in time; TracedError when the channel cannot be opened.
HandOverOutcome waitForOtherInstanceShutdown(holvex::single_instance::ApplicationInstance& guard, const QUrl& address,
                                             const HandOverTimeouts& timeouts = {});

} // namespace orv::launcher_application
