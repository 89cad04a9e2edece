/*
 * Holds the launcher's lock guard and both ends of the channel through which a new launcher asks a
 * running one to quit. The new launcher connects a client, acquires a replica and calls shutdown
 * on it; in the running process that call arrives at the server object, which turns it into a
 * signal. The channel only carries the request: whether the other launcher has gone is judged by
 * the guard and the lock file, so a broken connection alone never counts as success.
 */
#include "launcher/app/LauncherInstance.h"

#include "foundation/time/Clock.h"
#include "foundation/TracedError.h"
#include "foundation/time/Waiting.h"
#include "installation/LauncherFolders.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/Mutexes.h"
#include "platform/SingleInstanceErrors.h"

#include <QCoreApplication>
#include <QRemoteObjectHost>
#include <QRemoteObjectNode>

#include <fmt/format.h>

#include <memory>

namespace orv::instance {

LauncherInstance& LauncherInstance::instance()
{
    // The locks folder is looked up once, when the first caller gets here; later calls return the
    // same guard.
    static LauncherInstance launcherInstance(launcher::locksDirectory());
    return launcherInstance;
}

LauncherInstance::LauncherInstance(std::string locksFolder)
    : ApplicationInstance(std::move(locksFolder),
                          holvex::single_instance::InstanceInformation(std::string(launcherInstanceMutex),
                                                                       std::string(launcherInstanceName), {}, {}))
{
}

} // namespace orv::instance

