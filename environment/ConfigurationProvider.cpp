/*
 * Keeps one process-wide configuration, replaces it from a remote JSON document and answers for
 * hosts and intervals from it. A document passes through parseRemoteConfiguration and readSections
 * into a fresh object without the lock, and applyRemoteConfiguration then puts that object in
 * force under the exclusive lock. Readers take the shared lock for a brief lookup or for a whole
 * copy. The endpoint methods go through builtIn and resolveEndpoint to resolveEndpointIn, which
 * picks one host from three sources. Apart from all this, readIntFromConfigFile reads a single
 * number from a local file and touches neither the lock nor the shared value.
 */
#include "environment/ConfigurationProvider.h"

#include "foundation/files/FileOperations.h"
#include "foundation/json/Json.h"
#include "foundation/json/JsonSerializer.h"
#include "foundation/windows/KnownFolders.h"
#include "foundation/files/Path.h"
#include "logging/LogTemplate.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace holvex::configuration {

namespace {

// Context texts that the JSON readers put into their errors.
const std::string documentContext = "Remote config.json";
const std::string presenceContext = "Remote config.json (presence)";
const std::string blacklistsContext = "Remote config.json (blacklists)";
const std::string keyContext = "Object";

constexpr std::string_view fileChannel = "ConfigurationFile";
constexpr std::string_view endpointsChannel = "Endpoints";
constexpr std::string_view intervalsChannel = "Intervals";

/// How much of a refused host's value an error message quotes.
constexpr std::size_t hostErrorValueLimit = 256;

/// The text a log line gives for an error caught while one entry was read; it quotes the document.
std::string errorText(const std::exception& error)
{
    // For a Poco exception, what() gives just the name of the class; the message with the details
    // is in displayText().
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) {
        return logging::outsideText(poco->displayText());
    }
    return logging::outsideText(error.what());
}

// Sorting makes the readers handle entries, and write their log lines, in the same order whatever
// order the document had.
std::vector<std::string> sortedNames(const Poco::JSON::Object& object)
{
    std::vector<std::string> names;
    object.getNames(names);
    std::sort(names.begin(), names.end());
    return names;
}

/// Whether a text can name a host: not empty, and without blanks or control characters (which
/// would let a value reach a request line or a header as more than a host).
bool isPlainHost(const std::string& host)
{
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char character) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
        // hence below 0x20, and refuse hosts with non-ASCII letters. As unsigned values they pass.
        const auto byte = static_cast<unsigned char>(character);
        return byte <= 0x20 || byte == 0x7F;
    });
}

// Copies the usable hosts into the result under their keys, where resolveEndpointIn looks them up
// by the same names as the built-in table. A section that is missing leaves the map as it was.
void readEndPoints(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    if (!document.has("end_points")) {
        logging::logChannelInformation(fileChannel, "The remote configuration does not have end-point values.");
        return;
    }
    const auto endPoints = json::convertValue<Poco::JSON::Object>(document.get("end_points"), documentContext,
                                                                   "end_points");
    for (const std::string& key : sortedNames(endPoints)) {
        const Poco::Dynamic::Var& value = endPoints.get(key);
        // One entry that names no host (empty, blanks, or no text at all: null, a number, an object)
        // is left out; the others still apply, so one bad entry of the published document cannot
        // take every launcher's endpoints (and its status) with it.
        const std::string host = value.isString() ? value.extract<std::string>() : json::toJsonText(value);
        // A value such as null was turned into the text "null" above so that the warning can show
        // it. That text would pass isPlainHost, which is why the type is tested here as well.
        if (key.empty() || !value.isString() || !isPlainHost(host)) {
            logging::logWarning("Endpoints: Empty key [{}] or value [{}] found in the configuration file.",
                                logging::outsideText(key, hostErrorValueLimit),
                                logging::outsideText(host, hostErrorValueLimit));
            continue;
        }
        logging::logChannelInformation(endpointsChannel, "Setting endpoint {}: {}", logging::outsideText(key), host);
        result.endPoints[key] = host;
    }
}

