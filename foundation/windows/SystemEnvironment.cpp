/*
 * Finds the highest installed driver version per graphics vendor by walking the adapter subkeys,
 * and looks up the user's country separately. gpuDriverVersions enters one subkey at a time and
 * lets each vendor's reader decide whether the adapter is its own. An empty version returned
 * quietly means another vendor's adapter, while a version that should be readable but isn't goes
 * through reportFailure to the log and the installed sink. The sink is the state that threads
 * share here, and a mutex guards it.
 */
#include "foundation/windows/SystemEnvironment.h"

#include "foundation/ScopedAction.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "oslayer/system/GeoLocation.h"

#include <exception>
#include <mutex>
#include <stdexcept>

namespace holvex::system_environment {

namespace {

// Held whenever failureSink is read or replaced, since detection and installation may run on
// different threads.
std::mutex sinkMutex;
DriverDetectionFailureSink failureSink;

/// Logs the failure and hands it to the sink, when one is installed.
void reportFailure(GpuVendors vendor, const std::string& message)
{
    logging::logError("{}", message);
    // The sink is copied under the lock and called after it is released, so a sink may itself call
    // setDriverDetectionFailureSink without deadlocking. The price is that a sink replaced
    // meanwhile can still run through such a copy.
    DriverDetectionFailureSink sink;
    {
        const std::lock_guard<std::mutex> lock(sinkMutex);
        sink = failureSink;
    }
    if (sink) {
        sink(vendor, message);
    }
}

/// A reason-carrying AMD failure: "Failed to get driver version for '<model>':<reason>", or "." without one.
void reportAmdFailure(const operating_system::Registry& registry, const fundamentals::Optional<std::string>& reason)
{
    const std::string suffix = reason ? ":" + *reason : std::string(".");
    // Read again only for the message; when the name cannot be read either, the quotes stay empty.
    const auto model = gpuModel(registry);
    reportFailure(GpuVendors::Amd,
                  fmt::format("Failed to get driver version for '{}'{}", model ? *model : QString(), suffix));
}

} // namespace

std::string toString(GpuVendors vendor)
{
    switch (vendor) {
    case GpuVendors::Nvidia: return "Nvidia";
    case GpuVendors::Amd: return "Amd";
    case GpuVendors::Intel: return "Intel";
    }
    // Reached only by a number cast to the enum: 7 gives "GpuVendors(7)" in the text. Streaming or
    // formatting such a value throws too, as both go through toString.
    throw std::logic_error("Unrecognised conversion of the strong enumeration type GpuVendors("
                           + std::to_string(static_cast<int>(vendor)) + ") to its weak type mapping.");
}

std::ostream& operator<<(std::ostream& stream, GpuVendors vendor)
{
    return stream << toString(vendor);
}

void setDriverDetectionFailureSink(DriverDetectionFailureSink sink)
{
    const std::lock_guard<std::mutex> lock(sinkMutex);
    failureSink = std::move(sink);
}

DriverVersions gpuDriverVersions(operating_system::Registry& registry, const DriverVersionReaders& readers)
{
    DriverVersions results;
    // Every vendor that has a reader gets an entry up front, so an empty version tells "asked,
    // nothing found" from a vendor that nobody asked about.
    for (const auto& entry : readers) {
        results[entry.first] = DriverVersion();
    }
    // The list is taken once, before any group is entered, so the names stay relative to the key
    // the registry was opened on.
    for (const QString& subKey : registry.childGroups()) {
        logging::logTrace("Checking subKey '{}'.", subKey);
        registry.beginGroup(subKey);
        // Leaves the subkey on every way out of the pass, including the continue below and an
        // exception. Without it the next beginGroup would nest under this adapter and find
        // nothing.
        const fundamentals::ScopedAction guard(fmt::format("Driver version subkey '{}' guard.", subKey),
                                               [&registry] { registry.endGroup(); });
        // This applies to every vendor: an adapter without "DriverVersion" is skipped even if it
        // holds the separate value that the AMD reader uses.
        if (!registry.contains(driverVersionValue)) {
            logging::logDebug("SubKey '{}' doesn't contain valid GPU info.", subKey);
            continue;
        }
        logging::logDebug("Detected GPU '{}'.",
                          registry.value(adapterNameValue, QString("<failed to get GPU name>")).toString());
        for (const auto& [vendor, reader] : readers) {
            // Caught per reader, so one vendor's failure neither hides the other vendors' results
            // nor ends the walk over the adapters.
            try {
                const DriverVersion version = reader(registry);
                if (!version) {
                    logging::logTrace("SubKey '{}' doesn't contain '{}' GPU info.", subKey, vendor);
                    continue;
                }
                logging::logDebug("Detected '{}' driver version '{}'.", vendor, *version);
                // An empty entry compares as a default-constructed Version. With two adapters of
                // one vendor at 536.23 and 531.10, the first stays whichever order they come in.
                if (results[vendor].valueOrDefault() < *version) {
                    results[vendor] = version;
                }
            } catch (const std::exception& error) {
                reportFailure(vendor, fmt::format("Failed to retrieve '{}' driver version: {}", vendor, error.what()));
            }
        }
    }
    return results;
}

const DriverVersionReaders& defaultDriverVersionReaders()
{
    // Built on the first call and shared afterwards. Intel has no reader here, so results made
    // with this map have no Intel entry.
    static const DriverVersionReaders readers{
        {GpuVendors::Nvidia, &nvidiaDriverVersion},
        {GpuVendors::Amd, &amdDriverVersion},
    };
    return readers;
}

fundamentals::Optional<QString> gpuModel(const operating_system::Registry& registry)
{
    if (!registry.contains(adapterNameValue)) {
        logging::logWarning("Failed to get GPU model: '{}' doesn't exist.", adapterNameValue);
        return {};
    }
    // The null default makes a read that fails after the check above recognisable.
    const QVariant value = registry.value(adapterNameValue, QVariant());
    if (value.isNull()) {
        // The status keeps the first error the registry met, so the number may stem from an
        // earlier read.
        logging::logDebug("Failed to read GPU model: {}", static_cast<int>(registry.status()));
        return {};
    }
    return value.toString();
}

DriverVersion nvidiaDriverVersion(const operating_system::Registry& registry)
{
    const auto model = gpuModel(registry);
    if (!model) {
        logging::logDebug("Failed to check if GPU is NVIDIA.");
        return {};
    }
    bool isNvidia = false;
    // One mark anywhere in the name is enough, in any letter case, so "GeForce" matches without
    // the maker's name.
    for (const char* mark : {"NVIDIA", "GeForce", "Quadro", "Titan"}) {
        isNvidia = isNvidia || model->contains(QLatin1String(mark), Qt::CaseInsensitive);
    }
    if (!isNvidia) {
        logging::logTrace("Not an NVIDIA GPU.");
        return {};
    }
    const QVariant value = registry.value(driverVersionValue, QVariant());
    // The adapter is known to be NVIDIA by now, so a missing version is a failure to report,
    // unlike the quiet returns above.
    if (value.isNull()) {
        reportFailure(GpuVendors::Nvidia, fmt::format("Failed to get driver version for '{}'.", *model));
        return {};
    }
    return parseNvidiaDriverVersion(value.toString().toStdString());
}

DriverVersion parseNvidiaDriverVersion(std::string text)
{
    // Six characters with at least one dot leave at least five once a dot is erased, which keeps
    // the substr below in range: "1.2345" becomes "12345", then "123.45".
    if (text.size() < 6 || text.find('.') == std::string::npos) {
        reportFailure(GpuVendors::Nvidia, fmt::format("Unexpected NVIDIA driver version format: '{}'", text));
        return {};
    }
    // "31.0.15.3623": the last five digits without the last dot, read as three and two.
    std::string digits = text;
    digits.erase(digits.rfind('.'), 1);
    digits = digits.substr(digits.size() - 5);
    digits.insert(3, ".");
    // Parse errors end here as a report and an empty version, so gpuDriverVersions does not report
    // them a second time.
    try {
        return fundamentals::Version(digits);
    } catch (const error_handling::TracedError& error) {
        reportFailure(GpuVendors::Nvidia, error.message());
    } catch (const std::exception& error) {
        reportFailure(GpuVendors::Nvidia, error.what());
    }
    return {};
}

DriverVersion amdDriverVersion(const operating_system::Registry& registry)
{
    // The presence of this value, not the adapter's name, marks an AMD adapter.
    if (!registry.contains(amdSoftwareVersionValue)) {
        logging::logTrace("Not an AMD GPU.");
        return {};
    }
    const QVariant value = registry.value(amdSoftwareVersionValue, QVariant());
    if (value.isNull()) {
        reportAmdFailure(registry, {});
        return {};
    }
    try {
        return fundamentals::Version(value.toString().toStdString());
    } catch (const error_handling::TracedError& error) {
        reportAmdFailure(registry, error.message());
    } catch (const std::exception& error) {
        reportAmdFailure(registry, std::string(error.what()));
    }
    return {};
}

fundamentals::Optional<std::string> userCountryCode()
{
    // The size is asked for first with no buffer, then the text is fetched into a buffer of that
    // size. Either call answering 0 means failure.
    const oslayer::GeoId location = oslayer::getUserGeoId(oslayer::GEOCLASS_NATION);
    const int size = oslayer::getGeoInfo(location, oslayer::GEO_ISO3, nullptr, 0, 0);
    if (size == 0) {
        logging::logDebug("Failed to get location information, error code '{}'.", oslayer::getLastError());
        return {};
    }
    std::u16string buffer(static_cast<std::size_t>(size), u'\0');
    if (oslayer::getGeoInfo(location, oslayer::GEO_ISO3, buffer.data(), size, 0) == 0) {
        logging::logDebug("Failed to get location information, error code '{}'.", oslayer::getLastError());
        return {};
    }
    std::string text = fundamentals::toUtf8String(buffer);
    // The size counts the terminator, so "DEU" arrives as four characters; left in, the trailing
    // '\0' would make the text unequal to "DEU".
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

} // namespace holvex::system_environment
