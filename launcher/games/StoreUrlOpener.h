#pragma once
// Hands a store's URL ("steam://run/<app id>" and the like) to the system, which passes it on to
// the store's registered protocol handler. Every launch through a store's URL scheme goes through
// here.
//
// On Windows the shell does it: "C:\Windows\explorer.exe" started with the URL as its one argument,
// in "C:\Windows". On this host the OS layer's opener program stands in for the shell (xdg-open, or
// the program a machine root seeds), started the same way with the URL as its one argument.

#include "foundation/Optional.h"
#include "launcher/games/GameIdentifiers.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace orv::game_handling {

/// A program start: what QProcess::startDetached receives.
struct StoreUrlCommand {
    QString program;
    QStringList arguments;
    QString workingDirectory;
};

/// The Windows shell's command for the URL.
StoreUrlCommand windowsStoreUrlCommand(const QString& url);

/// The Windows command interpreter ("C:\Windows\System32\cmd.exe" in "C:\Windows") with the
/// arguments, the form some stores' launches take.
StoreUrlCommand windowsCommandInterpreterCommand(const QStringList& arguments);

/// The URL with a caret before every "&", so that the command interpreter passes the ampersand on
/// as part of the URL instead of starting a second command with the rest.
QString escapeForCommandInterpreter(const QString& url);

/// The command this host runs for the URL: the OS layer's opener program with the URL, in the
/// caller's working folder.
StoreUrlCommand hostStoreUrlCommand(const QString& url);

/// The command as one command line: the program in double quotes, then each argument, separated
/// by blanks (for log lines and checks).
QString toCommandLine(const StoreUrlCommand& command);

/// Starts the host's command detached; the started process's id, or empty when it did not start.
holvex::fundamentals::Optional<qint64> openStoreUrl(const QString& url);

/// Asks a store to start the game through its URL: logs "Requested to launch the <store> game
/// '<game>' via protocol.", opens the URL, and logs "The <store> game '<game>' was launched via
/// protocol under PID <id>."; throws TracedError "Failed to launch the <store> game '<game>' via
/// protocol." when nothing starts.
void launchThroughStoreUrl(const char* storeName, const environment::OrvGameId& game, const QString& url);

} // namespace orv::game_handling
