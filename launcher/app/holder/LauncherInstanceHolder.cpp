// A launcher reduced to its single-instance hand-over, for the tests that run several of them:
// it asks an older instance to quit, takes the locks, publishes the channel, prints
// "running <pid>" and runs until asked to quit (exit 0). A hand-over that fails exits with -1, as
// the launcher does after its emergency launch.
//
//   ORVlauncher.exe <locks folder> [connect ms] [shutdown ms]

#include "foundation/TracedError.h"
#include "launcher/app/LauncherInstance.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <unistd.h>

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <locks folder> [connect ms] [shutdown ms]\n", argv[0]);
        return 2;
    }
    // A group of its own: the tests stop the holder to play an instance that never answers, and a
    // stopped process in a group that the exit of the shell which started the test run orphans
    // gets a SIGHUP from the kernel, which ends it.
    ::setpgid(0, 0);
    QCoreApplication application(argc, argv);
    orv::launcher_application::HandOverTimeouts timeouts;
    try {
        if (argc == 4) {
            timeouts.connect = std::chrono::milliseconds(std::stoll(argv[2]));
            timeouts.shutdown = std::chrono::milliseconds(std::stoll(argv[3]));
        }
        orv::instance::LauncherInstance guard(argv[1]);
        const QUrl address = orv::launcher_application::singleInstanceChannelAddress();
        if (guard.isOtherInstanceRunning()) {
            orv::launcher_application::waitForOtherInstanceShutdown(guard, address, timeouts);
        }
        auto lockFile = guard.lock();
        orv::launcher_application::SingleInstanceServer server(address);
        QObject::connect(&server, &orv::launcher_application::SingleInstanceServer::initiateShutdown, &application,
                         &QCoreApplication::quit, Qt::QueuedConnection);
        std::printf("running %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        const int code = application.exec();
        if (lockFile) {
            lockFile->release();
        }
        return code;
    } catch (const holvex::error_handling::TracedError& error) {
        std::fprintf(stderr, "emergency launch: %s\n", error.message().c_str());
        return -1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "emergency launch: %s\n", error.what());
        return -1;
    }
}
