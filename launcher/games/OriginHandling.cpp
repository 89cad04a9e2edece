/*
 * Finds installed Origin games by reading manifests under the local-content folder, and starts a
 * game by building a launch URL. Detection goes from file name to offer id to game, and the
 * manifest's state then decides whether the game counts. Launching goes the other way through the
 * same table, from game to offer id, and looks on disk for a subscription manifest before it
 * builds the URL. The detector keeps the folder it found when it was built, while the launcher
 * looks the folder up again for each launch.
 */
#include "launcher/games/OriginHandling.h"

#include "foundation/files/DirectoryListing.h"
#include "foundation/files/FileReading.h"
#include "foundation/files/Path.h"
#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "launcher/games/ProgramDataFolder.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QDir>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace orv::origin_handling {

using environment::OrvGameId;
using holvex::error_handling::TracedError;
using holvex::file_system::Path;

namespace {

const char* const morlithOfferId = "Origin.OFR.50.0002718";

/// The text with every occurrence of the part removed.
std::string removeAll(std::string text, const std::string& part)
{
    // The search resumes at the place of the erased part, because the text behind it has moved
    // there; stepping further would miss a second part that follows directly. The part must not be
    // empty: an empty one is found at the same place again and the loop would not end.
    for (auto position = text.find(part); position != std::string::npos; position = text.find(part, position)) {
        text.erase(position, part.size());
    }
    return text;
}

} // namespace

const std::map<std::string, OrvGameId>& offerIdGames()
{
    static const std::map<std::string, OrvGameId> table{{morlithOfferId, environment::morlithGameId}};
    return table;
}

// Each id here also needs an entry in offerIdGames. OriginDetector::detect hands the ids it finds
// here straight to toOrvGameId, whose logic error would end the whole detection.
const std::vector<std::string>& knownOfferIds()
{
    static const std::vector<std::string> offerIds{morlithOfferId};
    return offerIds;
}

OrvGameId toOrvGameId(const std::string& offerId)
{
    const auto entry = offerIdGames().find(offerId);
    if (entry == offerIdGames().end()) {
        throw std::logic_error(
            fmt::format("The Origin App ID '{}' does not have a mapping to a ORV Game ID.", offerId));
    }
    return entry->second;
}

std::string originLocalContentDirectory()
{
    const auto programData = game_handling::findProgramDataFolder();
    if (!programData.hasValue()) {
        throw TracedError("Failed to locate program data in the Windows list.");
    }
    return (Path(programData.value()) / "Origin" / "LocalContent").text();
}

std::vector<std::string> listManifests(const std::string& folder)
{
    return holvex::file_system::listEntries(folder, {"*.mfst"}, QDir::Files);
}

bool readCurrentState(const std::string& manifestPath)
{
    const auto content = holvex::file_system::readFile(manifestPath);
    if (!content.hasValue()) {
        // Comes before the general error so that a file held by another program is reported as a
        // busy store; reaching the next line means the read failed for some other reason.
        game_handling::throwWhenHeld("Origin game manifest", manifestPath);
        throw TracedError(fmt::format("Failed to read the Origin game manifest at '{}'.", manifestPath));
    }
    // A manifest saved with a final line break ends its last value there, not in the break.
    std::string text = content.value();
    // For "a=b\r\n" the last other character is at 2, so the text is cut from 3. For a text of
    // line breaks alone the search gives npos, and npos + 1 wraps to 0, which empties it.
    text.erase(text.find_last_not_of("\r\n") + 1);
    const std::vector<std::string> parameters = holvex::fundamentals::split(text, '&');
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test:
    // "currentstate=x" matches and "oldcurrentstate=x" does not. The first match wins.
    const auto state = std::find_if(parameters.begin(), parameters.end(), [](const std::string& parameter) {
        return parameter.rfind("currentstate", 0) == 0;
    });
    if (state == parameters.end()) {
        return false;
    }
    // "currentstate=kReadyToStart" gives two pieces. A bare "currentstate" gives one and
    // "currentstate=a=b" gives three, and both are errors rather than a missing game.
    const std::vector<std::string> nameAndValue = holvex::fundamentals::split(*state, '=');
    if (nameAndValue.size() != 2) {
        throw TracedError(fmt::format("Failed to process the Origin game's current state in '{}'.", manifestPath));
    }
    const std::string& value = nameAndValue[1];
    // A product still being installed counts as present too. A value outside these three throws
    // instead of answering false, so an unknown state is not mistaken for an absent game.
    if (value == "kReadyToStart" || value == "kInstalling" || value == "kInitializing") {
        return true;
    }
    throw TracedError(
        fmt::format("Unexpected current state value, {}, in the Origin game manifest in'{}'.", holvex::logging::outsideText(value),
                    holvex::logging::outsideText(manifestPath)));
}

