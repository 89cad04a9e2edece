#pragma once
// Shared by the game-handling tests: the log lines of interest. (Their one fake machine for the
// whole run is testing/MachineEnvironment.h.)

#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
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

} // namespace games_test_support
