// The main function of the launcher application's tests: a Qt GUI application for the timers, the
// event loop and the desktop services, SIGPIPE ignored as in the programs.

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // The minimal platform has no desktop services: no test can start a browser or a file manager.
    qputenv("QT_QPA_PLATFORM", "minimal");
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
