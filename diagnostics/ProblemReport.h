#pragma once
// The typed problem reports that the programs send to the maker's event service: a type and a
// subtype, facts about the program and the machine collected when the report is built, and a
// "data" part that each kind of report writes itself.

#include "foundation/Optional.h"

#include <Poco/JSON/Object.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <tuple>
#include <type_traits>

namespace holvex::problem_reports {

/// What the sender throttles by: the pair of type and subtype.
struct ReportKind {
    std::string type;
    std::string subtype;

    bool operator<(const ReportKind& other) const { return std::tie(type, subtype) < std::tie(other.type, other.subtype); }
    bool operator==(const ReportKind& other) const { return type == other.type && subtype == other.subtype; }
};

class ProblemReport {
public:
    /// Trims both texts and collects the facts. Throws TracedError "The type cannot be empty.",
    /// "The subtype cannot be empty." or "The type and subtype cannot be the same, <type>."; throws
    /// BadOptionalAccess when the report sender was never initialised.
    ProblemReport(std::string type, std::string subtype);

    /// Whether the report may be sent at all.
    virtual bool shouldSend() const;
    virtual ~ProblemReport();

    /// The body: "type", "uuid", "date", "meta" and "data", every object with its keys in ascending
    /// order. A failure while building it (the report's own data included) is logged and gives an
    /// empty object.
    Poco::JSON::Object toJson() const;

    ReportKind kind() const { return {type_, subtype_}; }

    const std::set<std::string>& logFiles() const noexcept { return logFiles_; }
    const std::string& type() const noexcept { return type_; }
    const std::string& applicationType() const noexcept { return applicationType_; }
    const std::string& componentVersion() const noexcept { return componentVersion_; }
    const std::string& osBuild() const noexcept { return osBuild_; }
    const std::string& osName() const noexcept { return osName_; }
    const std::string& osVersion() const noexcept { return osVersion_; }
    const std::string& updateChannel() const noexcept { return updateChannel_; }
    const fundamentals::Optional<std::string>& hostname() const noexcept { return hostname_; }
    const fundamentals::Optional<std::string>& ethernetAddress() const noexcept { return ethernetAddress_; }
    const std::string& environment() const noexcept { return environment_; }
    const std::string& subtype() const noexcept { return subtype_; }
    const std::string& date() const noexcept { return date_; }
    const std::string& uuid() const noexcept { return uuid_; }

protected:
    /// Writes the report's own members into the "data" object, which already holds
    /// "problem_sub_type".
    virtual void addData(Poco::JSON::Object& data) const = 0;

    /// Log-file names, shown only in the text form.
    std::set<std::string> logFiles_;

private:
    std::string type_;
    std::string applicationType_;
    std::string componentVersion_;
    std::string osBuild_;
    std::string osName_;
    std::string osVersion_;
    std::string updateChannel_;
    fundamentals::Optional<std::string> hostname_;
    fundamentals::Optional<std::string> ethernetAddress_;
    std::string environment_;
    std::string subtype_;
    std::string date_;
    std::string uuid_;
};

/// The report's text for log lines (every fact, and whether it should be sent).
std::string toString(const ProblemReport& report);
/// "'<subtype>' (type '<type>')".
std::string toString(const ReportKind& kind);

} // namespace holvex::problem_reports

template <>
struct fmt::formatter<holvex::problem_reports::ReportKind> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::problem_reports::ReportKind& kind, FormatContext& context) const
    {
        const std::string text = holvex::problem_reports::toString(kind);
        return fmt::formatter<std::string_view>::format(text, context);
    }
};

/// Every report type, derived ones included.
template <typename Report>
struct fmt::formatter<Report, char,
                      std::enable_if_t<std::is_base_of_v<holvex::problem_reports::ProblemReport, Report>>>
    : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::problem_reports::ProblemReport& report, FormatContext& context) const
    {
        const std::string text = holvex::problem_reports::toString(report);
        return fmt::formatter<std::string_view>::format(text, context);
    }
};
