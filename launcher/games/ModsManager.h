#pragma once
// Runs the deploy command of the game's mod tool ("tools/orvmod/bin/orvMod.exe" in the game
// directory) as a child process, turns its progress lines into a percentage, keeps its standard
// error in a temporary error log, and reports the deploy through signals.
//
// Every deploy that starts ends in exactly one of deploySucceeded, deployFailed(-2) (aborted),
// deployFailed(-1) (the tool did not start or did not exit normally) or deployFailed(exit code).
// After a failure other than an abort the error log stays on disk for openErrorLog.

#include "foundation/Optional.h"
#include "foundation/files/Path.h"

#include <QObject>
#include <QProcess>

#include <atomic>

class QTemporaryFile;

namespace orv::orvmod_handling {

class ModsManager : public QObject {
    Q_OBJECT

public:
    ModsManager(const holvex::file_system::Path& gameDirectory, QObject* parent);
    /// Ends a running tool; no signal follows.
    ~ModsManager() override;

    /// Starts a deploy unless one is starting or running (then only an information line).
    void deploy();
    /// Kills a starting or running deploy, which then ends with deployFailed(-2).
    void abortDeploy();
    /// Asks the desktop to open the error log of the last failed deploy.
    void openErrorLog();

    /// The error log that openErrorLog opens; empty before the first deploy, after a successful
    /// or aborted one.
    const holvex::fundamentals::Optional<holvex::file_system::Path>& errorLogPath() const noexcept
    {
        return errorLogPath_;
    }

signals:
    void deployStarted();
    void deployProgress(int completed);
    void deploySucceeded();
    void deployFailed(int exitCode);

public slots:
    void onReadyReadStandardOutput();
    void onErrorOccurred(QProcess::ProcessError error);
    void onDeployFinished(int exitCode, QProcess::ExitStatus exitStatus);
    /// Clears the abort request and lets the error log object go (its file with it unless kept).
    void cleanUpAfterDeploy();

private:
    /// Makes the error log outlive its object.
    void keepErrorLog();
    /// The result of a deploy that an abort ended.
    void reportAborted();
    void cleanUp(QTemporaryFile* errorLogFile);

    QProcess* process_;
    QTemporaryFile* errorLogFile_ = nullptr;
    std::atomic<bool> abortRequested_{false};
    holvex::fundamentals::Optional<holvex::file_system::Path> errorLogPath_;
};

} // namespace orv::orvmod_handling
