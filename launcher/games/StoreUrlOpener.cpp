/*
 * Builds program starts as plain data and runs one of them detached to pass a store's URL to the
 * system. launchThroughStoreUrl is the full path: openStoreUrl takes its command from
 * hostStoreUrlCommand, and an empty process id becomes an exception. The Windows builders and the
 * escaping only return values and start nothing.
 */
#include "launcher/games/StoreUrlOpener.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "oslayer/processes/Shell.h"

#include <QProcess>

#include <fmt/format.h>

namespace orv::game_handling {

StoreUrlCommand windowsStoreUrlCommand(const QString& url)
{
    return {QStringLiteral("C:\\Windows\\explorer.exe"), {url}, QStringLiteral("C:\\Windows")};
}

StoreUrlCommand windowsCommandInterpreterCommand(const QStringList& arguments)
{
    return {QStringLiteral("C:\\Windows\\System32\\cmd.exe"), arguments, QStringLiteral("C:\\Windows")};
}

QString escapeForCommandInterpreter(const QString& url)
{
    QString escaped = url;
    // "a=1&b=2" becomes "a=1^&b=2"; escaping twice would add a second caret.
    return escaped.replace(QLatin1Char('&'), QLatin1String("^&"));
}

StoreUrlCommand hostStoreUrlCommand(const QString& url)
{
    return {QString::fromStdString(oslayer::shellOpener()), {url}, QString()};
}

QString toCommandLine(const StoreUrlCommand& command)
{
    QString line = QLatin1Char('"') + command.program + QLatin1Char('"');
    for (const QString& argument : command.arguments) {
        // Arguments are not quoted, so one with a blank inside looks like two.
        line += QLatin1Char(' ') + argument;
    }
    return line;
}

holvex::fundamentals::Optional<qint64> openStoreUrl(const QString& url)
{
    const StoreUrlCommand command = hostStoreUrlCommand(url);
    qint64 processId = 0;
    // Success means only that the opener started; the id is the opener's, not the game's.
    if (!QProcess::startDetached(command.program, command.arguments, command.workingDirectory, &processId)) {
        return {};
    }
    return processId;
}

void launchThroughStoreUrl(const char* storeName, const environment::OrvGameId& game, const QString& url)
{
    holvex::logging::logInformation("Requested to launch the {} game '{}' via protocol.", storeName, game);
    const auto processId = openStoreUrl(url);
    if (!processId.hasValue()) {
        throw holvex::error_handling::TracedError(
            fmt::format("Failed to launch the {} game '{}' via protocol.", storeName, game));
    }
    holvex::logging::logInformation("The {} game '{}' was launched via protocol under PID {}.", storeName, game,
                                    processId.value());
}

} // namespace orv::game_handling
