// The main function of the game-handling tests: a Qt application object for the event loop that
// the mod tool's process reports through, one fake machine for the run, SIGPIPE ignored as in the
// programs.

#include "testing/MachineEnvironment.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    testing_support::addMachineEnvironment();
    return RUN_ALL_TESTS();
}
