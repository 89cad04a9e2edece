// The main function of the application's tests: no application object of its own, since each case
// builds a whole launcher (one at a time) on the offscreen platform; SIGPIPE ignored as in the
// programs.

#include "logging/diagnostics/ProblemReportSender.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    holvex::problem_reports::ProblemReportSender::shutdown();
    return result;
}
