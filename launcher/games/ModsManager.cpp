/*
 * Runs the mod tool's deploy command as a child process and turns its output and its end into Qt
 * signals. One QProcess is reused for each deploy: matching lines on its standard output become
 * deployProgress, and its end becomes deploySucceeded or deployFailed, with -1 for a failed start
 * or a crash, -2 for an abort and otherwise the tool's exit code. abortDeploy only sets a flag and
 * kills; the process handlers read the flag and report. Every deploy gets its own error log
 * object, whose file goes at the clean-up unless a failure keeps it.
 */
#include "launcher/games/ModsManager.h"

#include "foundation/ScopedAction.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace orv::orvmod_handling {

namespace logging = holvex::logging;
using holvex::file_system::Path;

namespace {

/// position × 100 / total, truncated towards zero, in 64 bits and capped at the largest int; empty
/// for a total of 0. Values above 100 stay.
holvex::fundamentals::Optional<int> deployPercentage(int position, int total)
{
    if (total == 0) {
        return {};
    }
    // Widened before the multiplication: position 30000000 times 100 is 3000000000, more than an
    // int holds. Stage 3 of 7 gives 300 / 7 = 42.
    const std::int64_t percentage = static_cast<std::int64_t>(position) * 100 / total;
    return static_cast<int>(std::clamp<std::int64_t>(percentage, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

const QRegularExpression& progressLineExpression()
{
    // Matches a whole line such as "[DEPLOY] Stage 3/7 - Copying files", giving position 3, total
    // 7 and phase "Copying files". Being static, it is compiled once.
    static const QRegularExpression expression(
        QStringLiteral(R"(^\[DEPLOY\] Stage (?<position>[0-9]+)\/(?<total>[0-9]+) - (?<phase>.+)$)"));
    return expression;
}

} // namespace

ModsManager::ModsManager(const Path& gameDirectory, QObject* parent) : QObject(parent), process_(new QProcess(this))
{
    const Path toolFolder = gameDirectory / "tools" / "orvmod" / "bin";
    process_->setProgram(QString::fromStdString((toolFolder / "orvMod.exe").text()));
    // Each string reaches the tool as an argument of its own, so a game path with spaces needs no
    // quoting here.
    process_->setArguments({QStringLiteral("deploy"), QStringLiteral("-root="),
                            QString::fromStdString(gameDirectory.text()), QStringLiteral("-rttiSchemaPath="),
                            QString::fromStdString((toolFolder / ".." / "metadata.json").text()),
                            QStringLiteral("-reportProgress")});

    connect(process_, &QProcess::started, this, &ModsManager::deployStarted);
    connect(process_, &QProcess::readyReadStandardOutput, this, &ModsManager::onReadyReadStandardOutput);
    // QOverload names the signature, as finished can have more than one overload and the connect
    // would then be ambiguous.
    connect(process_, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ModsManager::onDeployFinished);
    connect(process_, &QProcess::errorOccurred, this, &ModsManager::onErrorOccurred);
}

ModsManager::~ModsManager()
{
    // The process object goes with its parent; it must not report into a manager that is gone.
    process_->disconnect(this);
    // waitForFinished can itself emit finished, which is why the disconnect above has to come
    // first. It blocks for at most its default of 30 seconds.
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished();
    }
}

void ModsManager::deploy()
{
    // The process object and the error log members serve one deploy at a time, so a second request
    // is dropped and emits no signal.
    if (process_->state() != QProcess::NotRunning) {
        logging::logInformation("Ignoring ORVmod deploy request, as a deploy is already in progress.");
        return;
    }
    logging::logDebug("Running the ORVmod deploy command.\nProgram: {}\nArguments:{}", process_->program(),
                      process_->arguments());

    // An unusable temporary folder reads as an empty path here: the log must not land in the root.
    const QString temporaryFolder = QDir::tempPath();
    // Qt replaces XXXXXX with characters that make the name unique, so a log kept from an earlier
    // deploy is not overwritten.
    errorLogFile_ = new QTemporaryFile(temporaryFolder + QStringLiteral("/ORVmod Errors - XXXXXX.log"), this);
    if (!temporaryFolder.isEmpty() && errorLogFile_->open()) {
        errorLogPath_ = Path(errorLogFile_->fileName().toStdString());
        process_->setStandardErrorFile(errorLogFile_->fileName(), QIODevice::Truncate);
    } else {
        logging::logWarning("Failed to open the temporary file for logging ORVmod errors.");
        // Nobody reads the tool's errors then; they must not pile up in a pipe, nor go to a log
        // that an earlier deploy kept.
        process_->setStandardErrorFile(QProcess::nullDevice());
    }
    // Returns before the outcome is known: a failed start arrives in onErrorOccurred, a successful
    // one as deployStarted.
    process_->start(QIODevice::ReadWrite);
}

void ModsManager::abortDeploy()
{
    if (process_->state() == QProcess::NotRunning) {
        logging::logInformation("Ignoring ORVmod deploy abort request, as it's not in progress.");
        return;
    }
    logging::logInformation("Aborting ORVmod deployment...");
    // Set before the kill, because the kill comes back through onErrorOccurred and
    // onDeployFinished, and both would take it for a crash without the flag.
    abortRequested_.exchange(true);
    process_->kill();
}

void ModsManager::openErrorLog()
{
    // The path is held apart from the file object, which is gone after the clean-up. A failed
    // deploy leaves the path set; success and abort reset it.
    if (!errorLogPath_) {
        logging::logWarning("Cannot open the ORVmod error log as it is not set.");
        return;
    }
    const Path& path = errorLogPath_.value();
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.text())))) {
        logging::logInformation("Successfully requested opening of ORVmod error log, '{}'.", path);
    } else {
        logging::logError("Failure requesting the opening of ORVmod error log, '{}'.", path);
    }
}