// Fills the map that intervalMilliseconds consults. The section is converted as a whole before the
// loop starts, so a conversion error is not confined to one entry as it is in readPresence: it
// leaves this method.
void readIntervals(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    if (!document.has("intervals")) {
        logging::logChannelInformation(fileChannel, "The remote configuration does not have interval values.");
        return;
    }
    for (const auto& [name, minutes] :
         json::convertToMap<std::uint32_t>(document.get("intervals"), documentContext, "intervals")) {
        // Zero minutes would mean no wait at all between two runs, so the entry is dropped and the
        // default for that name stays in effect.
        if (name.empty() || minutes == 0) {
            logging::logWarning("Intervals: Empty key [{}] or invalid value [{}] found in the configuration file.",
                                logging::outsideText(name), minutes);
            continue;
        }
        logging::logChannelInformation(intervalsChannel, "Setting interval '{}': {}.", logging::outsideText(name),
                                       minutes);
        result.intervals[name] = minutes;
    }
}

// Unlike the intervals, a value of 0 is kept here; the empty name alone is refused.
void readCloudSyncControl(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    if (!document.has("cloudSyncControl")) {
        logging::logChannelInformation(fileChannel,
                                       "The remote configuration does not have cloud synchronization values.");
        return;
    }
    for (const auto& [name, value] :
         json::convertToMap<std::uint16_t>(document.get("cloudSyncControl"), documentContext, "cloudSyncControl")) {
        if (name.empty()) {
            logging::logWarning(
                "Setting cloud synchronization: Empty key [{}] or invalid value [{}] found in the configuration file.",
                logging::outsideText(name), value);
            continue;
        }
        logging::logChannelInformation(fileChannel, "Setting cloud synchronization {name}: {value}",
                                       fmt::arg("name", logging::outsideText(name)), fmt::arg("value", value));
        result.cloudSyncControl[name] = value;
    }
}

// Leaves the field untouched when the key is missing, so whoever uses the value can still tell
// "not configured" from a configured number.
void readDownloadParallelization(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    const std::string key = "downloadParallelization";
    if (!document.has(key)) {
        logging::logChannelInformation(
            fileChannel, "The remote configuration does not have downloadParallelization, using default instead.");
        return;
    }
    const auto value = json::convertValue<std::uint16_t>(document.get(key), keyContext, key);
    logging::logChannelInformation(fileChannel, "Changing remote downloadParallelization to {}.", value);
    result.downloadParallelization = value;
}

// The shared reader for optional durations. An absent key leaves the field as it is, whereas a 0
// in the document is stored as zero seconds, so the two stay distinguishable. The key also goes
// into the log lines, which is how they tell the fields apart.
void readSeconds(const Poco::JSON::Object& document, const std::string& key,
                 fundamentals::Optional<std::chrono::seconds>& field)
{
    if (!document.has(key)) {
        logging::logChannelInformation(fileChannel,
                                       "The remote configuration does not have '{}', using default instead.", key);
        return;
    }
    const auto seconds = json::convertValue<std::uint32_t>(document.get(key), keyContext, key);
    logging::logChannelInformation(fileChannel, "Changing remote '{}' to {}s.", key, seconds);
    field = std::chrono::seconds(seconds);
}

void readDownloadOrderRandomization(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    const std::string key = "downloadOrderRandomization";
    // An explicit null counts as absent here and never reaches the conversion to bool.
    if (document.has(key) && !document.isNull(key)) {
        result.downloadOrderRandomization = json::convertValue<bool>(document.get(key), documentContext, key);
    }
}

// Each domain is converted by itself, so one malformed list costs that domain alone. A section
// that is not an object fails before the loop, outside the inner try.
void readNavigationBlacklists(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    const std::string key = "navigation_blacklists";
    if (!document.has(key)) {
        logging::logChannelInformation(fileChannel, "The remote configuration does not have navigation_blacklist.");
        return;
    }
    const auto blacklists = json::convertValue<Poco::JSON::Object>(document.get(key), documentContext, key);
    for (const std::string& domain : sortedNames(blacklists)) {
        try {
            // The right side of the assignment is evaluated first, so a failed conversion does not
            // leave an empty list behind for the domain.
            result.navigationBlacklists[domain] =
                json::convertToVector<std::string>(blacklists.get(domain), blacklistsContext, domain);
        } catch (const std::exception& error) {
            logging::logChannelError(intervalsChannel, "Failed to extract blacklist for domain '{}': {}",
                                     logging::outsideText(domain), errorText(error));
        }
    }
}

