/*
 * Detects and launches the games of the desktop client, with DetectedProducts as the state both
 * sides share. Detection asks the installed-products cache about each known product id and marks
 * the installed ones there. Launching reads those marks to turn a game back into a product id,
 * then starts the client with it. Detection therefore has to run before a launch in the same
 * process.
 */
#include "launcher/games/QuvHandling.h"

#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "foundation/windows/WindowsRegistry.h"
#include "logging/LogTemplate.h"
#include "storage/DatabaseErrors.h"
#include "storage/DatabaseSession.h"
#include "storage/InstalledProducts.h"

#include <Poco/Data/SQLite/Connector.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <fmt/format.h>

#include <stdexcept>

namespace orv::quv_handling {

using environment::OrvGameId;
using holvex::error_handling::TracedError;

namespace {

// The client's product ids of the maker's games. The other game has two; the second is preferred.
const char* const nexvalePrimeProductId = "1314059470";
const char* const tarnelProductId = "1314059481";
const char* const tarnelEmberholdProductId = "1314059492";
// Both ids stand for one game. In text order this one comes before the preferred "1370155218", so
// a plain walk through the table would choose it whenever both are installed.
const char* const morlithProductId = "1370155201";
const char* const morlithPreferredProductId = "1370155218";

} // namespace

// These keys are also the ids that DetectedProducts accepts and that detection asks about, so a
// new product needs its entry here.
const std::map<std::string, OrvGameId>& productIdGames()
{
    static const std::map<std::string, OrvGameId> table{
        {nexvalePrimeProductId, environment::nexvalePrimeGameId},
        {tarnelProductId, environment::tarnelGameId},
        {tarnelEmberholdProductId, environment::tarnelEmberholdGameId},
        {morlithProductId, environment::morlithGameId},
        {morlithPreferredProductId, environment::morlithGameId},
    };
    return table;
}

// Each id listed here must also be a key of productIdGames, because toQuvProductId passes it to
// isDetected, which throws for an unknown id.
const std::map<OrvGameId, std::string>& preferredProductIds()
{
    static const std::map<OrvGameId, std::string> table{{environment::morlithGameId, morlithPreferredProductId}};
    return table;
}

OrvGameId toOrvGameId(const std::string& productId)
{
    const auto entry = productIdGames().find(productId);
    if (entry == productIdGames().end()) {
        throw std::logic_error(
            fmt::format("The QUV Product ID '{}' does not have a mapping to a ORV Game ID.", productId));
    }
    return entry->second;
}

std::string toQuvProductId(const OrvGameId& game)
{
    const DetectedProducts& detected = DetectedProducts::instance();
    // With both morlith ids detected, the walk stops at "1370155201" and the preferred
    // "1370155218" is returned. With one of them detected, that one is returned, since the walk
    // skips ids without a mark.
    for (const auto& [productId, productGame] : productIdGames()) {
        if (productGame != game || !detected.isDetected(productId)) {
            continue;
        }
        const auto preferred = preferredProductIds().find(game);
        if (preferred != preferredProductIds().end() && detected.isDetected(preferred->second)) {
            return preferred->second;
        }
        return productId;
    }
    // Also reached for a game that is in the table when none of its ids has been detected yet.
    throw std::logic_error(fmt::format("The ORV Game ID '{}' does not have a mapping to a QUV Product ID.", game));
}

DetectedProducts& DetectedProducts::instance()
{
    static DetectedProducts products;
    return products;
}

// Enters every known id as not detected. No keys are added later, so a failed lookup means an id
// outside productIdGames.
DetectedProducts::DetectedProducts()
{
    for (const auto& entry : productIdGames()) {
        detected_.emplace(entry.first, false);
    }
}

bool DetectedProducts::isDetected(const std::string& productId) const
{
    // The lock covers one lookup, not the several that toQuvProductId makes. A mark set between
    // them does no harm, because flags do not turn off again and the id returned was detected.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto flag = detected_.find(productId);
    if (flag == detected_.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return flag->second;
}

void DetectedProducts::markDetected(const std::string& productId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto flag = detected_.find(productId);
    if (flag == detected_.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    flag->second = true;
}

QuvDetector::QuvDetector()
{
    // Paired with the unregistering in the destructor. The class forbids copies, since a copy
    // would unregister without having registered.
    Poco::Data::SQLite::Connector::registerConnector();
    // The launcher builds its detectors as it starts: the first detection's opening of the client's
    // database then finds the library set up.
    holvex::sql_fundamentals::setUpDatabaseLibrary();
}

QuvDetector::~QuvDetector()
{
    // The registration is counted: sessions that the storage layer registered for stay usable.
    Poco::Data::SQLite::Connector::unregisterConnector();
}

namespace {

/// The cache of the client's installed products; a database its client keeps busy is a busy store.
const holvex::product_management::InstalledProducts& installedProducts()
{
    try {
        return holvex::product_management::InstalledProducts::instance();
    } catch (const std::exception& error) {
        // Only a busy database becomes a StoreBusyError, which a caller can tell apart; other
        // errors go on unchanged.
        if (holvex::sql_fundamentals::isBusyError(error)) {
            throw game_handling::StoreBusyError(error, "The QUV Holvex database is busy.");
        }
        throw;
    }
}

} // namespace

std::set<OrvGameId> QuvDetector::detect(const holvex::fundamentals::AbortSignal& abort)
{
    // Fetched before the loop, so a busy or unreadable database ends the call before any product
    // is marked.
    const auto& installed = installedProducts();
    std::set<OrvGameId> games;
    for (const auto& entry : productIdGames()) {
        game_handling::throwWhenAborted(abort, platform());
        if (!installed.isInstalled(entry.first)) {
            continue;
        }
        const OrvGameId game = toOrvGameId(entry.first);
        holvex::logging::logDebug("Detected QUV game '{}' with productId '{}'.", game, entry.first);
        games.insert(game);
        // Marks each installed id, even when the set already holds its game, because
        // toQuvProductId needs to know exactly which ids are there. Marks made before an abort or
        // error stay.
        DetectedProducts::instance().markDetected(entry.first);
    }
    if (games.empty()) {
        holvex::logging::logDebug("No games detected for platform '{}'.", platform());
    }
    return games;
}

const holvex::fundamentals::SupportedPlatform& QuvDetector::platform() const
{
    return holvex::fundamentals::QuvPlatform;
}

QuvLauncher::QuvLauncher()
{
    // Looked up once, so this object does not notice a client installed later.
    const auto path = holvex::operating_system::holvexClientExecutablePath();
    if (path.hasValue()) {
        clientExecutablePath_ = path.value().text();
    }
}

void QuvLauncher::launch(const OrvGameId& game)
{
    holvex::logging::logInformation("Requested to launch QUV game '{}'.", game);
    if (!clientExecutablePath_.hasValue()) {
        throw TracedError(fmt::format("Path to QUV Holvex is unknown, can't launch QUV game '{}'.", game));
    }
    // toQuvProductId throws here for a game without a detected id, before any process is started.
    const QStringList arguments{QStringLiteral("/command=runGame"),
                                QStringLiteral("/gameId=") + QString::fromStdString(toQuvProductId(game))};
    const std::string& program = clientExecutablePath_.value();
    qint64 processId = 0;
    // Detached, so the client keeps running after the launcher exits. Success means that the
    // client started, and the process id is the client's, not the game's.
    if (!QProcess::startDetached(QString::fromStdString(program), arguments,
                                 QString::fromStdString(holvex::file_system::directoryFromPath(program)),
                                 &processId)) {
        throw TracedError(fmt::format("Failed to launch QUV game '{}'.", game));
    }
    holvex::logging::logInformation("The QUV game '{}' was launched with PID {}.", game, processId);
}

const holvex::fundamentals::SupportedPlatform& QuvLauncher::platform() const
{
    return holvex::fundamentals::QuvPlatform;
}

} // namespace orv::quv_handling
