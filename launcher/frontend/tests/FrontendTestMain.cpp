// The main function of the frontend tests: widgets on Qt's offscreen platform (no display needed),
// a fake machine that reports Windows 10 for the run, so the process-wide scale table is the
// twelve-entry one, and SIGPIPE ignored as in the programs.

#include "oslayer/system/SystemInfo.h"
#include "oslayer/seeds/SystemInfoSeeds.h"
#include "testing/TemporaryMachineRoot.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    const testing_support::TemporaryMachineRoot machine;
    oslayer::seedOsVersion(oslayer::OsVersion{oslayer::OsFamily::Windows, "Windows", 10, 0, 19045});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