// Reads pairs of numbers from the "intervals" object nested inside "presence". Both levels may be
// missing, each with its own log line, and then no platform is set.
void readPresence(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    const std::string key = "presence";
    if (!document.has(key)) {
        logging::logChannelInformation(fileChannel,
                                       "The remote configuration does not have presence configuration section.");
        return;
    }
    const auto presence = json::convertValue<Poco::JSON::Object>(document.get(key), keyContext, key);
    if (!presence.has("intervals")) {
        logging::logChannelInformation(fileChannel,
                                       "The remote presence configuration does not have intervals values.");
        return;
    }
    const auto platforms = json::convertValue<Poco::JSON::Object>(presence.get("intervals"), keyContext, "intervals");
    for (const std::string& platform : sortedNames(platforms)) {
        try {
            const auto values =
                json::convertToVector<std::uint32_t>(platforms.get(platform), presenceContext, platform);
            // Both positions carry a meaning, so a list such as [30] or [30, 60, 90] cannot be
            // used in part and is skipped, while [30, 60] is stored as the pair 30 and 60. The
            // check also guards the two index accesses below.
            if (values.size() != 2) {
                logging::logChannelError(
                    intervalsChannel,
                    "Number of presence interval values for platform {} are not equal to 2. Value list invalid.",
                    logging::outsideText(platform));
                continue;
            }
            result.presenceIntervals[platform] = {values[0], values[1]};
        } catch (const std::exception& error) {
            logging::logChannelError(intervalsChannel,
                                     "Failed to extract presence interval values for platform '{}': {}",
                                     logging::outsideText(platform), errorText(error));
        }
    }
}

// Works like readSeconds but has log texts of its own.
void readRemoteConfigSyncInterval(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    const std::string key = "remoteConfigSyncInterval";
    if (!document.has(key)) {
        logging::logChannelInformation(fileChannel, "The configuration file does not have {}, using default instead.",
                                       key);
        return;
    }
    const auto seconds = json::convertValue<std::uint32_t>(document.get(key), keyContext, key);
    logging::logChannelInformation(fileChannel, "Changing remote {} to {}s.", key, seconds);
    result.remoteConfigSyncInterval = std::chrono::seconds(seconds);
}

// The sections fill separate fields, so their order does not affect the values. An exception from
// one of them skips the rest, and parseRemoteConfiguration then gives up the whole document. A new
// section needs a call here to take effect.
void readSections(const Poco::JSON::Object& document, ConfigurationProvider& result)
{
    readEndPoints(document, result);
    readIntervals(document, result);
    readCloudSyncControl(document, result);
    readDownloadParallelization(document, result);
    // The key is looked up in exactly this spelling, which differs from the field's. Adapting it
    // to the field name would make the setting of existing documents count as absent.
    readSeconds(document, "downloadRecieveTimeout", result.downloadReceiveTimeout);
    readDownloadOrderRandomization(document, result);
    readSeconds(document, "updateGamePiecesCacheDelay", result.updateGamePiecesCacheDelay);
    readSeconds(document, "updateGamePiecesCacheInterval", result.updateGamePiecesCacheInterval);
    readSeconds(document, "periodicGameTimesSyncDelay", result.periodicGameTimesSyncDelay);
    readSeconds(document, "periodicGameTimesSyncInterval", result.periodicGameTimesSyncInterval);
    readSeconds(document, "checkPluginUpdateDelay", result.checkPluginUpdateDelay);
    readSeconds(document, "checkPluginUpdateInterval", result.checkPluginUpdateInterval);
    readNavigationBlacklists(document, result);
    readSeconds(document, "externalPlatformsSyncInterval", result.externalPlatformsSyncInterval);
    readPresence(document, result);
    readRemoteConfigSyncInterval(document, result);
}

std::string withPrefix(bool withScheme, std::string_view host)
{
    std::string text = withScheme ? "https://" : "";
    text += host;
    return text;
}

} // namespace

// Guards the value held by current(). Being a local static, it is created on first use and is
// therefore ready even for callers that run before main. The mutex is not recursive: code that
// holds it must not call the methods here that lock it themselves.
std::shared_mutex& ConfigurationProvider::lock()
{
    static std::shared_mutex mutex;
    return mutex;
}

