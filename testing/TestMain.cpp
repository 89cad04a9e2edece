// The main function of every test executable that brings no main of its own.

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    // Poco sockets write to peers that may have gone; the programs ignore SIGPIPE, so do the tests.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
