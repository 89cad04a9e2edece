#pragma once
// A machine root for a whole test program: the per-user folders are computed once per process, so
// the machine must exist before the first test and stay until the last.

#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <memory>

namespace testing_support {

class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root = std::make_unique<testing_support::TemporaryMachineRoot>(); }
    void TearDown() override { root.reset(); }

    std::unique_ptr<testing_support::TemporaryMachineRoot> root;
};

/// Registers the environment with GoogleTest, which owns it.
inline MachineEnvironment* addMachineEnvironment()
{
    return static_cast<MachineEnvironment*>(::testing::AddGlobalTestEnvironment(new MachineEnvironment));
}

} // namespace testing_support