// The one mutable instance. It takes no lock, so a caller has to hold lock(), shared for reading
// and exclusive for replacing.
ConfigurationProvider& ConfigurationProvider::current()
{
    static ConfigurationProvider value;
    return value;
}

// Returns a reference to the live value, without locking. The endpoint methods lock for
// themselves, but reading fields directly through this reference needs the shared lock, since an
// apply may replace them at the same time. For several fields that must belong together,
// snapshot() is the simpler way.
const ConfigurationProvider& ConfigurationProvider::instance()
{
    return current();
}

// The copy is complete before the guard is released, so its fields all stem from the same applied
// document, and later applies do not change it.
ConfigurationProvider ConfigurationProvider::snapshot()
{
    const std::shared_lock<std::shared_mutex> guard(lock());
    return current();
}

// Turns a document into a new value and leaves the shared one alone. Bad entries that the section
// readers skip do not count as failure; a Poco exception that leaves a reader does.
ConfigurationProvider
ConfigurationProvider::parseRemoteConfiguration(const fundamentals::Optional<Poco::JSON::Object>& document)
{
    ConfigurationProvider result;
    // Set before the document is looked at, so that having no remote document still lets the
    // file's endpoint overrides take effect.
    result.endpointOverridesEnabled = true;
    if (!document) {
        return result;
    }
    try {
        readSections(*document, result);
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Failed parsing remote configuration file.");
        // A fresh object is returned instead of the result: the sections before the failing one
        // have already written into the result, and a half-read document must not be applied. The
        // override flag set above is given up along with it.
        return ConfigurationProvider{};
    }
    return result;
}

void ConfigurationProvider::applyRemoteConfiguration(const fundamentals::Optional<Poco::JSON::Object>& document)
{
    // Parsed before the lock is taken: an error leaves with the value in force untouched.
    ConfigurationProvider parsed = parseRemoteConfiguration(document);
    const std::unique_lock<std::shared_mutex> guard(lock());
    // The value is replaced as a whole, not merged. A host or interval that the new document no
    // longer names is gone afterwards, and applying no document clears what an earlier one had
    // set.
    current() = std::move(parsed);
}

// Gives the length of a named interval from the value in force, whichever object it might be
// called through. A configured number of minutes wins over the default: Normal is 60 minutes, or
// 3,600,000 ms, but with "normal" set to 5 it is 300,000 ms.
std::chrono::milliseconds ConfigurationProvider::intervalMilliseconds(preferences::Intervals interval)
{
    using preferences::Intervals;
    // Stays null when no case matches, which is how a number outside the enumeration is noticed
    // after the switch.
    const char* name = nullptr;
    std::uint32_t defaultMinutes = 0;
    switch (interval) {
    // Leaves before the lookup, so the remote configuration cannot change this one.
    case Intervals::Fixed: return std::chrono::milliseconds(15000);
    case Intervals::Quick:
        name = "quick";
        defaultMinutes = 1;
        break;
    case Intervals::Short:
        name = "short";
        defaultMinutes = 10;
        break;
    case Intervals::Normal:
        name = "normal";
        defaultMinutes = 60;
        break;
    case Intervals::Long:
        name = "long";
        defaultMinutes = 1440;
        break;
    case Intervals::Eternity:
        name = "eternity";
        defaultMinutes = 10080;
        break;
    }
    if (name == nullptr) {
        // An unknown value is an error of the calling code, so it is thrown instead of being
        // covered by some default length.
        throw std::logic_error("Unknown configuration provider interval supplied.");
    }
    std::uint32_t minutes = defaultMinutes;
    {
        // Held for the lookup alone; the number is copied out, so the conversion below needs no
        // lock.
        const std::shared_lock<std::shared_mutex> guard(lock());
        const auto& configured = current().intervals;
        // The name must match the document's key exactly, lower case included. Zero cannot come
        // from a parsed document, since readIntervals drops such entries.
        if (const auto found = configured.find(name); found != configured.end()) {
            minutes = found->second;
        }
    }
    return std::chrono::minutes(minutes);
}

