// oslayer/network/Network.h: the connected state, seeded or the host's.

#include "oslayer/network/Network.h"
#include "oslayer/seeds/NetworkSeeds.h"

#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

namespace {

using oslayer::ConnectionFlags;

// Checks the network state that internetGetConnectedState reports once a seed replaces the host's.
// The first test seeds through the library and looks at the result, the flags and the last error
// together; the second drives the same seed through the tool and reads it back from its dump.
// Dropping the seed returns the machine to the host's state.
TEST(ConnectedState, ASeededMachineAnswersExactlyAndAFailureLeavesNoStaleFlags)
{
    const testing_support::TemporaryMachineRoot machine;
    oslayer::seedConnectedState(oslayer::ConnectedStateSeed{true, 0x12, oslayer::ERROR_SUCCESS});
    ConnectionFlags flags = 0;
    oslayer::setLastError(oslayer::ERROR_SUCCESS);
    EXPECT_TRUE(oslayer::internetGetConnectedState(&flags, 0));
    EXPECT_EQ(flags, 0x12u);

    oslayer::seedConnectedState(oslayer::noNetworkAdapter);
    // Starts from a set flag, so the 0 expected below proves that the failing call overwrote it.
    flags = oslayer::INTERNET_CONNECTION_CONFIGURED;
    EXPECT_FALSE(oslayer::internetGetConnectedState(&flags, 0));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_NOT_CONNECTED);

    oslayer::setLastError(oslayer::ERROR_SUCCESS);
    EXPECT_FALSE(oslayer::internetGetConnectedState(nullptr, 0));
    EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_INVALID_PARAMETER);
    oslayer::setLastError(oslayer::ERROR_SUCCESS);
    // The second argument must be 0; another value is refused whatever the seeded state.
    EXPECT_FALSE(oslayer::internetGetConnectedState(&flags, 1));
    EXPECT_EQ(oslayer::getLastError(), oslayer::ERROR_INVALID_PARAMETER);
}

TEST(ConnectedState, TheToolSeedsDumpsAndReturnsToTheHost)
{
    const testing_support::TemporaryMachineRoot machine;
    EXPECT_EQ(testing_support::runTool({"network", "dump"}).out, "host\n");
    ASSERT_EQ(testing_support::runTool({"network", "none"}).exitCode, 0);
    // 2250 is ERROR_NOT_CONNECTED, the same error the seeded adapterless state gave above.
    EXPECT_EQ(testing_support::runTool({"network", "dump"}).out, "connected\t0\nflags\t0\nerror\t2250\n");
    ASSERT_EQ(testing_support::runTool({"network", "seed", "0", "0x40", "1460"}).exitCode, 0);
    // The dump prints flags in decimal, so 0x40 comes back as 64.
    EXPECT_EQ(testing_support::runTool({"network", "dump"}).out, "connected\t0\nflags\t64\nerror\t1460\n");
    ASSERT_EQ(testing_support::runTool({"network", "host"}).exitCode, 0);
    EXPECT_FALSE(oslayer::seededConnectedState().has_value());

    // The bad values include 0x100000000, one more than 32 bits can hold, and a negative number,
    // neither of which may wrap into a valid flag set.
    for (const auto& wrong : std::vector<std::vector<std::string>>{{"network", "seed", "2", "0"},
                                                                   {"network", "seed", "1", "-1"},
                                                                   {"network", "seed", "1", "0x100000000"},
                                                                   {"network", "seed", "1", "12abc"},
                                                                   {"network", "seed", "0", "1", "x"},
                                                                   {"network"}}) {
        const auto result = testing_support::runTool(wrong);
        EXPECT_EQ(result.exitCode, 2) << wrong.back();
        EXPECT_NE(result.err.find("usage: network none"), std::string::npos) << result.err;
    }
    // None of the refused commands left a seed, so the host still answers.
    EXPECT_EQ(testing_support::runTool({"network", "dump"}).out, "host\n");
}

} // namespace
