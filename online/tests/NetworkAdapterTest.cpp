// online/NetworkAdapter.h: the connected state's flags and their texts.

#include "online/NetworkAdapter.h"

#include "testing/LogCapture.h"
#include "testing/TemporaryMachineRoot.h"
#include "testing/ToolRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string lanText = "uses a local area network to connect to the internet";
const std::string rasText = "has RAS installed";
const std::string configuredText =
    "has a valid connection to the internet, but it might or might not be currently connected";

TEST(ConnectionFlags, DescribeTheSetFlagsInTheirOrder)
{
    using holvex::connectivity::describeConnectionFlags;
    EXPECT_EQ(describeConnectionFlags(0x12), lanText + " and " + rasText);
    EXPECT_EQ(describeConnectionFlags(0x08), "is in the state 8");
    EXPECT_EQ(describeConnectionFlags(0), "is in the state 0");
    EXPECT_EQ(describeConnectionFlags(0x48), configuredText);
    EXPECT_EQ(describeConnectionFlags(0x7F), configuredText + " and " + lanText
                                                 + " and uses a modem to connect to the internet and is in offline mode"
                                                   " and uses a proxy server to connect to the internet and "
                                                 + rasText);
}

TEST(NetworkAdapter, AnswersFromTheSeededConnectedState)
{
    const testing_support::TemporaryMachineRoot machine;
    const struct {
        std::vector<std::string> seed;
        int level;
        bool available;
        std::vector<std::string> lines;
    } table[] = {
        // No adapter at all: the call fails and no flag is set.
        {{"network", "none"}, Poco::Message::PRIO_TRACE, false,
         {"W: Failed to get network interface status, error code 2250."}},
        // A failing call that still reports a configured connection.
        {{"network", "seed", "0", "0x40", "1460"}, Poco::Message::PRIO_TRACE, true,
         {"W: Failed to get network interface status, error code 1460."}},
        {{"network", "seed", "0", "0x20"}, Poco::Message::PRIO_TRACE, false,
         {"W: Failed to get network interface status, error code 2250."}},
        {{"network", "seed", "1", "0x12"}, Poco::Message::PRIO_TRACE, true,
         {"T: The network interface has at least one connection to the internet available and the local system "
          + lanText + " and " + rasText + "."}},
        // The description is only built when trace lines are written.
        {{"network", "seed", "1", "2"}, Poco::Message::PRIO_DEBUG, true, {}},
    };
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.seed.back());
        const auto seeded = testing_support::runTool(entry.seed);
        ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
        const testing_support::LogCapture capture(entry.level);
        EXPECT_EQ(holvex::connectivity::isNetworkAdapterAvailable(), entry.available);
        EXPECT_EQ(testing_support::levelTaggedLines(capture), entry.lines);
    }
}

} // namespace
