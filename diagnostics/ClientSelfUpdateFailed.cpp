/*
 * Holds the facts of one problem report as optional texts and writes those with a value into the
 * report's JSON object.
 */
#include "diagnostics/ClientSelfUpdateFailed.h"

#include <utility>

namespace holvex::problem_reports {

// Ten arguments share the type Text, so two swapped at a call still compile and end up under each
// other's key.
ClientSelfUpdateFailed::ClientSelfUpdateFailed(Text problematicPath, Text destinationPath, Text context,
                                               Text componentName, Text exception, Text responseCode,
                                               Text exceptionMessage, Text migratedFrom, Text failureReason,
                                               Text processArguments, std::string subtype)
    : ProblemReport(reportType, std::move(subtype)),
      problematicPath_(std::move(problematicPath)),
      destinationPath_(std::move(destinationPath)),
      context_(std::move(context)),
      componentName_(std::move(componentName)),
      exception_(std::move(exception)),
      responseCode_(std::move(responseCode)),
      exceptionMessage_(std::move(exceptionMessage)),
      migratedFrom_(std::move(migratedFrom)),
      failureReason_(std::move(failureReason)),
      processArguments_(std::move(processArguments))
{
}

// The answer depends on no field: it is yes even when no text has a value.
bool ClientSelfUpdateFailed::shouldSend() const
{
    return true;
}

ClientSelfUpdateFailed::~ClientSelfUpdateFailed() = default;

void ClientSelfUpdateFailed::addData(Poco::JSON::Object& data) const
{
    // Keys are spelled out apart from the field names, as exceptionMessage_ goes out as
    // cpp_error_message. The pointers spare copying the texts.
    const std::pair<const char*, const Text*> facts[] = {
        {"problematic_path", &problematicPath_}, {"destination_path", &destinationPath_},
        {"context", &context_},                  {"component_name", &componentName_},
        {"cpp_exception", &exception_},          {"response_code", &responseCode_},
        {"cpp_error_message", &exceptionMessage_}, {"migrated_from", &migratedFrom_},
        {"failure_reason", &failureReason_},     {"process_arguments", &processArguments_},
    };
    for (const auto& [key, value] : facts) {
        // Without a value the key is not set at all: with only context_ and responseCode_ filled,
        // the loop sets context and response_code.
        if (value->hasValue()) {
            data.set(key, value->value());
        }
    }
}

} // namespace holvex::problem_reports
