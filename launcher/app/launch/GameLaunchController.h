#pragma once
// Starts an edition of the game that the launcher stands in front of, with the arguments handed on
// from the launcher's command line, the mods argument when the user's mods are on, and an optional
// hold-back until the mods have been deployed.
//
// A start may wait up to ten seconds for another launcher's launch (the launch turn of
// launcher/games/GameLaunching.h), so it runs on a thread of its own: the caller's thread, which
// runs the window and the web channel, goes on at once, and the outcome's signal follows on the
// controller's thread once the start is done. One launch runs at a time: a request while one runs
// is answered by it (no second start, no signal of its own). A launch that gives a process id notes
// on its thread that the launcher started the game (launch/EmergencyLaunch.h's recordGameLaunched),
// before its outcome is reported and whether or not it is.

#include "foundation/AbortSignal.h"
#include "foundation/Optional.h"
#include "launcher/configuration/GameEnvironment.h"
#include "launcher/games/GameIdentifiers.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <string>
#include <thread>

namespace orv::launcher_application {

class GameLaunchController : public QObject {
    Q_OBJECT

public:
    /// The game directory (also the game's working folder), the arguments handed on to the game in
    /// their order, and the editions with their executables relative to the game directory.
    GameLaunchController(std::string gameDirectory, QStringList arguments, configuration::Editions editions);
    /// Abandons a launch under way (abandonLaunch).
    ~GameLaunchController() override;

    GameLaunchController(const GameLaunchController&) = delete;
    GameLaunchController& operator=(const GameLaunchController&) = delete;

    /// Appends the argument unless an equal one (case-sensitive) is in the list already.
    void addArgument(const QString& argument);
    /// Remembers the edition for the next onPerformDelayedLaunch, in place of any remembered before.
    void enableDelayedLaunch(const configuration::EditionName& edition);
    /// Forgets the remembered edition.
    void disableDelayedLaunch();
    /// For the launcher's quit: a launch still waiting for its turn starts nothing, the one under
    /// way is waited for, and no signal follows either; later requests start nothing (after an
    /// information line). Returns once the launch's thread has ended.
    void abandonLaunch();

    /// The arguments the game gets, in order.
    const QStringList& arguments() const noexcept { return arguments_; }

signals:
    void launchFailed();
    void launchSucceeded(orv::configuration::EditionName edition);

public slots:
    /// Starts the edition on the launch's thread and emits exactly one of the two signals once it
    /// is done; an edition not in the editions fails at once, and it and a start that throws log an
    /// error line. While a launch runs, the request only logs an information line.
    void onLaunchGame(orv::configuration::EditionName edition);
    /// Stores the flag; true appends "-modded" once, false removes every "-modded".
    void setModsEnabled(bool isEnabled);

public:
    Q_INVOKABLE bool modsEnabled() const noexcept { return modsEnabled_; }

public slots:
    /// Launches the remembered edition, which stays remembered; without one, only an error line.
    void onPerformDelayedLaunch();

private:
    /// The outcome of the launch's thread, on the controller's thread.
    void finishLaunch(const configuration::EditionName& edition, const holvex::fundamentals::Optional<qint64>& processId);

    std::string gameDirectory_;
    configuration::Editions editions_;
    QStringList arguments_;
    holvex::fundamentals::Optional<configuration::EditionName> delayedLaunchEdition_;
    bool modsEnabled_ = false;
    // Set from a launch's start until its outcome is reported (controller's thread only).
    bool launching_ = false;
    // Raised by abandonLaunch; the launch's thread gives up its wait for the turn.
    holvex::fundamentals::AbortSignal abandoned_;
    std::thread launchThread_;
};

} // namespace orv::launcher_application
