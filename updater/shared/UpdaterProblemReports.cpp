/*
 * Builds the reports of failed self-updates and the texts that go into them. Each report class
 * hands its facts to the ClientSelfUpdateFailed constructor by position, leaves the others empty
 * and puts the subtype last. The toString functions supply the subtypes that depend on an
 * enumerator. exceptionText and logUnscheduledReport serve the queueing template, which must not
 * let a report's failure reach the update.
 */
#include "updater/shared/UpdaterProblemReports.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "updater/shared/UnrecognisedConversion.h"

#include <fmt/format.h>

#include <algorithm>

namespace holvex::updater_shared {

std::string toString(FileManipulationType type)
{
    switch (type) {
    case FileManipulationType::FailedCreatingDirectoriesForPath: return "failed_creating_directories_for_path";
    case FileManipulationType::FailedRemovingFiles: return "failed_removing_files";
    case FileManipulationType::FailedExtractingFiles: return "failed_extracting_files";
    case FileManipulationType::FailedMovingFiles: return "failed_moving_files";
    }
    throwUnrecognisedConversion("FileManipulationType", static_cast<int>(type));
}

std::string toString(SelfUpdateFailureReason reason)
{
    switch (reason) {
    case SelfUpdateFailureReason::HashMismatch: return "self_update_failed_hash_mismatch";
    case SelfUpdateFailureReason::Locking: return "self_update_failed_locking";
    }
    throwUnrecognisedConversion("SelfUpdateFailureReason", static_cast<int>(reason));
}

std::string exceptionText(const std::exception& error)
{
    // Needs the exception by reference, as a copy made as std::exception would lose its
    // TracedError type and message.
    if (const auto* traced = dynamic_cast<const error_handling::TracedError*>(&error)) {
        return traced->message();
    }
    return error.what();
}

void logUnscheduledReport(const std::exception& error) noexcept
{
    // Building the text can itself throw, for instance when memory runs out, and an exception
    // leaving a noexcept function would end the process.
    try {
        logging::logError("Failed to schedule problem report. {}", logging::outsideText(exceptionText(error)));
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

// The base takes the problematic path first and the destination second, the reverse of the order
// here. Both are strings, so the compiler would not notice a swap.
FailedFileManipulationReport::FailedFileManipulationReport(FileManipulationType type,
                                                           const std::string& destinationPath,
                                                           const std::string& problematicPath,
                                                           const std::string& exception,
                                                           const std::string& exceptionMessage)
    : ClientSelfUpdateFailed(problematicPath, destinationPath, {}, {}, exception, {}, exceptionMessage, {}, {}, {},
                             toString(type))
{
}

// The context is the base's third argument, the same place SelfUpdateParsingErrorReport uses.
InvalidSelfUpdateManifestSignatureReport::InvalidSelfUpdateManifestSignatureReport(const std::string& context)
    : ClientSelfUpdateFailed({}, {}, context, {}, {}, {}, {}, {}, {}, {}, "invalid_self_update_manifest_signature")
{
}

// The process arguments go in tenth place, just before the subtype. An unknown reason throws in
// toString while the arguments are evaluated, so no report is built.
SelfUpdateFailedReport::SelfUpdateFailedReport(SelfUpdateFailureReason reason, const std::string& destinationPath,
                                               const std::string& processArguments)
    : ClientSelfUpdateFailed({}, destinationPath, {}, {}, {}, {}, {}, {}, {}, processArguments, toString(reason))
{
}

SelfUpdateParsingErrorReport::SelfUpdateParsingErrorReport(const std::string& destinationPath,
                                                           const std::string& context)
    : ClientSelfUpdateFailed({}, destinationPath, context, {}, {}, {}, {}, {}, {}, {}, "self_update_parsing_error")
{
}

// The code is sent as decimal text: 404 becomes "404" in the sixth place.
SelfUpdateServerErrorReport::SelfUpdateServerErrorReport(const std::string& destinationPath, int responseCode)
    : ClientSelfUpdateFailed({}, destinationPath, {}, {}, {}, std::to_string(responseCode), {}, {}, {}, {},
                             "self_update_server_error")
{
}

} // namespace holvex::updater_shared

namespace holvex::commandline {

std::string toReportText(const CmdlineOptions& options)
{
    std::string text;
    // With path set to C:\Temp\x and an empty silent, the text is /path='C:/Temp/x' /silent.
    for (const auto& [name, value] : options.givenOptions()) {
        // The blank goes before every option but the first, so none is left at the end.
        if (!text.empty()) {
            text += ' ';
        }
        if (value.empty()) {
            text += "/" + name;
        } else {
            // Slashes are replaced in a copy, because the options are const and keep their own
            // spelling.
            std::string forwardSlashes = value;
            std::replace(forwardSlashes.begin(), forwardSlashes.end(), '\\', '/');
            text += fmt::format("/{}='{}'", name, forwardSlashes);
        }
    }
    return text;
}

} // namespace holvex::commandline
