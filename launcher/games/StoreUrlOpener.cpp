#include "launcher/games/StoreUrlOpener.h"

#include "oslayer/Shell.h"

#include <QProcess>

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
        line += QLatin1Char(' ') + argument;
    }
    return line;
}

holvex::fundamentals::Optional<qint64> openStoreUrl(const QString& url)
{
    const StoreUrlCommand command = hostStoreUrlCommand(url);
    qint64 processId = 0;
    if (!QProcess::startDetached(command.program, command.arguments, command.workingDirectory, &processId)) {
        return {};
    }
    return processId;
}

} // namespace orv::game_handling
