#pragma once
// The problem report of a self-update of the launcher or the updater that went wrong: the subtype
// names the failing step, the data part carries up to ten optional facts about the failure.

#include "foundation/Optional.h"
#include "diagnostics/ProblemReport.h"

#include <string>

namespace holvex::problem_reports {

class ClientSelfUpdateFailed : public ProblemReport {
public:
    static constexpr const char* reportType = "client_self_update_failed";

    using Text = fundamentals::Optional<std::string>;

    ClientSelfUpdateFailed(Text problematicPath, Text destinationPath, Text context, Text componentName,
                           Text exception, Text responseCode, Text exceptionMessage, Text migratedFrom,
                           Text failureReason, Text processArguments, std::string subtype);

    bool shouldSend() const override;
    ~ClientSelfUpdateFailed() override;

protected:
    /// Every fact that holds a value, as a JSON string under its key ("problematic_path",
    /// "destination_path", "context", "component_name", "cpp_exception", "response_code",
    /// "cpp_error_message", "migrated_from", "failure_reason", "process_arguments").
    void addData(Poco::JSON::Object& data) const override;

private:
    Text problematicPath_;
    Text destinationPath_;
    Text context_;
    Text componentName_;
    Text exception_;
    Text responseCode_;
    Text exceptionMessage_;
    Text migratedFrom_;
    Text failureReason_;
    Text processArguments_;
};

} // namespace holvex::problem_reports