// Reads one number from the machine-wide config.json and opens the file anew at each call. A
// missing file, a missing key or a file that cannot be deserialized gives the default without a
// log line from here; a Poco exception gives the default with a warning.
std::int32_t readIntFromConfigFile(const std::string& key, std::int32_t defaultValue)
{
    // Given a value before the try, so that the warning can still name the file when finding the
    // folder is what fails.
    std::string path = "config.json";
    try {
        path = file_system::appendPath(file_system::machineClientDataFolder(), "config.json");
        if (!file_system::fileExists(path)) {
            return defaultValue;
        }
        Poco::JSON::Object::Ptr root;
        if (!json::Serializer::Deserialize(root, path)) {
            return defaultValue;
        }
        if (root.isNull()) {
            // Thrown to reach the handler below, so that a null root is logged like other
            // unreadable content and not passed over like a missing key.
            throw Poco::NullPointerException("the root object is null");
        }
        if (!root->has(key)) {
            return defaultValue;
        }
        // The conversion checks range and form: 3000000000 does not fit 32 signed bits, and "abc"
        // is no number, so both throw and end in the default. A text such as "12" is accepted and
        // gives 12.
        return root->get(key).convert<std::int32_t>();
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, "Could not read {} from: '{}'.", key, path);
    }
    return defaultValue;
}

// The endpoints: the built-in hosts of environment/Endpoints.cpp's table, unless the file or the
// remote configuration names others.
std::string ConfigurationProvider::resolveEndpointIn(environment::EnvironmentType environment,
                                                     const environment::EndpointOverrides& fileOverrides,
                                                     std::string_view key, const BuiltInHosts& hosts,
                                                     bool withScheme) const
{
    // Guards the reads of the override flag and of the remote hosts until a host has been chosen
    // and copied into the returned text.
    const std::shared_lock<std::shared_mutex> guard(lock());
    const std::string name(key);
    // The flag governs the file's overrides alone; remote hosts are considered whether it is set
    // or not. As the file comes first, its host wins when both name the same key: with "alpha" in
    // the file and "beta" in the remote document, the answer is "alpha".
    if (endpointOverridesEnabled) {
        if (const auto found = fileOverrides.find(name); found != fileOverrides.end()) {
            return withPrefix(withScheme, found->second);
        }
    }
    // Pre-production never takes the remote hosts, only those of the file.
    if (environment != environment::PreProduction && !endPoints.empty() && !name.empty()) {
        if (const auto found = endPoints.find(name); found != endPoints.end()) {
            return withPrefix(withScheme, found->second);
        }
    }
    // Reached when neither source names the key. The cases return directly and there is no default
    // branch, so an environment value that is not listed falls through to the warning.
    switch (environment) {
    case environment::Test: return withPrefix(withScheme, hosts.test);
    case environment::Development: return withPrefix(withScheme, hosts.development);
    case environment::PreProduction: return withPrefix(withScheme, hosts.preProduction);
    case environment::Production: return withPrefix(withScheme, hosts.production);
    }
    logging::logWarning("Unknown environment type, {}, returning empty host.", static_cast<int>(environment));
    // Empty even when a scheme was asked for, so a caller can recognise the failure by testing for
    // an empty text.
    return {};
}

// Adds this process's environment and file overrides to the call and leaves the choice to
// resolveEndpointIn, which gets both as parameters and so depends on no global state for them.
std::string ConfigurationProvider::resolveEndpoint(std::string_view key, std::string_view testHost,
                                                   std::string_view developmentHost,
                                                   std::string_view preProductionHost,
                                                   std::string_view productionHost, bool withScheme) const
{
    // Both once-per-process values are read before the lock, so that their first read (a file) never
    // holds up an apply.
    const environment::EnvironmentType environment = environment::environmentType();
    const environment::EndpointOverrides& overrides = environment::EnvironmentSettings::instance().endpointOverrides;
    return resolveEndpointIn(environment, overrides, key,
                             BuiltInHosts{testHost, developmentHost, preProductionHost, productionHost}, withScheme);
}

// One key serves three lookups: the row of the built-in table here, then the file's overrides and
// the remote hosts further down. Renaming a key therefore also changes which configuration entries
// apply to it.
std::string ConfigurationProvider::builtIn(std::string_view key, bool withScheme) const
{
    const BuiltInHosts& hosts = builtInEndpoint(key).hosts;
    return resolveEndpoint(key, hosts.test, hosts.development, hosts.preProduction, hosts.production, withScheme);
}

