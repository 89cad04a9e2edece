#pragma once
// Shared set-up of the game-handling tests: one fake machine for the whole run (the launcher's
// config folder is computed once per process) and the log lines of interest.

#include "testing/LogCapture.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace games_test_support {

class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root = std::make_unique<testing_support::TemporaryMachineRoot>(); }
    void TearDown() override { root.reset(); }

    std::unique_ptr<testing_support::TemporaryMachineRoot> root;
};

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