void ModsManager::onReadyReadStandardOutput()
{
    // Each read stands alone: a line that arrives in two reads is matched as two fragments.
    const QByteArray output = process_->readAllStandardOutput();
    // Output that ends in a newline yields an empty last piece, which does not match and is
    // skipped like any other tool output.
    for (const QByteArray& piece : output.split('\n')) {
        const QRegularExpressionMatch match = progressLineExpression().match(QString::fromUtf8(piece));
        if (!match.hasMatch()) {
            continue;
        }
        bool converted = false;
        // The expression lets only digits through, so the conversion fails only for a number
        // beyond the int range, such as 3000000000.
        const int position = match.captured(QStringLiteral("position")).toInt(&converted, 10);
        if (!converted) {
            logging::logWarning("Failed to get the ORVmod deploy progress position converted.");
            continue;
        }
        const int total = match.captured(QStringLiteral("total")).toInt(&converted, 10);
        if (!converted) {
            logging::logWarning("Failed to get the ORVmod deploy progress total converted.");
            continue;
        }
        // Splitting at "\n" can leave the "\r" of a Windows line ending behind; trimming keeps it
        // out of the phase.
        const QString phase = match.captured(QStringLiteral("phase")).trimmed();
        logging::logDebug("ORVmod deploy progress phase '{}' ({}/{}).", logging::outsideText(phase.toStdString()),
                          position, total);
        const auto percentage = deployPercentage(position, total);
        if (!percentage) {
            logging::logWarning("The ORVmod deploy progress of phase '{}' has a total of 0, no progress reported.",
                                logging::outsideText(phase.toStdString()));
            continue;
        }
        emit deployProgress(percentage.value());
    }
}

void ModsManager::onErrorOccurred(QProcess::ProcessError error)
{
    if (abortRequested_.load()) {
        logging::logDebug("The ORVmod deploy was aborted, Qt process error {}.", static_cast<int>(error));
        // A start that failed is never followed by finished: the abort ends the deploy here.
        if (error == QProcess::FailedToStart) {
            const holvex::fundamentals::ScopedAction cleanUpAction(
                "ORVmod Deploy clean-up", [this, file = errorLogFile_] { cleanUp(file); });
            reportAborted();
        }
        return;
    }
    logging::logError("Error during ORVmod deploy command, Qt process error {}.", static_cast<int>(error));
    // After a crash QProcess also emits finished, and onDeployFinished reports the failure.
    // Reporting here too would emit deployFailed twice for one deploy.
    if (error != QProcess::FailedToStart) {
        return;
    }
    // Has to precede cleanUp, which clears errorLogFile_ and schedules the object's deletion.
    // Cleaning up before the signal leaves a receiver free to start the next deploy from its slot.
    keepErrorLog();
    cleanUp(errorLogFile_);
    emit deployFailed(-1);
}

void ModsManager::onDeployFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // Runs after the result signal; a receiver that starts the next deploy keeps its new error log.
    const holvex::fundamentals::ScopedAction cleanUpAction("ORVmod Deploy clean-up",
                                                           [this, file = errorLogFile_] { cleanUp(file); });
    // Tested before the exit status, since a killed process counts as a crash and would be
    // reported as -1. A deploy that ended on its own just after the abort request is reported as
    // aborted too.
    if (abortRequested_.load()) {
        reportAborted();
        return;
    }
    if (exitStatus != QProcess::NormalExit) {
        logging::logError("ORVmod deploy command did not exit normally, Qt exit status {}, Qt process error {}.",
                          static_cast<int>(exitStatus), static_cast<int>(process_->error()));
        keepErrorLog();
        emit deployFailed(-1);
        return;
    }
    if (exitCode != 0) {
        logging::logError("The deploy command of ORVmod failed with an exit code {}.", exitCode);
        keepErrorLog();
        emit deployFailed(exitCode);
        return;
    }
    logging::logInformation("The deploy command of ORVmod succeeded.");
    // The clean-up removes this deploy's log, so the path must not stay for openErrorLog.
    errorLogPath_.reset();
    emit deploySucceeded();
}

void ModsManager::cleanUpAfterDeploy()
{
    cleanUp(errorLogFile_);
}

void ModsManager::keepErrorLog()
{
    if (errorLogFile_ != nullptr) {
        // A QTemporaryFile deletes its file when it is destroyed; with this off, the log stays on
        // disk after the clean-up.
        errorLogFile_->setAutoRemove(false);
    }
}

void ModsManager::reportAborted()
{
    logging::logInformation("ORVmod deployment was aborted.");
    // The log of an aborted deploy goes with its object, so there is nothing left to open.
    errorLogPath_.reset();
    // -2 lets receivers tell an abort from the -1 of a failed start or a crash.
    emit deployFailed(-2);
}

void ModsManager::cleanUp(QTemporaryFile* errorLogFile)
{
    abortRequested_.exchange(false);
    if (errorLogFile != nullptr) {
        // Deletion waits for the event loop, so the object stays valid for the rest of the running
        // handler.
        errorLogFile->deleteLater();
    }
    // A receiver of the result signal may have started another deploy, and errorLogFile_ then
    // points to the new log. Only the pointer to the finished deploy's log is cleared.
    if (errorLogFile_ == errorLogFile) {
        errorLogFile_ = nullptr;
    }
}

} // namespace orv::orvmod_handling
