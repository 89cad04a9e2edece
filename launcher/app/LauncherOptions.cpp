#include "launcher/app/LauncherOptions.h"

#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "logging/SensitiveValues.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <algorithm>
#include <set>

namespace orv::launcher_application {

namespace {

using holvex::logging::logDebug;
using holvex::logging::logError;
using holvex::logging::logWarning;

/// A name as compared with the sensitive keys: case folded, without "_" and "-".
QString comparableName(QStringView name)
{
    QString folded = name.toString().toCaseFolded();
    folded.remove(QLatin1Char('_'));
    folded.remove(QLatin1Char('-'));
    return folded;
}

/// Whether an option's name (its prefix included) names a secret: it ends with a sensitive key, in
/// any letter case and with or without "_" or "-" between its words ("-AUTH_PASSWORD",
/// "/authpassword", "-AUTHTOKEN", "--refresh-token"). The game's parser may take any of these.
bool isSecretOption(QStringView name)
{
    while (name.startsWith(QLatin1Char('-')) || name.startsWith(QLatin1Char('/'))) {
        name = name.mid(1);
    }
    const QString comparable = comparableName(name);
    if (comparable.isEmpty()) {
        return false;
    }
    const QSet<QString>& keys = holvex::logging::sensitiveKeys();
    return std::any_of(keys.begin(), keys.end(),
                       [&comparable](const QString& key) { return comparable.endsWith(comparableName(key)); });
}

/// Where the value of an option written with it begins after its separator ("=" or ":"), or -1:
/// "-NAME=value", "-NAME:value", "/NAME=value". An option starts with "-", or with "/" when its
/// name holds no other "/" (a path is no option).
int valueSeparator(const QString& argument)
{
    if (!argument.startsWith(QLatin1Char('-')) && !argument.startsWith(QLatin1Char('/'))) {
        return -1;
    }
    int separator = -1;
    for (int index = 1; index < argument.size(); ++index) {
        if (argument[index] == QLatin1Char('=') || argument[index] == QLatin1Char(':')) {
            separator = index;
            break;
        }
    }
    return separator;
}

bool isOptionText(const QString& argument)
{
    if (argument.startsWith(QLatin1Char('-'))) {
        return true;
    }
    if (!argument.startsWith(QLatin1Char('/'))) {
        return false;
    }
    const int separator = valueSeparator(argument);
    return !argument.mid(1, separator < 0 ? -1 : separator - 1).contains(QLatin1Char('/'));
}

/// The command line as the log shows it: the value of a secret option ("--token=...",
/// "/password:...", or the argument after "--token", whatever it looks like) shortened, and the
/// whole made fit for one line.
std::string loggedArguments(const QStringList& arguments)
{
    QStringList shown;
    bool valueIsSecret = false;
    for (const QString& argument : arguments) {
        if (valueIsSecret) {
            shown.append(QString::fromStdString(holvex::fundamentals::abbreviate(argument.toStdString())));
            valueIsSecret = false;
            continue;
        }
        const bool isOption = isOptionText(argument);
        const int separator = isOption ? valueSeparator(argument) : -1;
        if (separator > 0 && isSecretOption(QStringView(argument).left(separator))) {
            shown.append(argument.left(separator + 1)
                         + QString::fromStdString(holvex::fundamentals::abbreviate(argument.mid(separator + 1).toStdString())));
        } else {
            shown.append(argument);
        }
        valueIsSecret = isOption && separator < 0 && isSecretOption(argument);
    }
    return holvex::logging::outsideText(fmt::format("{}", shown));
}

const QString verifyName = QStringLiteral("launcher-verify");
const QString gameDirectoryName = QStringLiteral("launcher-game-directory");
const QString firstLaunchName = QStringLiteral("launcher-first-launch");
const QString quitDelayName = QStringLiteral("launcher-quit-delay");
const QString headlessName = QStringLiteral("launcher-headless");
const QString seleniumName = QStringLiteral("launcher-selenium");
const QString modsModeName = QStringLiteral("launcher-mods-mode");

/// The options in the order they are declared, with their value names (none for switches).
QList<QCommandLineOption> declaredOptions()
{
    return {
        QCommandLineOption(verifyName),
        QCommandLineOption(gameDirectoryName, QString(), QStringLiteral("directoryPath")),
        QCommandLineOption(firstLaunchName),
        QCommandLineOption(quitDelayName, QString(), QStringLiteral("quitDelay")),
        QCommandLineOption(headlessName),
        QCommandLineOption(seleniumName, QString(), QStringLiteral("chromiumVersion")),
        QCommandLineOption(modsModeName, QString(), QStringLiteral("areModsEnabled")),
    };
}

/// The indices of the entries the parser took as the value of the option before them ("--name
/// value"), walking the list as the parser does: the program path is skipped and "--" ends options.
std::set<int> separateValueIndices(const QStringList& arguments, const QList<QCommandLineOption>& options)
{
    QStringList valuedNames;
    for (const auto& option : options) {
        if (!option.valueName().isEmpty()) {
            valuedNames += option.names();
        }
    }
    std::set<int> indices;
    for (int index = 1; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        if (argument == QLatin1String("--")) {
            break;
        }
        if (argument.startsWith(QLatin1String("--")) && valuedNames.contains(argument.mid(2))
            && index + 1 < arguments.size()) {
            indices.insert(++index);
        }
    }
    return indices;
}

} // namespace

const QStringList& chromiumSwitches()
{
    static const QStringList switches{QStringLiteral("--force-gpu-rasterization"),
                                      QStringLiteral("--enable-smooth-scrolling")};
    return switches;
}

LauncherOptions::LauncherOptions(QStringList arguments)
{
    holvex::fundamentals::reencodeLocal8Bit(arguments);
    logDebug("Processing commandline arguments: {}.", loggedArguments(arguments));
    if (arguments.isEmpty()) {
        return;
    }

    const QList<QCommandLineOption> options = declaredOptions();
    QCommandLineParser parser;
    parser.addOptions(options);
    const bool parsed = parser.parse(arguments);
    logDebug("Parsed Launcher options without issues: {}.", parsed);

    verify = parser.isSet(verifyName);
    if (parser.isSet(gameDirectoryName)) {
        const QString directory = parser.value(gameDirectoryName);
        if (directory.isEmpty()) {
            // An empty text makes no path; the launcher runs as if the option were absent.
            logWarning("The game directory option was given without a directory. Ignoring.");
        } else {
            gameDirectory = holvex::file_system::Path(directory.toStdString());
        }
    }
    firstLaunch = parser.isSet(firstLaunchName);
    if (parser.isSet(quitDelayName)) {
        const QString text = parser.value(quitDelayName);
        bool converted = false;
        const int delay = text.toInt(&converted, 10);
        if (!converted) {
            logError("Failed to convert '{}' to integer.", holvex::logging::outsideText(text.toStdString()));
        } else if (delay < 0) {
            logWarning("Quit delay is negative ({}s), resetting to 0s.", delay);
            quitDelay = std::int64_t{0};
        } else {
            quitDelay = std::int64_t{delay};
        }
    }
    headless = parser.isSet(headlessName);
    if (parser.isSet(seleniumName)) {
        chromiumVersion = parser.value(seleniumName);
    }
    if (parser.isSet(modsModeName)) {
        const QString state = parser.value(modsModeName);
        if (state == QLatin1String("enabled")) {
            isModsModeLaunch = true;
            areModsEnabled = true;
        } else if (state == QLatin1String("disabled")) {
            isModsModeLaunch = true;
        } else {
            logWarning("Mods Mode launch set, but enabled state is not known. Ignoring.");
        }
    }

    const QStringList foundNames = parser.optionNames();
    const std::set<int> takenValues = separateValueIndices(arguments, options);
    for (int index = 0; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        if (index == 0 && argument.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
            continue;
        }
        if (takenValues.count(index) != 0) {
            continue;
        }
        const bool launcherOption = std::any_of(foundNames.begin(), foundNames.end(), [&argument](const QString& name) {
            return argument.startsWith(QLatin1String("--") + name);
        });
        if (!launcherOption && !chromiumSwitches().contains(argument)) {
            gameArguments.append(argument);
        }
    }
    logDebug("Unknown arguments: {}.", loggedArguments(gameArguments));
}

} // namespace orv::launcher_application
