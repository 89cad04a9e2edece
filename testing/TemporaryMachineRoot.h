#pragma once
// A fresh machine root for one test: a new temporary folder that ORV_SYSTEM_ROOT names while the
// object lives. The previous value of the variable comes back afterwards.

#include "oslayer/machine/MachineRoot.h"
#include "testing/TemporaryDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

class TemporaryMachineRoot {
public:
    TemporaryMachineRoot() : path_(folder_.path())
    {
        if (const char* previous = std::getenv(oslayer::machineRootVariable)) {
            previous_ = previous;
        }
        ::setenv(oslayer::machineRootVariable, path_.c_str(), 1);
    }

    ~TemporaryMachineRoot()
    {
        if (previous_) {
            ::setenv(oslayer::machineRootVariable, previous_->c_str(), 1);
        } else {
            ::unsetenv(oslayer::machineRootVariable);
        }
    }

    TemporaryMachineRoot(const TemporaryMachineRoot&) = delete;
    TemporaryMachineRoot& operator=(const TemporaryMachineRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    TemporaryDirectory folder_{"orv-machine"};
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

} // namespace testing_support