QString originLaunchUrl(const std::string& offerId, bool subscription)
{
    // Both texts go in with a single arg call, which replaces the two markers in one pass; with
    // chained calls a "%2" inside the offer id would be replaced as well.
    return QStringLiteral("origin2://game/launch?offerIds=%1%2")
        .arg(QString::fromStdString(offerId),
             subscription ? QStringLiteral("&externalType=subscription") : QString());
}

game_handling::StoreUrlCommand windowsOriginLaunchCommand(const std::string& offerId, bool subscription)
{
    // Unescaped, the ampersand of a subscription URL would end the command for the interpreter:
    // "start" would get the URL without its subscription part, and the rest would run as a second
    // command.
    return game_handling::windowsCommandInterpreterCommand(
        {QStringLiteral("/c"), QStringLiteral("start"),
         game_handling::escapeForCommandInterpreter(originLaunchUrl(offerId, subscription))});
}

OriginDetector::OriginDetector() : localContentDirectory_(originLocalContentDirectory()) {}

// Collects into a set, so a plain and a subscription manifest of the same offer give one game. An
// error from one manifest of a known offer ends the whole call, and the games found until then are
// not returned.
std::set<OrvGameId> OriginDetector::detect(const holvex::fundamentals::AbortSignal& abort)
{
    std::set<OrvGameId> games;
    for (const std::string& folder : holvex::file_system::listSubdirectories(localContentDirectory_)) {
        // A folder per product, as many as Origin (or anything else) left there.
        game_handling::throwWhenAborted(abort, platform());
        for (const std::string& manifest : listManifests(folder)) {
            const std::string fileName = holvex::file_system::fileNameFromPath(manifest);
            const std::string offerId = removeAll(removeAll(fileName, ".mfst"), "@subscription");
            // Other products are skipped before their manifest is opened, so an unreadable or odd
            // manifest of theirs cannot disturb the detection, and toOrvGameId is not asked for an
            // id it would reject.
            if (std::find(knownOfferIds().begin(), knownOfferIds().end(), offerId) == knownOfferIds().end()) {
                continue;
            }
            const OrvGameId game = toOrvGameId(offerId);
            if (readCurrentState((Path(folder) / fileName).text())) {
                holvex::logging::logDebug("Detected {} game '{}'.", platform(), game);
                games.insert(game);
            }
        }
    }
    if (games.empty()) {
        holvex::logging::logDebug("No games detected for platform '{}'.", platform());
    }
    return games;
}

const holvex::fundamentals::SupportedPlatform& OriginDetector::platform() const
{
    return holvex::fundamentals::OriginPlatform;
}

std::unique_ptr<OriginDetector> createOriginDetector()
{
    try {
        return std::make_unique<OriginDetector>();
    } catch (const std::exception& error) {
        const auto* traced = dynamic_cast<const TracedError*>(&error);
        holvex::logging::logWarning("Failed to detect installed games on the platform '{}'. {}",
                                    holvex::fundamentals::OriginPlatform,
                                    traced != nullptr ? traced->message() : std::string(error.what()));
        // The caller must check for null before using the detector.
        return nullptr;
    }
}

void OriginLauncher::launch(const OrvGameId& game)
{
    // The table is keyed by offer id, so the game is searched among the values. If a game had
    // several offers, the first in text order would be launched.
    const auto entry = std::find_if(offerIdGames().begin(), offerIdGames().end(),
                                    [&game](const auto& candidate) { return candidate.second == game; });
    if (entry == offerIdGames().end()) {
        throw std::logic_error(
            fmt::format("The ORV Game ID '{}' does not have a mapping to an Origin App ID.", game));
    }
    const bool subscription =
        holvex::file_system::findFirstFile(originLocalContentDirectory(), entry->first + "@subscription.mfst")
            .hasValue();
    game_handling::launchThroughStoreUrl("Origin", game, originLaunchUrl(entry->first, subscription));
}

const holvex::fundamentals::SupportedPlatform& OriginLauncher::platform() const
{
    return holvex::fundamentals::OriginPlatform;
}

} // namespace orv::origin_handling
