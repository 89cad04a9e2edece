#include "launcher/frontend/SystemContext.h"

#include "foundation/windows/OperatingSystem.h"
#include "foundation/windows/SystemEnvironment.h"
#include "foundation/windows/WindowsRegistry.h"
#include "logging/LogTemplate.h"

#include <map>
#include <stdexcept>
#include <utility>

namespace orv::launcher_frontend {

namespace system_environment = holvex::system_environment;
using holvex::fundamentals::Optional;

namespace {

/// Per vendor with a version reader, the installed driver's version or empty; read once per process.
const system_environment::DriverVersions& driverVersions()
{
    static const system_environment::DriverVersions versions = [] {
        holvex::operating_system::WindowsRegistry registry(
            QString::fromLatin1(system_environment::displayAdapterClassKey));
        return system_environment::gpuDriverVersions(registry, system_environment::defaultDriverVersionReaders());
    }();
    return versions;
}

QVariant driverVersion(system_environment::GpuVendors vendor)
{
    const auto found = driverVersions().find(vendor);
    if (found == driverVersions().end() || !found->second) {
        return {};
    }
    return QString::fromStdString(found->second->toString());
}

} // namespace

QString toString(environment::OnlineStatus status)
{
    switch (status) {
    case environment::OnlineStatus::Unknown:
        return QStringLiteral("Unknown");
    case environment::OnlineStatus::Offline:
        return QStringLiteral("Offline");
    case environment::OnlineStatus::Online:
        return QStringLiteral("Online");
    }
    throw std::logic_error("Unrecognised conversion of the strong enumeration type OnlineStatus("
                           + std::to_string(static_cast<int>(status)) + ") to its weak type mapping.");
}

Optional<QString> storeRegionOf(const std::string& country)
{
    static const std::map<std::string, QString> regions = [] {
        std::map<std::string, QString> table;
        // The European Union without Poland, which has a store of its own.
        for (const char* code :
             {"AUT", "BEL", "BGR", "CYP", "CZE", "DEU", "DNK", "ESP", "EST", "FIN", "FRA", "GRC", "HRV",
              "HUN", "IRL", "ITA", "LTU", "LUX", "LVA", "MLT", "NLD", "PRT", "ROU", "SVK", "SVN", "SWE"}) {
            table.emplace(code, QStringLiteral("EU"));
        }
        table.emplace("CAN", QStringLiteral("NA"));
        table.emplace("USA", QStringLiteral("NA"));
        table.emplace("POL", QStringLiteral("PL"));
        table.emplace("GBR", QStringLiteral("UK"));
        return table;
    }();
    const auto found = regions.find(country);
    if (found == regions.end()) {
        return {};
    }
    return found->second;
}

SystemContext::SystemContext(Optional<std::string> country, QObject* parent)
    : FrontendContext(parent), country_(std::move(country))
{
}

frontend_contexts::ContextRegistration SystemContext::registration()
{
    return {QStringLiteral("system"), this, {}};
}

QString SystemContext::os() const
{
    return QStringLiteral("windows");
}

QString SystemContext::osVersion() const
{
    return QString::fromStdString(
        holvex::operating_system::toString(holvex::operating_system::detectOperatingSystem()));
}

QVariant SystemContext::nvidiaDriverVersion() const
{
    return driverVersion(system_environment::GpuVendors::Nvidia);
}

QVariant SystemContext::amdDriverVersion() const
{
    return driverVersion(system_environment::GpuVendors::Amd);
}

QString SystemContext::onlineState() const
{
    return toString(onlineState_);
}

QVariant SystemContext::country() const
{
    return country_ ? QVariant(QString::fromStdString(*country_)) : QVariant();
}

QVariant SystemContext::storeRegion() const
{
    if (!country_) {
        return {};
    }
    const Optional<QString> region = storeRegionOf(*country_);
    if (!region) {
        holvex::logging::logDebug("Unsupported store location: {}.", holvex::logging::outsideText(*country_));
        return {};
    }
    return *region;
}

void SystemContext::setOnlineState(environment::OnlineStatus onlineState)
{
    // The page can call this slot too, with any number.
    const int value = static_cast<int>(onlineState);
    if (value < static_cast<int>(environment::OnlineStatus::Unknown)
        || value > static_cast<int>(environment::OnlineStatus::Online)) {
        holvex::logging::logWarning("Refused an online state out of range: {}.", value);
        return;
    }
    onlineState_ = onlineState;
    emit onlineStateChanged(toString(onlineState_));
}

} // namespace orv::launcher_frontend
