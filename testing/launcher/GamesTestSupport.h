#pragma once
// Shared by the game-handling tests and the launcher's: the log lines of interest, and the launch
// record's line for a running game. (The game-handling tests' one fake machine for the whole run is
// testing/MachineEnvironment.h.)

#include "platform/ProcessQueries.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace games_test_support {

/// The level-tagged lines ("W: text") that contain one of the texts, in order.
inline std::vector<std::string> linesWith(const testing_support::LogCapture& capture,
                                          const std::vector<std::string>& texts)
{
    std::vector<std::string> selected;
    for (const auto& line : testing_support::levelTaggedLines(capture)) {
        if (std::any_of(texts.begin(), texts.end(),
                        [&](const std::string& text) { return line.find(text) != std::string::npos; })) {
            selected.push_back(line);
        }
    }
    return selected;
}

/// The launch record's line for a running process, as a launcher writes it: the process's creation
/// time and user as they are now (after `change`, when given), and the program. Empty, after a test
/// failure, when the process cannot be asked.
inline std::string launchRecordLine(std::int64_t processId, const std::filesystem::path& program,
                                    const std::function<void(holvex::process_launching::ProcessIdentity&)>& change = {})
{
    auto identity = holvex::process_launching::processIdentity(
        holvex::process_launching::Pid(static_cast<std::uint32_t>(processId)));
    EXPECT_TRUE(identity.hasValue()) << processId << " cannot be asked";
    if (!identity) {
        return {};
    }
    if (change) {
        change(*identity);
    }
    return std::to_string(processId) + " " + std::to_string(identity->creationTime) + " " + identity->userSid + " "
           + std::filesystem::canonical(program).string() + "\n";
}

} // namespace games_test_support