namespace orv::launcher_application {

namespace {

// Serves both as the longest wait for one replica and as the shortest length of a failed attempt,
// so the default connect limit of 30000 ms allows roughly 100 attempts.
constexpr std::chrono::milliseconds replicaRetryInterval{300};

// A null replica yields 0, the number Qt gives an uninitialised replica, so error messages can be
// built before the first acquire.
int stateOf(const QRemoteObjectReplica* replica)
{
    return replica != nullptr ? static_cast<int>(replica->state()) : 0;
}

/// The live process the lock file names; empty when it names none or cannot be read.
holvex::fundamentals::Optional<holvex::process_launching::Pid>
readOwner(const holvex::single_instance::LockFile& lockFile)
{
    try {
        const auto owner = lockFile.readPid();
        // A process id left behind by a dead process counts as no owner, just like a file that
        // fails to read.
        if (owner && !lockFile.isStale(owner)) {
            return owner;
        }
    } catch (const std::exception&) {
    }
    return {};
}

/// Whether a live process other than `asked` now owns the lock file.
bool isAnotherLiveOwner(const holvex::single_instance::LockFile& lockFile, holvex::process_launching::Pid asked)
{
    const auto owner = readOwner(lockFile);
    // No readable live owner gives false, so a lock file caught between two owners is not mistaken
    // for a takeover.
    return owner && *owner != asked;
}

} // namespace

QUrl singleInstanceChannelAddress()
{
    // The mutex folder's parent is the user's runtime folder, already checked to be the user's
    // alone (mode 0700, owned by the user).
    const auto mutexes = oslayer::mutexFolder();
    if (!mutexes) {
        throw holvex::error_handling::TracedError("The user's runtime folder is not available for the single instance channel.");
    }
    const auto socket = mutexes->parent_path() / "OrvLauncherSingleInstance";
    // The "local:" scheme makes Qt use a local socket: a mutex folder "/x/mutexes" gives
    // "local:/x/OrvLauncherSingleInstance". Both ends must use this same address to meet.
    return QUrl(QStringLiteral("local:") + QString::fromStdString(socket.string()));
}

SingleInstanceServer::SingleInstanceServer(const QUrl& address) : host_(new QRemoteObjectHost(address, this))
{
    if (!host_->enableRemoting(this, QString())) {
        throw holvex::error_handling::TracedError(fmt::format(
            "Failed to enable remoting for the single instance server, error {}.", static_cast<int>(host_->lastError())));
    }
    holvex::logging::logDebug("Single instance remoting is enabled.");
}

// Runs when a replica's call arrives. It only emits the signal, so the process quits only if
// something connected to initiateShutdown makes it do so.
void SingleInstanceServer::shutdown()
{
    holvex::logging::logInformation("Received a shutdown command from another instance.");
    emit initiateShutdown();
}

SingleInstanceClient::SingleInstanceClient(const QUrl& address) : node_(new QRemoteObjectNode(address, this))
{
    if (!node_->connectToNode(address)) {
        throw holvex::error_handling::TracedError(fmt::format("Failed to connect to the single instance server, error {}.",
                                                              static_cast<int>(node_->lastError())));
    }
}

HandOverOutcome waitForOtherInstanceShutdown(holvex::single_instance::ApplicationInstance& guard, const QUrl& address,
                                             const HandOverTimeouts& timeouts)
{
    auto client = std::make_unique<SingleInstanceClient>(address);
    const auto& clock = holvex::fundamentals::steadyClock();
    // This deadline limits only the search for a reachable instance. The shutdown limit starts
    // afresh once the request is made, so with the defaults the two phases together may take about
    // 60 seconds.
    const auto deadline = clock.now() + timeouts.connect;
    OrvSingleInstanceReplica* replica = nullptr;
    // Clearing the pointer makes a second call harmless, which matters because the retry, success
    // and exception paths all use it.
    const auto dropReplica = [&replica] {
        if (replica != nullptr) {
            replica->deleteLater();
            replica = nullptr;
        }
    };
    try {
        // The guard is asked again before each attempt, so an instance that exits by itself ends
        // the wait without ever having been reached.
        while (guard.isOtherInstanceRunning()) {
            if (clock.now() >= deadline) {
                throw holvex::single_instance::SingleInstanceError(fmt::format(
                    "Failed to connect to the other running instance, connection state {}.", stateOf(replica)));
            }
            holvex::logging::logDebug("Acquiring instance replica...");
            const auto attemptStarted = clock.now();
            // Each attempt starts with a fresh replica; the one from the failed attempt is
            // released first so that they do not pile up.
            dropReplica();
            replica = client->node().acquire<OrvSingleInstanceReplica>();
            replica->waitForSource(static_cast<int>(replicaRetryInterval.count()));
            if (!replica->isReplicaValid()) {
                // A refused connection (a stopped instance) fails at once: pace the attempts, so
                // the wait neither spins nor floods the log.
                const auto rest = replicaRetryInterval - (clock.now() - attemptStarted);
                // An attempt that failed after 20 ms rests for 280 ms; one that used up the full
                // 300 ms leaves nothing to rest and the loop goes straight on to the deadline
                // check.
                if (rest > std::chrono::nanoseconds::zero()) {
                    QCoreApplication::processEvents();
                    holvex::fundamentals::sleepOnSteadyClock(rest);
                }
                continue;
            }
            holvex::logging::logInformation("Requesting the other instance to shutdown.");
            replica->shutdown();
            // Launchers started together all ask the same older one to go; one of them then takes
            // the locks, and the others must not wait for it (nobody asks it to go).
            const auto lockFile = guard.makeLockFile();
            // Remembers whom the request concerns, for comparison with later owners. If no live
            // owner can be read, takeover detection is off and only the guard's answer or the
            // timeout ends the wait.
            const auto asked = readOwner(lockFile);
            bool takenOver = false;
            const auto handedOver = [&guard, &lockFile, &asked, &takenOver] {
                // The guard is checked first, so takenOver stays false when the locks are simply
                // free. The flag is captured by reference because it is read again after the wait
                // to choose the outcome.
                if (!guard.isOtherInstanceRunning()) {
                    return true;
                }
                takenOver = asked && isAnotherLiveOwner(lockFile, *asked);
                return takenOver;
            };
            try {
                // The request leaves the socket only when events are processed, so each pause
                // processes them before it sleeps.
                holvex::fundamentals::waitUntil(handedOver, clock,
                                                std::chrono::milliseconds(100), timeouts.shutdown,
                                                [](std::chrono::nanoseconds pause) {
                                                    QCoreApplication::processEvents();
                                                    holvex::fundamentals::sleepOnSteadyClock(pause);
                                                });
            } catch (const std::exception& error) {
                // A failed wait, such as one that ran out of time, leaves as the error type
                // callers expect, with the connection state and the original message kept in the
                // text.
                throw holvex::single_instance::SingleInstanceError(
                    fmt::format("Failed to shutdown the other running instance, connection state {}. {}",
                                stateOf(replica), holvex::error_handling::messageOf(error)));
            }
            dropReplica();
            return takenOver ? HandOverOutcome::TakenOverByAnother : HandOverOutcome::OtherInstanceGone;
        }
        holvex::logging::logInformation("No longer waiting as the other instance is no longer running.");
    } catch (...) {
        // Releases the replica whatever was thrown, then passes the same exception on unchanged.
        dropReplica();
        throw;
    }
    dropReplica();
    return HandOverOutcome::OtherInstanceGone;
}

} // namespace orv::launcher_application
