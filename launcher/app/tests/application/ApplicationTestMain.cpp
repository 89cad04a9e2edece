// The main function of the application's tests: no application object of its own, since each case
// builds a whole launcher (one at a time) on the offscreen platform; SIGPIPE ignored as in the
// programs.

#include "launcher/app/TimeScale.h"
#include "diagnostics/ProblemReportSender.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The launcher's fixed waits (30 s before a headless quit, a minute for a sign-in) shortened a
    // thousandfold, unless the environment says otherwise: the factor is read once per process.
    ::setenv(orv::launcher::timeScaleVariable, "1000", 0);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    holvex::problem_reports::ProblemReportSender::shutdown();
    return result;
}
