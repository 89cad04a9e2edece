// The durable writer with a last look: what a withdrawn write and a failed one leave and log.

#include "foundation/files/DurableFile.h"

#include "foundation/tests/FileTestSupport.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

using holvex::file_system::DurableWrite;
using holvex::file_system::durableTemporaryOf;
using holvex::file_system::writeFileDurably;
using file_test_support::content;
using file_test_support::entryNames;
using file_test_support::write;

namespace {

class DurableFileTest : public file_test_support::ScratchFolderTest {};

TEST_F(DurableFileTest, AWriteTheLastLookWithdrawsLeavesTheFileAndLogsNothingWhileAFailureIsLogged)
{
    const std::string file = path("state.ini");
    write(file, "old");
    {
        testing_support::LogCapture log;
        int looks = 0;
        EXPECT_EQ(writeFileDurably(file, "new",
                                   [&] {
                                       ++looks;
                                       return content(durableTemporaryOf(file)) != "new";
                                   }),
                  DurableWrite::Withdrawn);
        EXPECT_EQ(looks, 1);
        EXPECT_EQ(content(file), "old");
        EXPECT_EQ(entryNames(root), std::vector<std::string>{"state.ini"});
        EXPECT_EQ(log.dump(), "");
    }
    EXPECT_EQ(writeFileDurably(file, "new", [] { return true; }), DurableWrite::Written);
    EXPECT_EQ(content(file), "new");

    testing_support::LogCapture log;
    EXPECT_EQ(writeFileDurably(path("missing/state.ini"), "new", [] { return true; }), DurableWrite::Failed);
    EXPECT_NE(log.dump().find("Could not replace '" + path("missing/state.ini") + "' durably: "), std::string::npos)
        << log.dump();
}

} // namespace