// The methods from here on differ in their key and in who decides on the scheme. Those without a
// parameter pass false and return a bare host, to which the caller adds the scheme; the others
// leave the choice to the caller.
std::string ConfigurationProvider::bugTrackerEndpoint() const { return builtIn("bug-tracker", false); }
std::string ConfigurationProvider::filesEndpoint(bool withScheme) const { return builtIn("files", withScheme); }
std::string ConfigurationProvider::authEndpoint(bool withScheme) const { return builtIn("auth", withScheme); }
std::string ConfigurationProvider::usersEndpoint(bool withScheme) const { return builtIn("users", withScheme); }
std::string ConfigurationProvider::externalUsersEndpoint() const { return builtIn("external-users", false); }
std::string ConfigurationProvider::contentSystemEndpoint() const { return builtIn("content-system", false); }
std::string ConfigurationProvider::cdnEndpoint() const { return builtIn("cdn", false); }
std::string ConfigurationProvider::quvApiEndpoint() const { return builtIn("quv-api", false); }
std::string ConfigurationProvider::gameplayEndpoint() const { return builtIn("gameplay", false); }
std::string ConfigurationProvider::presenceEndpoint() const { return builtIn("presence", false); }
std::string ConfigurationProvider::problemReportsEndpoint(bool withScheme) const
{
    return builtIn("problem-reports", withScheme);
}
std::string ConfigurationProvider::notificationsEndpoint() const { return builtIn("notifications", false); }
std::string ConfigurationProvider::overlayEndpoint() const { return builtIn("overlay", false); }
std::string ConfigurationProvider::wwwEndpoint() const { return builtIn("www", false); }
std::string ConfigurationProvider::embedEndpoint(bool withScheme) const { return builtIn("embed", withScheme); }
std::string ConfigurationProvider::chatEndpoint() const { return builtIn("chat", false); }
std::string ConfigurationProvider::apiStatusEndpoint() const { return builtIn("api-status", false); }
std::string ConfigurationProvider::changelogEndpoint() const { return builtIn("changelog", false); }
std::string ConfigurationProvider::remoteConfigEndpoint(bool withScheme) const
{
    return builtIn("remote-config", withScheme);
}
std::string ConfigurationProvider::tarnelProfileEndpoint() const { return builtIn("tarnel-profile", false); }
std::string ConfigurationProvider::externalAccountsEndpoint() const { return builtIn("external-accounts", false); }
std::string ConfigurationProvider::loginEndpoint(bool withScheme) const { return builtIn("login", withScheme); }
std::string ConfigurationProvider::gamesdbEndpoint() const { return builtIn("gamesdb", false); }
std::string ConfigurationProvider::holvexLibraryEndpoint() const { return builtIn("holvex-library", false); }
std::string ConfigurationProvider::biCollectorEndpoint() const { return builtIn("bi-collector", false); }
std::string ConfigurationProvider::insightsCollectorEndpoint() const { return builtIn("insights-collector", false); }
std::string ConfigurationProvider::qhsApiEndpoint() const { return builtIn("q-h-s-api", false); }
std::string ConfigurationProvider::redeemEndpoint() const { return builtIn("redeem", false); }
std::string ConfigurationProvider::landingPagesEndpoint() const { return builtIn("landing-pages", false); }

std::string ConfigurationProvider::marketingSectionsEndpoint() const
{
    // Asked for without a scheme, since the plain one is put in front below; with true, the text
    // would carry two schemes. An overridden or remote host gets the same prefix as a built-in
    // one.
    std::string host = builtIn("marketing-sections", false);
    const environment::EnvironmentType environment = environment::environmentType();
    if (environment == environment::Development || environment == environment::Test) {
        return "http://" + host;
    }
    return host;
}

std::string ConfigurationProvider::tarnelRewardsEndpoint() const { return builtIn("tarnel-rewards", false); }
std::string ConfigurationProvider::wexaGearStoreEndpoint() const { return builtIn("wexa-gear-store", false); }
std::string ConfigurationProvider::holvexPromosEndpoint() const { return builtIn("holvex-promos", false); }
std::string ConfigurationProvider::recommendationsEndpoint() const { return builtIn("recommendations", false); }

} // namespace holvex::configuration
