// updater/shared/UpdaterProblemReports.h: the updater's problem reports and their facts.

#include "updater/shared/UpdaterProblemReports.h"

#include "foundation/json/Json.h"
#include "testing/ReportCollector.h"
#include "diagnostics/ProblemReportSender.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

using namespace holvex::updater_shared;

// Sends one report of each of five kinds through the shared ProblemReportSender, collects them and
// compares their complete JSON data, then checks the names and option text that such reports
// carry. The collector is set up before the sender is used, and reports are matched by subtype
// rather than by arrival. The remaining tests call the conversion functions directly, including
// with values outside their enumerations.
TEST(UpdaterProblemReports, EachReportFillsOnlyItsOwnFacts)
{
    report_test::ReportCollector collector;
    const auto sender = holvex::problem_reports::ProblemReportSender::instance();
    // The destination is passed before the problematic path: the first ends up in destination_path
    // and the second in problematic_path. Both are strings, so swapping them would still compile.
    ASSERT_TRUE(sender->send<FailedFileManipulationReport>(FileManipulationType::FailedMovingFiles, "C:/ORV/a.dll",
                                                           "C:/ORV/download/a.dll", "Poco::FileException",
                                                           "File access error"));
    ASSERT_TRUE(sender->send<InvalidSelfUpdateManifestSignatureReport>("desktop-orv-launcher/7/master/files-windows.json.sig"));
    ASSERT_TRUE(sender->send<SelfUpdateFailedReport>(SelfUpdateFailureReason::Locking, "C:/ORV",
                                                     "/updateClient /updateStrategy='Move'"));
    ASSERT_TRUE(sender->send<SelfUpdateParsingErrorReport>("desktop-orv-launcher/7/master/files-windows.json", "{}"));
    ASSERT_TRUE(sender->send<SelfUpdateServerErrorReport>("https://host/desktop-orv-launcher/7/master/files-windows.json",
                                                          404));

    // Keyed by subtype so that the order of arrival does not matter. Two reports with one subtype
    // would overwrite each other, leaving fewer than five entries and failing the final
    // comparison.
    std::map<std::string, std::string> bySubtype;
    for (const Poco::JSON::Object::Ptr& report : collector.reports(5)) {
        EXPECT_EQ(report->getValue<std::string>("type"), "client_self_update_failed");
        const Poco::JSON::Object::Ptr data = report->getObject("data");
        bySubtype[data->getValue<std::string>("problem_sub_type")] = holvex::json::stringify(*data);
    }
    // Whole JSON texts are compared, so a fact that belongs to another kind of report fails the
    // test just as a missing one does. The keys stand in name order, and the status passed as the
    // number 404 is expected as the string "404".
    const std::map<std::string, std::string> expected{
        {"failed_moving_files",
         R"({"cpp_error_message":"File access error","cpp_exception":"Poco::FileException",)"
         R"("destination_path":"C:/ORV/a.dll","problem_sub_type":"failed_moving_files",)"
         R"("problematic_path":"C:/ORV/download/a.dll"})"},
        {"invalid_self_update_manifest_signature",
         R"({"context":"desktop-orv-launcher/7/master/files-windows.json.sig",)"
         R"("problem_sub_type":"invalid_self_update_manifest_signature"})"},
        {"self_update_failed_locking",
         R"({"destination_path":"C:/ORV","problem_sub_type":"self_update_failed_locking",)"
         R"("process_arguments":"/updateClient /updateStrategy='Move'"})"},
        {"self_update_parsing_error",
         R"({"context":"{}","destination_path":"desktop-orv-launcher/7/master/files-windows.json",)"
         R"("problem_sub_type":"self_update_parsing_error"})"},
        {"self_update_server_error",
         R"({"destination_path":"https://host/desktop-orv-launcher/7/master/files-windows.json",)"
         R"("problem_sub_type":"self_update_server_error","response_code":"404"})"},
    };
    EXPECT_EQ(bySubtype, expected);
}

TEST(UpdaterProblemReports, KindNamesAndTheirErrors)
{
    EXPECT_EQ(toString(FileManipulationType::FailedCreatingDirectoriesForPath), "failed_creating_directories_for_path");
    EXPECT_EQ(toString(FileManipulationType::FailedRemovingFiles), "failed_removing_files");
    EXPECT_EQ(toString(FileManipulationType::FailedExtractingFiles), "failed_extracting_files");
    EXPECT_EQ(toString(FileManipulationType::FailedMovingFiles), "failed_moving_files");
    // Failure reasons carry the prefix "self_update_failed_", whereas the file manipulation names
    // above stand without one.
    EXPECT_EQ(toString(SelfUpdateFailureReason::HashMismatch), "self_update_failed_hash_mismatch");
    EXPECT_EQ(toString(SelfUpdateFailureReason::Locking), "self_update_failed_locking");
    try {
        // The cast makes a value that has no name. It must throw with the number in the text, not
        // return an empty or made-up subtype.
        toString(static_cast<FileManipulationType>(4));
        // ADD_FAILURE records the problem and carries on, so the second enumeration is still
        // tested if the first does not throw.
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type FileManipulationType(4) to its weak "
                     "type mapping.");
    }
    try {
        toString(static_cast<SelfUpdateFailureReason>(-1));
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unrecognised conversion of the strong enumeration type SelfUpdateFailureReason(-1) to its "
                     "weak type mapping.");
    }
}

TEST(UpdaterProblemReports, OptionsAreWrittenInNameOrderWithForwardSlashes)
{
    // With no option set, the text is empty.
    holvex::commandline::CmdlineOptions options({});
    EXPECT_EQ(holvex::commandline::toReportText(options), "");
    // The setters run in a different order from the expected text, so the sorting by name is
    // really tested. Options with a value appear as name='value', switches as the bare name, and
    // the backslashes of the path come out as forward slashes.
    options.setUpdateStrategy("Move").setClientUpdatePath("C:\\Games\\x").setSilent().setUpdateClient();
    EXPECT_EQ(holvex::commandline::toReportText(options),
              "/clientUpdatePath='C:/Games/x' /silent /updateClient /updateStrategy='Move'");
}

} // namespace
