// The main function of the origins tests: a machine root of their own, with the endpoint overrides
// of the launcher's page tests in place before anything reads the endpoints, and SIGPIPE ignored as
// in the programs.

#include "testing/TemporaryMachineRoot.h"
#include "testing/launcher/EndpointOverrides.h"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const testing_support::TemporaryMachineRoot machine;
    ::testing::AddGlobalTestEnvironment(new launcher_test_support::EndpointOverridesEnvironment);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
