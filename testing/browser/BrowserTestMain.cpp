// The main function of the browser-window tests, which run the real web engine and therefore need
// a display: ctest starts each test in a process of its own under testing/run-with-display.sh. Run
// by hand, give one test at a time (--gtest_filter): the engine's default profile belongs to the
// process, and each test points it at a storage folder of its own. The engine's sandbox cannot run
// as root (CI does), so it is switched off there. The engine shares OpenGL contexts with the
// widgets, which must be said before the application object exists. The machine's environment
// names the loopback address as a host of the maker's, so that the engine keeps the test servers'
// pages apart from the frontend as it does the maker's in the launcher.

#include "environment/ConfigurationProvider.h"
#include "foundation/windows/KnownFolders.h"
#include "oslayer/system/SystemInfo.h"
#include "oslayer/seeds/SystemInfoSeeds.h"
#include "testing/TemporaryMachineRoot.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    // The test servers present certificates of an authority made at test time. The virtual display
    // has no GPU: without these the engine's GPU process now and then failed to create its command
    // buffer on a bare machine and the page never painted.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") +
                                              " --ignore-certificate-errors --disable-gpu --disable-gpu-compositing");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    const testing_support::TemporaryMachineRoot machine;
    const std::filesystem::path clientData = holvex::file_system::machineClientDataFolder();
    std::filesystem::create_directories(clientData);
    std::ofstream(clientData / "environment.json") << R"({"endpoints": {"www": "127.0.0.1"}})";
    holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({});
    QApplication application(argc, argv);
    oslayer::seedOsVersion(oslayer::OsVersion{oslayer::OsFamily::Windows, "Windows", 10, 0, 19045});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
