#include "diagnostics/ProblemReport.h"

#include "foundation/time/Clock.h"
#include "foundation/windows/OperatingSystem.h"
#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "diagnostics/ProblemReportFields.h"
#include "environment/Environment.h"

#include <Poco/Environment.h>
#include <Poco/UUIDGenerator.h>

namespace holvex::problem_reports {

namespace {

/// The probe's answer; a failure is logged as a warning and gives nothing.
template <typename Probe>
fundamentals::Optional<std::string> probe(Probe&& query, std::string_view failureText)
{
    try {
        return fundamentals::Optional<std::string>(query());
    } catch (const Poco::Exception& exception) {
        logging::logWarning(exception, failureText);
    } catch (const std::exception& exception) {
        logging::logWarning("{} {}", failureText, exception.what());
    }
    return {};
}

} // namespace

ProblemReport::ProblemReport(std::string type, std::string subtype)
    : type_(fundamentals::trim(type)),
      applicationType_(problem_reports::applicationType()),
      componentVersion_(problem_reports::componentVersion().toString()),
      osName_("windows"),
      osVersion_(operating_system::toString(operating_system::detectOperatingSystem())),
      updateChannel_(problem_reports::updateChannel()),
      environment_(environment::environmentTypeName()),
      subtype_(fundamentals::trim(subtype)),
      date_(fundamentals::currentUtcTimestamp()),
      uuid_(Poco::UUIDGenerator::defaultGenerator().createRandom().toString())
{
    osBuild_ = probe([] { return Poco::Environment::osVersion(); }, "Determining the OS version build failed.")
                   .valueOrDefault();
    if (!environment::isProductionEnvironment()) {
        hostname_ = probe([] { return Poco::Environment::nodeName(); }, "Determining the hostname failed.");
        ethernetAddress_ = probe([] { return Poco::Environment::nodeId(); }, "Determining the IP address failed.");
    }

    if (type_.empty()) {
        throw error_handling::TracedError("The type cannot be empty.");
    }
    if (subtype_.empty()) {
        throw error_handling::TracedError("The subtype cannot be empty.");
    }
    if (type_.size() == subtype_.size() && fundamentals::equalsIgnoreCase(type_, subtype_)) {
        throw error_handling::TracedError("The type and subtype cannot be the same, " + type_ + ".");
    }
}

bool ProblemReport::shouldSend() const
{
    return true;
}

ProblemReport::~ProblemReport() = default;

Poco::JSON::Object ProblemReport::toJson() const
{
    try {
        Poco::JSON::Object::Ptr operatingSystem = new Poco::JSON::Object;
        operatingSystem->set("build", osBuild_);
        operatingSystem->set("name", osName_);
        operatingSystem->set("version", osVersion_);

        Poco::JSON::Object::Ptr meta = new Poco::JSON::Object;
        meta->set("application_type", applicationType_);
        meta->set("component_version", componentVersion_);
        meta->set("operating_system", operatingSystem);
        meta->set("update_channel", updateChannel_);
        meta->set("environment", environment_);
        if (hostname_.hasValue()) {
            meta->set("hostname", hostname_.value());
        }
        if (ethernetAddress_.hasValue()) {
            meta->set("ethernet_address", ethernetAddress_.value());
        }

        Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
        data->set("problem_sub_type", subtype_);
        addData(*data);

        Poco::JSON::Object body;
        body.set("type", type_);
        body.set("uuid", uuid_);
        body.set("date", date_);
        body.set("meta", meta);
        body.set("data", data);
        return body;
    } catch (const std::exception& exception) {
        logging::logError("Failure while generating problem report data. {}", exception.what());
    } catch (...) {
        logging::logError("Unknown failure while generating problem report data.");
    }
    return Poco::JSON::Object();
}

std::string toString(const ProblemReport& report)
{
    return fmt::format(
        "type ({type}), unique identifier ({id}), created at ({createdAt}), log files ('{logFiles}'), application "
        "type ({appType}), component version ({componentVersion}), operating system ({os}), OS version "
        "({osVersion}), OS build version ({reportedVersion}), channel ({channel}), hostname ({hostname})), ethernet "
        "address ({ethernet}), environment ({env}), subtype ({subtype}), should be sent ({shouldSend})",
        fmt::arg("type", report.type()), fmt::arg("id", report.uuid()), fmt::arg("createdAt", report.date()),
        fmt::arg("logFiles",
                 fundamentals::join(std::vector<std::string>(report.logFiles().begin(), report.logFiles().end()),
                                    "', '")),
        fmt::arg("appType", report.applicationType()), fmt::arg("componentVersion", report.componentVersion()),
        fmt::arg("os", report.osName()), fmt::arg("osVersion", report.osVersion()),
        fmt::arg("reportedVersion", report.osBuild()), fmt::arg("channel", report.updateChannel()),
        fmt::arg("hostname", report.hostname()), fmt::arg("ethernet", report.ethernetAddress()),
        fmt::arg("env", report.environment()), fmt::arg("subtype", report.subtype()),
        fmt::arg("shouldSend", report.shouldSend()));
}

std::string toString(const ReportKind& kind)
{
    return fmt::format("'{subtype}' (type '{type}')", fmt::arg("subtype", kind.subtype), fmt::arg("type", kind.type));
}

} // namespace holvex::problem_reports
